/*
 * Converts borrowed Python arguments into C++ values for the module's entry functions. The private
 * helpers (index_in_range, bytes_of, bytes_from_sequence) do the raw conversion and leave the
 * exception set without a note. The public arg_* functions wrap those helpers and, on failure,
 * call note_parameter so the raised exception names the parameter. note_parameter takes the
 * exception out, attaches the note and raises it again, so it must run while that error is still
 * set. Integers pass through __index__ and a range check, byte inputs are copied, and only bytes
 * in arg_bytes_in_place is read where it lies.
 */
#include "convert.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace vardle::py {

namespace {

// One shared text, so that range failures from index_in_range and arg_u64 read the same way.
constexpr const char kOutOfRange[] = "out of range integral type conversion attempted";

// A sequence's __len__ is only a claim: reserve at most this many elements up
// front and let the vector grow with the items actually delivered.
constexpr std::size_t kMaxReserve = std::size_t{1} << 24;

// Callers return early on a negative size, so n is never negative here. For example, a claimed
// length of 2^30 reserves only 2^24 = 16777216 elements.
std::size_t reserve_for(Py_ssize_t n) {
  return std::min(static_cast<std::size_t>(n), kMaxReserve);
}

// If the __name__ lookup or its UTF-8 form fails, that error is cleared and tp_name is used
// instead, so it cannot displace the TypeError the caller raises next.
std::string type_name_of(PyObject* obj) {
  PyRef name = PyRef::steal(compat::type_name(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return text;
}

// Notes only on an empty result, so a lambda that can fail at several steps gets exactly one note,
// added at the end.
template <typename T>
std::optional<T> noted(std::optional<T> value, const char* param) {
  if (!value) note_parameter(param);
  return value;
}

// The integer value of obj through __index__, in [lo, hi]; no note added.
std::optional<long long> index_in_range(PyObject* obj, long long lo, long long hi) {
  // Non-integers such as floats fail here with the interpreter's TypeError.
  PyRef idx = PyRef::steal(PyNumber_Index(obj));
  if (!idx) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  // -1 is a legitimate value; it means failure only when an error is also set.
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  // Overflow past long long and values outside [lo, hi] both become the same OverflowError. For
  // example, 256 fails with hi 255, and -1 fails with lo 0.
  if (overflow != 0 || v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return std::nullopt;
  }
  return v;
}

// Items of a non-bytes sequence, one by one; no note added.
std::optional<Bytes> bytes_from_sequence(PyObject* obj) {
  // A one-dimensional buffer of unsigned bytes (a memoryview of bytes, a
  // uint8 array) holds exactly the items an item-by-item walk would give,
  // so it is copied in one go.
  if (PyObject_CheckBuffer(obj)) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_STRIDES) == 0) {
      // Only format "B" takes the fast path. A signed "b" buffer holding -1 would copy as 255,
      // while the item walk rejects -1.
      const bool plain = view.ndim == 1 && view.itemsize == 1 && view.format != nullptr &&
                         std::strcmp(view.format, "B") == 0;
      std::optional<Bytes> out;
      if (plain) {
        Bytes copy(static_cast<std::size_t>(view.len));
        // Copying through PyBuffer_ToContiguous also handles strided views, such as a memoryview
        // sliced with step 2.
        if (PyBuffer_ToContiguous(copy.data(), &view, view.len, 'C') == 0) out = std::move(copy);
      }
      PyBuffer_Release(&view);
      if (out) return out;
      // A buffer that is not plain falls through to the item walk; only an error raised while
      // copying stops here.
      if (PyErr_Occurred()) return std::nullopt;
    } else {
      // An object that refuses this buffer request is still walked as an ordinary sequence.
      PyErr_Clear();
    }
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return std::nullopt;
  Bytes out;
  out.reserve(reserve_for(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return std::nullopt;
    auto v = index_in_range(item.get(), 0, 255);
    if (!v) return std::nullopt;
    out.push_back(static_cast<uint8_t>(*v));
  }
  return out;
}

// One byte buffer; no note added.
std::optional<Bytes> bytes_of(PyObject* obj) {
  // bytes and bytearray are copied whole. str is refused explicitly, because it passes
  // PySequence_Check but its items are strings.
  if (PyBytes_Check(obj)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    return Bytes(p, p + PyBytes_GET_SIZE(obj));
  }
  if (PyByteArray_Check(obj)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    return Bytes(p, p + PyByteArray_GET_SIZE(obj));
  }
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    "'str' object cannot be converted to bytes: pass bytes, bytearray or a "
                    "sequence of integers 0 to 255");
    return std::nullopt;
  }
  if (!PySequence_Check(obj)) {
    std::string msg = fmt::format("'{}' object cannot be converted to 'Sequence'", type_name_of(obj));
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return std::nullopt;
  }
  return bytes_from_sequence(obj);
}

}  // namespace

void note_parameter(const char* param) {
  PyObject* exc = compat::take_raised_exception();
  // With no exception set there is nothing to annotate, so the call does nothing.
  if (exc == nullptr) return;
  // The note is made by the interpreter: without memory for it the exception
  // goes on without its note, where a C++ allocation failure would throw
  // past the exception taken out above and lose it.
  PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", param));
  // If the note cannot be built or attached, that secondary error is cleared so the original
  // exception is restored unchanged.
  if (!note || !compat::add_note(exc, note.get())) PyErr_Clear();
  compat::restore_raised_exception(exc);
}

void raise_not_instance(PyObject* obj, const char* expected) {
  std::string msg = obj == Py_None
                        ? fmt::format("'None' is not an instance of '{}'", expected)
                        : fmt::format("'{}' object is not an instance of '{}'", type_name_of(obj),
                                      expected);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

std::optional<std::string> arg_str(PyObject* obj, const char* param) {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str");
    note_parameter(param);
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  // The UTF-8 text is copied with its explicit length, so embedded NUL characters are kept.
  const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
  if (text == nullptr) {  // lone surrogates have no UTF-8 form
    note_parameter(param);
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(len));
}

std::optional<Bytes> arg_bytes(PyObject* obj, const char* param) {
  return noted(bytes_of(obj), param);
}

std::optional<std::vector<Bytes>> arg_chunks(PyObject* obj, const char* param) {
  // Inner failures, including those from bytes_of on an item, receive only this one outer note,
  // added once by noted.
  auto convert = [&]() -> std::optional<std::vector<Bytes>> {
    if (PyUnicode_Check(obj)) {
      PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to 'Sequence'");
      return std::nullopt;
    }
    if (!PySequence_Check(obj)) {
      std::string msg =
          fmt::format("'{}' object cannot be converted to 'Sequence'", type_name_of(obj));
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return std::nullopt;
    std::vector<Bytes> chunks;
    chunks.reserve(reserve_for(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
      if (!item) return std::nullopt;
      auto bytes = bytes_of(item.get());
      if (!bytes) return std::nullopt;
      chunks.push_back(std::move(*bytes));
    }
    return chunks;
  };
  return noted(convert(), param);
}

// A non-null keep_ means a bytes object read in place. Otherwise the span points into owned_, and
// it stays valid only while this ByteInput lives.
std::span<const uint8_t> ByteInput::view() const noexcept {
  if (keep_) {
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(keep_.get())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(keep_.get()))};
  }
  return {owned_.data(), owned_.size()};
}

std::optional<ByteInput> arg_bytes_in_place(PyObject* obj, const char* param) {
  // bytes cannot change, so a reference is kept instead of a copy. A bytearray can be resized
  // afterwards, so its contents are copied.
  if (PyBytes_Check(obj)) return ByteInput::of_bytes(PyRef::borrow(obj));
  if (PyByteArray_Check(obj)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    return ByteInput::of_copy(Bytes(p, p + PyByteArray_GET_SIZE(obj)));
  }
  std::string msg = fmt::format("'{}' object cannot be converted to 'PyBytes' or 'PyByteArray'",
                                type_name_of(obj));
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  note_parameter(param);
  return std::nullopt;
}

std::optional<std::size_t> arg_usize(PyObject* obj, const char* param) {
  auto convert = [&]() -> std::optional<std::size_t> {
    PyRef idx = PyRef::steal(PyNumber_Index(obj));
    if (!idx) return std::nullopt;
    // Negative or too-large values raise OverflowError with the interpreter's own message, not
    // kOutOfRange.
    const std::size_t v = PyLong_AsSize_t(idx.get());
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) return std::nullopt;
    return v;
  };
  return noted(convert(), param);
}

std::optional<uint16_t> arg_u16(PyObject* obj, const char* param) {
  // The range is 0 to 65535. index_in_range adds no note, so the note is added here.
  auto v = index_in_range(obj, 0, std::numeric_limits<uint16_t>::max());
  if (!v) {
    note_parameter(param);
    return std::nullopt;
  }
  return static_cast<uint16_t>(*v);
}

std::optional<int32_t> arg_i32(PyObject* obj, const char* param) {
  auto v = index_in_range(obj, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
  if (!v) {
    note_parameter(param);
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

std::optional<uint64_t> arg_u64(PyObject* obj, const char* param) {
  auto convert = [&]() -> std::optional<uint64_t> {
    PyRef idx = PyRef::steal(PyNumber_Index(obj));
    if (!idx) return std::nullopt;
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // Only an OverflowError (a negative value or one above 2^64−1) is rewritten to the shared
      // text; any other error passes through unchanged.
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, kOutOfRange);
      }
      return std::nullopt;
    }
    return static_cast<uint64_t>(v);
  };
  return noted(convert(), param);
}

std::optional<double> arg_f64(PyObject* obj, const char* param) {
  // The float protocol also accepts ints. -1.0 signals failure only when an error is set.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    note_parameter(param);
    return std::nullopt;
  }
  return v;
}

}  // namespace vardle::py
