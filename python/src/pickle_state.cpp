// The pickle state of every result class: its encoder (the bodies that
// __reduce_ex__ hands out), its decoder (the checks of _vardle._restore),
// the deep copies, and the read-only views over a payload's arrays that
// protocol 5 sends out of band. See pickle_state.hpp for the state's frame.
//
// Each body is a tuple whose items come in the order of its encoder below;
// its decoder, next to it, reads them in the same order. A record or a list
// of records is a tuple; an optional value is None when absent; a float32
// field is a float that holds a float32 value exactly; an enumeration is its
// code; a string is a str whose bytes that are not UTF-8 are escaped
// (surrogateescape), so that every byte comes back; an array is bytes-like.
//
// The restorer reads a state twice: first only measuring (every check made,
// the arrays' sizes charged, nothing of their size allocated), then, when
// all is well, building. So a state whose arrays pass the limits only
// together (one large buffer referenced many times) fails before any of
// them is copied.
#include "pickle_state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/common/limits.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "functions.hpp"

namespace vardle::py {

namespace {

using backends::common::kMaxArrayCells;
using backends::common::kMaxReadCells;

// The byte order written into each state's frame. restore compares the state's order with it to
// decide whether array cells need their bytes swapped.
constexpr std::string_view kNativeOrder =
    std::endian::native == std::endian::little ? "little" : "big";

// The largest day count from the epoch that a reader's times can reach
// (UtcDateTime::from_unix_f64 takes at most 9.2e15 seconds).
constexpr int64_t kMostDays = 9'200'000'000'000'000 / 86'400 + 1;

// ------------------------------------------------ views for protocol 5

// A read-only view of `bytes` bytes of a payload's array. It holds its
// object, and counts in the payload's exports while it lives.
struct ExportedCells {
  // Taking a count in the constructor and giving it back in the destructor keeps the payload's
  // exports equal to the number of live views; while it is nonzero, a take copies instead of
  // moving.
  ExportedCells(PyObject* owner_object, std::size_t* export_count, const void* cells,
                std::size_t size) noexcept
      : owner(PyRef::borrow(owner_object)), exports(export_count), data(cells), bytes(size) {
    ++*exports;
  }
  // A move hands over the counter pointer and nulls the source's, so the moved-from object's
  // destructor does not decrement a second time.
  ExportedCells(ExportedCells&& o) noexcept
      : owner(std::move(o.owner)),
        exports(std::exchange(o.exports, nullptr)),
        data(o.data),
        bytes(o.bytes) {}
  ExportedCells(const ExportedCells&) = delete;
  ExportedCells& operator=(const ExportedCells&) = delete;
  ExportedCells& operator=(ExportedCells&&) = delete;
  ~ExportedCells() {
    // exports points into the payload that owner keeps alive, so it is decremented while that
    // reference is still held; dropping owner first could free the counter it points to.
    if (exports != nullptr) --*exports;  // before the object may go
    owner.reset();
  }

  PyRef owner;
  std::size_t* exports;
  const void* data;
  std::size_t bytes;
};

// The buffer's exporter is this view object, so a consumer holding the buffer keeps the
// ExportedCells, and through it the owner, alive.
int exported_cells_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  const ExportedCells& c = as_instance<ExportedCells>(self)->payload;
  // Read-only: a request for a writable buffer raises BufferError.
  return PyBuffer_FillInfo(view, self, const_cast<void*>(c.data),
                           static_cast<Py_ssize_t>(c.bytes), 1, flags);
}

PyType_Slot exported_cells_slots[] = {
    {Py_tp_doc, const_cast<char*>("A read-only view of a result object's array, for pickle.")},
    {Py_bf_getbuffer, reinterpret_cast<void*>(exported_cells_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ExportedCells>)},
    {0, nullptr},
};
ClassType exported_cells_class{
    "_ExportedCells", result_spec<ExportedCells>("_vardle._ExportedCells", exported_cells_slots)};

// ------------------------------------------------------------ encoding

// A tuple of the items in order; null (the first error kept raised) when
// any item is null.
template <typename... Items>
PyRef tuple_of(Items... items) {
  // Every item is made before this check, as an argument. When one is null, the others are
  // released with `all` and null is returned.
  PyRef all[] = {std::move(items)...};
  for (const PyRef& item : all)
    if (!item) return PyRef();
  // PyTuple_SET_ITEM steals each reference, hence release(). The tuple is filled only after every
  // item is known to be non-null.
  PyRef tuple = PyRef::steal(PyTuple_New(sizeof...(Items)));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < sizeof...(Items); ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), all[i].release());
  return tuple;
}

// A tuple of conv(v) for every v of a range.
template <typename Range, typename Conv>
PyRef tuple_each(const Range& values, Conv conv) {
  // The size is fixed up front from the range. If a conversion fails, the partly filled tuple is
  // dropped; its unset slots are still null.
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(values))));
  if (!tuple) return tuple;
  Py_ssize_t i = 0;
  for (const auto& v : values) {
    PyRef item = conv(v);
    if (!item) return item;
    PyTuple_SET_ITEM(tuple.get(), i++, item.release());
  }
  return tuple;
}

class Writer {
 public:
  explicit Writer(const PickleTarget& target) : target_(target) {}

  // surrogateescape maps each byte that is not valid UTF-8 to a lone surrogate, byte 0xFF to
  // U+DCFF, and the str read() reverses it, so any byte string comes back unchanged.
  static PyRef str(std::string_view s) {
    return PyRef::steal(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
  }
  static PyRef f64(double v) { return to_py_float(v); }
  static PyRef uint(unsigned long long v) { return to_py_uint(v); }
  static PyRef i64(int64_t v) { return PyRef::steal(PyLong_FromLongLong(v)); }
  static PyRef boolean(bool b) { return to_py_bool(b); }
  template <typename T, typename Conv>
  static PyRef opt(const std::optional<T>& v, Conv conv) {
    // An absent optional is written as None, which the optional read() turns back into nullopt.
    return v ? conv(*v) : py_none();
  }

  // An array's bytes: a copy up to protocol 4, a PickleBuffer over a view
  // of the payload's own memory from protocol 5 on.
  template <typename T>
  PyRef cells(const T* p, std::size_t n) const {
    // The size is n * sizeof(T) bytes: 1000 float cells give 4000. An empty array, a protocol
    // below 5, or a target without an export counter gets a plain bytes copy.
    const std::size_t bytes = n * sizeof(T);
    if (bytes == 0 || target_.protocol < 5 || target_.exports == nullptr)
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p),
                                                    static_cast<Py_ssize_t>(bytes)));
    // Otherwise nothing is copied. A read-only view over the payload's memory, counted in its
    // exports, is wrapped in a PickleBuffer that pickle may send out of band.
    PyRef view = make_instance(exported_cells_class.get(),
                               ExportedCells(target_.owner, target_.exports, p, bytes));
    if (!view) return view;
    return PyRef::steal(PyPickleBuffer_FromObject(view.get()));
  }
  template <typename V>
  PyRef cells(const V& values) const {
    return cells(values.data(), values.size());
  }
  template <typename T>
  PyRef grid(const Array2D<T>& a) const {
    return cells(a.data(), a.size());
  }

 private:
  PickleTarget target_;
};

// Every state is (version, class name, byte order, body); restore checks the first three before it
// reads the body.
PyRef frame(const char* class_name, PyRef body) {
  return tuple_of(PyRef::steal(PyLong_FromLong(kStateVersion)), Writer::str(class_name),
                  Writer::str(kNativeOrder), std::move(body));
}

// ------------------------------------------------------------ decoding

// Where a value sits in a state, for the error texts: "sweeps[2].moments".
struct Where {
  // The enclosing place, or null at the root.
  const Where* up;
  const char* field;  // null: item `index` of a sequence
  std::size_t index = 0;

  // Builds the path from the root down, joining fields with dots and items as [i]: root "body",
  // field "sweeps", item 2 and field "moments" give "body.sweeps[2].moments".
  std::string text() const {
    std::string s = up != nullptr ? up->text() : std::string();
    if (field != nullptr) {
      if (!s.empty()) s += '.';
      s += field;
    } else {
      s += fmt::format("[{}]", index);
    }
    return s;
  }
};

class Decoder {
 public:
  // One decoding pass. build chooses measuring or building, and swap says whether array bytes must
  // be reversed. The pass keeps its running cell total and its first error.
  Decoder(const char* class_name, bool build, bool swap)
      : class_name_(class_name), build_(build), swap_(swap) {}

  // False: the pass only checks and measures; no array is allocated.
  bool build() const noexcept { return build_; }
  // The arrays' bytes are in the other byte order.
  bool swap() const noexcept { return swap_; }

  bool type_error(const Where& at, std::string_view expected, PyObject* got) {
    return fail(ExcClass::TypeError, at,
                fmt::format("expected {}, not {}", expected, Py_TYPE(got)->tp_name));
  }
  bool value_error(const Where& at, std::string_view problem) {
    return fail(ExcClass::ValueError, at, problem);
  }

  // Charges one grid of rows x cols cells (already within the per-array
  // limit) to the state's total.
  bool charge_grid(const Where& at, std::size_t cells) {
    // The total runs over every grid of the state. Two grids, each within kMaxArrayCells, can
    // still exceed kMaxReadCells together, which fails the measuring pass before anything is
    // copied.
    grid_cells_ += cells;
    if (grid_cells_ <= kMaxReadCells) return true;
    return value_error(at, fmt::format("the moment arrays of the state hold more than {} cells, "
                                       "past the limit of one read",
                                       kMaxReadCells));
  }

  // The error of a failed pass.
  PendingError take_error() {
    // Every reader reports its false through fail(), which records an error. A failed pass with
    // none recorded is a broken invariant and is raised as an internal error.
    if (!error_) throw InternalError("a state check failed without a message");
    return std::move(*error_);
  }

 private:
  bool fail(ExcClass cls, const Where& at, std::string_view problem) {
    // Only the first failure of the pass is recorded; its text names the class and the place, as
    // in "_restore: VolumeData state, body.metadata.latitude: expected a float, not str".
    if (!error_)
      error_ = PendingError{cls, fmt::format("_restore: {} state, {}: {}", class_name_, at.text(),
                                             problem)};
    return false;
  }

  const char* class_name_;
  bool build_;
  bool swap_;
  std::size_t grid_cells_ = 0;
  std::optional<PendingError> error_;
};

// The items of one tuple, read in order by name.
class Fields {
 public:
  // A non-tuple or a tuple of the wrong length sets ok_ false. Callers test the object before the
  // first next(), so the unchecked GET_ITEM only runs on a tuple of exactly count items.
  Fields(Decoder& d, const Where& at, PyObject* obj, std::size_t count) : d_(d), at_(at), t_(obj) {
    if (!PyTuple_Check(obj)) {
      ok_ = d.type_error(at, "a tuple", obj);
    } else if (static_cast<std::size_t>(PyTuple_GET_SIZE(obj)) != count) {
      ok_ = d.value_error(at, fmt::format("a tuple of {} items, {} expected",
                                          PyTuple_GET_SIZE(obj), count));
    }
  }
  explicit operator bool() const noexcept { return ok_; }

  // Reads the next item into `out` with read() below.
  template <typename T>
  bool next(const char* name, T& out);

  // Hands the next item and its place to `f`.
  template <typename F>
  bool with(const char* name, F&& f) {
    // The item's place is this tuple's place plus the field name. i_ advances on each call, so
    // fields must be read in the encoder's order.
    const Where here{&at_, name};
    return f(PyTuple_GET_ITEM(t_, i_++), here);
  }

 private:
  Decoder& d_;
  const Where& at_;
  PyObject* t_;
  Py_ssize_t i_ = 0;
  bool ok_ = true;
};

// One Python error the decoders do not turn into a state error: the
// interpreter's MemoryError, raised as such.
[[noreturn]] void rethrow_memory_error() {
  // The Python error is cleared so it does not stay set beside the C++ exception, which now
  // carries the out-of-memory condition.
  PyErr_Clear();
  throw std::bad_alloc();
}

bool read(Decoder& d, const Where& at, PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return d.type_error(at, "a str", o);
  // Encoding with surrogateescape turns U+DC80..U+DCFF back into single bytes. Any other lone
  // surrogate, such as U+D800, makes the encoding fail, which becomes a ValueError of the state.
  PyRef utf8 = PyRef::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogateescape"));
  if (!utf8) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) rethrow_memory_error();
    PyErr_Clear();
    return d.value_error(at, "a str with surrogates that stand for no byte");
  }
  out.assign(PyBytes_AS_STRING(utf8.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
  return true;
}

bool read(Decoder& d, const Where& at, PyObject* o, bool& out) {
  // Only True and False themselves are accepted; an int 1 is rejected.
  if (!PyBool_Check(o)) return d.type_error(at, "a bool", o);
  out = o == Py_True;
  return true;
}

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
bool read(Decoder& d, const Where& at, PyObject* o, T& out) {
  // bool is a subclass of int in Python, so it is excluded explicitly; an int field never takes
  // True or False.
  if (!PyLong_Check(o) || PyBool_Check(o)) return d.type_error(at, "an int", o);
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // -1 with an error set marks failure. A negative int, or one past 64 bits, raises OverflowError
  // here, which is cleared and reported as a range error.
  const bool overflow = v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
  if (overflow) PyErr_Clear();
  constexpr auto most = static_cast<unsigned long long>(std::numeric_limits<T>::max());
  // The range check is against T: for a uint8_t field, 256 fails with "an int from 0 to 255
  // expected".
  if (overflow || v > most)
    return d.value_error(at, fmt::format("an int from 0 to {} expected", most));
  out = static_cast<T>(v);
  return true;
}

bool read(Decoder& d, const Where& at, PyObject* o, double& out) {
  // Only a float object is accepted; an int is rejected even when its value is integral.
  if (!PyFloat_Check(o)) return d.type_error(at, "a float", o);
  out = PyFloat_AS_DOUBLE(o);
  return true;
}

// A float32 field: a float whose value a float32 holds exactly.
bool read(Decoder& d, const Where& at, PyObject* o, float& out) {
  double v = 0;
  if (!read(d, at, o, v)) return false;
  // NaN and the infinities pass as they are. A finite value must be within float range, tested
  // before the cast so the conversion is defined, and must round-trip: 0.5 passes, 0.1 does not.
  const bool fits = std::isnan(v) || std::isinf(v) ||
                    (std::fabs(v) <= std::numeric_limits<float>::max() &&
                     static_cast<double>(static_cast<float>(v)) == v);
  if (!fits) return d.value_error(at, "a float that a float32 holds exactly expected");
  out = static_cast<float>(v);
  return true;
}

template <typename T>
bool read(Decoder& d, const Where& at, PyObject* o, std::optional<T>& out) {
  // None gives nullopt; any other object must read as T, so None is accepted only in an optional
  // field.
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(d, at, o, value)) return false;
  out = std::move(value);
  return true;
}

template <typename T>
bool read(Decoder& d, const Where& at, PyObject* o, std::vector<T>& out) {
  // Sequences must be tuples, so a list is rejected. Each item's place is its index, as in
  // "sweep_fixed_angles[3]".
  if (!PyTuple_Check(o)) return d.type_error(at, "a tuple", o);
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(o));
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Where here{&at, nullptr, i};
    T value{};
    if (!read(d, here, PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)), value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

bool read(Decoder& d, const Where& at, PyObject* o, std::pair<double, double>& out) {
  Fields f(d, at, o, 2);
  // A time range is a two-item tuple of floats, start then end.
  return f && f.next("start", out.first) && f.next("end", out.second);
}

template <typename T>
bool Fields::next(const char* name, T& out) {
  const Where here{&at_, name};
  return read(d_, here, PyTuple_GET_ITEM(t_, i_++), out);
}

// An enumeration: its code, below `count`.
template <typename E>
bool read_code(Decoder& d, const Where& at, PyObject* o, unsigned count, E& out) {
  uint8_t code = 0;
  if (!read(d, at, o, code)) return false;
  // The code is read as a uint8_t first, so 300 fails as out of that range; with a count of 10, a
  // code of 10 fails here.
  if (code >= count) return d.value_error(at, fmt::format("a code below {} expected", count));
  out = static_cast<E>(code);
  return true;
}
bool read(Decoder& d, const Where& at, PyObject* o, SweepMode& out) {
  return read_code(d, at, o, 10, out);
}
bool read(Decoder& d, const Where& at, PyObject* o, PrtMode& out) {
  return read_code(d, at, o, 5, out);
}
bool read(Decoder& d, const Where& at, PyObject* o, FollowMode& out) {
  return read_code(d, at, o, 6, out);
}
bool read(Decoder& d, const Where& at, PyObject* o, PlatformType& out) {
  return read_code(d, at, o, 5, out);
}

// The bytes of one array. `expect`: the element count its shape gives, or
// nullopt for a list whose length the bytes give (a coordinate). The count
// comes back in `count`; the cells are copied into `out` in a building pass.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  // The view is released only if it was acquired, so a failed get leaves nothing to release.
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // False with a Python error set.
  bool get(PyObject* o) {
    // PyBUF_SIMPLE asks for contiguous bytes with no format; an exporter that cannot give that
    // fails here.
    held_ = PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) == 0;
    return held_;
  }
  const Py_buffer& view() const noexcept { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

template <typename T, typename V>
bool read_cells(Decoder& d, const Where& at, PyObject* o, std::optional<std::size_t> expect,
                std::size_t& count, V& out) {
  if (!PyObject_CheckBuffer(o)) return d.type_error(at, "a bytes-like object", o);
  HeldBuffer buffer;
  // Any failure other than MemoryError, such as a non-contiguous memoryview, becomes a TypeError
  // of the state.
  if (!buffer.get(o)) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) rethrow_memory_error();
    PyErr_Clear();
    return d.type_error(at, "a contiguous bytes-like object", o);
  }
  const auto bytes = static_cast<std::size_t>(buffer.view().len);
  if (expect) {
    // With a shape, the byte length must match exactly: a 360 x 1000 float grid needs 1440000
    // bytes.
    if (bytes != *expect * sizeof(T))
      return d.value_error(at, fmt::format("{} bytes, where its shape gives {} cells of {} bytes",
                                           bytes, *expect, sizeof(T)));
    count = *expect;
  } else {
    // Without a shape, the length gives the count: 8000 bytes of doubles are 1000 values, and 8001
    // bytes are rejected.
    if (bytes % sizeof(T) != 0)
      return d.value_error(at, fmt::format("{} bytes, not a whole number of {}-byte values", bytes,
                                           sizeof(T)));
    count = bytes / sizeof(T);
    if (count > kMaxArrayCells)
      return d.value_error(at, fmt::format("{} values, past the limit of {} per array", count,
                                           kMaxArrayCells));
  }
  // The measuring pass stops here: the size is checked and count is set, but nothing is copied.
  if (!d.build()) return true;
  out.resize(count);  // the cells are all written below
  if (bytes != 0) std::memcpy(out.data(), buffer.view().buf, bytes);
  // Each element's bytes are reversed in place when the state came from the other byte order;
  // single-byte codes need no swap.
  if (d.swap() && sizeof(T) > 1) {
    auto* b = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < count; ++i)
      std::reverse(b + i * sizeof(T), b + (i + 1) * sizeof(T));
  }
  return true;
}

// A coordinate list.
template <typename T>
bool read_list(Decoder& d, const Where& at, PyObject* o, std::size_t& count, std::vector<T>& out) {
  return read_cells<T>(d, at, o, std::nullopt, count, out);
}

// rows x cols within the per-array limit.
bool check_shape(Decoder& d, const Where& at, std::size_t rows, std::size_t cols) {
  // Both factors and their product must be within kMaxArrayCells. A shape with a zero dimension
  // passes as long as the other dimension is within the limit.
  if (rows <= kMaxArrayCells && cols <= kMaxArrayCells && rows * cols <= kMaxArrayCells)
    return true;
  return d.value_error(at, fmt::format("{} x {} cells, past the limit of {} cells per array", rows,
                                       cols, kMaxArrayCells));
}

// A grid of rows x cols (checked by check_shape), or None when `absent`
// may hold None; charged to the state's total.
template <typename T>
bool read_grid(Decoder& d, const Where& at, PyObject* o, std::size_t rows, std::size_t cols,
               std::optional<Array2D<T>>& out, bool may_be_none) {
  // out is reset first, so a None or a failure never leaves a grid from an earlier read.
  out.reset();
  if (o == Py_None && may_be_none) return true;
  // The grid is charged before its buffer is examined, so a state that passes the total only
  // through repeated buffers still fails in the measuring pass.
  if (!d.charge_grid(at, rows * cols)) return false;
  CellVector<T> cells;
  std::size_t count = 0;
  if (!read_cells<T>(d, at, o, rows * cols, count, cells)) return false;
  out.emplace(rows, cols, std::move(cells));
  return true;
}

// ------------------------------------------------------- simple records

PyRef encode(const Writer&, const UtcDateTime& t) {
  // A time is stored as its day count from the epoch, second of the day and nanosecond, all
  // integers, so a round trip loses no precision.
  return tuple_of(Writer::i64(t.days()), Writer::uint(t.second_of_day()),
                  Writer::uint(t.nanosecond()));
}
bool read(Decoder& d, const Where& at, PyObject* o, UtcDateTime& out) {
  Fields f(d, at, o, 3);
  int64_t days = 0;
  uint32_t second = 0;
  uint32_t nanosecond = 0;
  const bool ok = f && f.with("days", [&](PyObject* v, const Where& w) {
    if (!PyLong_Check(v) || PyBool_Check(v)) return d.type_error(w, "an int", v);
    int overflow = 0;
    // The day count may be negative, so it is read signed. Beyond plus or minus kMostDays, which
    // is 106481481482, it is rejected.
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0 || n < -kMostDays || n > kMostDays)
      return d.value_error(
          w, fmt::format("a day count from {} to {} expected", -kMostDays, kMostDays));
    days = n;
    return true;
  }) && f.next("second_of_day", second) && f.next("nanosecond", nanosecond);
  if (!ok) return false;
  // second and nanosecond were read as uint32_t, so only the upper bounds remain: 86400 and
  // 1000000000 are the first values rejected.
  if (second >= 86400) return d.value_error(at, "a second of the day from 0 to 86399 expected");
  if (nanosecond >= 1'000'000'000)
    return d.value_error(at, "a nanosecond from 0 to 999999999 expected");
  out = UtcDateTime::from_parts(days, second, nanosecond);
  return true;
}

PyRef encode(const Writer&, const DeclaredScale& s) {
  return tuple_of(Writer::f64(s.value_min), Writer::f64(s.value_increment),
                  Writer::uint(s.n_levels), Writer::uint(s.data_floor_code));
}
bool read(Decoder& d, const Where& at, PyObject* o, DeclaredScale& out) {
  Fields f(d, at, o, 4);
  if (!(f && f.next("value_min", out.value_min) && f.next("value_increment", out.value_increment) &&
        f.next("n_levels", out.n_levels) && f.next("data_floor_code", out.data_floor_code)))
    return false;
  // data_floor_code is a uint8_t, so 0 through 8 pass. The error names the field, not the record.
  if (out.data_floor_code > 8) {
    const Where here{&at, "data_floor_code"};
    return d.value_error(here, "a floor code of at most 8 expected");
  }
  return true;
}

PyRef encode(const Writer&, const NexradSweepAttrs& r) {
  return tuple_of(Writer::str(r.waveform_type), Writer::str(r.channel_config),
                  Writer::uint(r.super_resolution), Writer::boolean(r.sails_cut),
                  Writer::uint(r.sails_sequence_number), Writer::boolean(r.mrle_cut),
                  Writer::uint(r.mrle_sequence_number), Writer::boolean(r.mpda_cut),
                  Writer::boolean(r.base_tilt_cut));
}
bool read(Decoder& d, const Where& at, PyObject* o, NexradSweepAttrs& r) {
  Fields f(d, at, o, 9);
  return f && f.next("waveform_type", r.waveform_type) &&
         f.next("channel_config", r.channel_config) &&
         f.next("super_resolution", r.super_resolution) && f.next("sails_cut", r.sails_cut) &&
         f.next("sails_sequence_number", r.sails_sequence_number) &&
         f.next("mrle_cut", r.mrle_cut) && f.next("mrle_sequence_number", r.mrle_sequence_number) &&
         f.next("mpda_cut", r.mpda_cut) && f.next("base_tilt_cut", r.base_tilt_cut);
}

PyRef encode(const Writer& w, const NexradVolumeAttrs& r) {
  return tuple_of(
      Writer::str(r.dynamic_scan_type), Writer::str(r.vcp_pulse_width),
      tuple_each(r.sweep_attrs, [&](const NexradSweepAttrs& s) { return encode(w, s); }),
      tuple_each(r.sweep_time_ranges,
                 [](const std::optional<std::pair<double, double>>& range) {
                   return Writer::opt(range, [](const std::pair<double, double>& p) {
                     return tuple_of(Writer::f64(p.first), Writer::f64(p.second));
                   });
                 }),
      Writer::uint(r.number_elevation_cuts), Writer::f64(r.doppler_velocity_resolution),
      Writer::uint(r.actual_elevation_cuts), Writer::uint(r.super_res_status),
      Writer::uint(r.rda_build_number), Writer::uint(r.operational_mode),
      Writer::boolean(r.mpda_vcp), Writer::boolean(r.base_tilt_vcp),
      Writer::boolean(r.vcp_truncated), Writer::boolean(r.vcp_sequence_active),
      Writer::boolean(r.avset_enabled), Writer::boolean(r.ebc_enabled),
      Writer::uint(r.num_base_tilts));
}
bool read(Decoder& d, const Where& at, PyObject* o, NexradVolumeAttrs& r) {
  Fields f(d, at, o, 17);
  if (!(f && f.next("dynamic_scan_type", r.dynamic_scan_type) &&
        f.next("vcp_pulse_width", r.vcp_pulse_width) && f.next("sweep_attrs", r.sweep_attrs) &&
        f.next("sweep_time_ranges", r.sweep_time_ranges) &&
        f.next("number_elevation_cuts", r.number_elevation_cuts) &&
        f.next("doppler_velocity_resolution", r.doppler_velocity_resolution) &&
        f.next("actual_elevation_cuts", r.actual_elevation_cuts) &&
        f.next("super_res_status", r.super_res_status) &&
        f.next("rda_build_number", r.rda_build_number) &&
        f.next("operational_mode", r.operational_mode) && f.next("mpda_vcp", r.mpda_vcp) &&
        f.next("base_tilt_vcp", r.base_tilt_vcp) && f.next("vcp_truncated", r.vcp_truncated) &&
        f.next("vcp_sequence_active", r.vcp_sequence_active) &&
        f.next("avset_enabled", r.avset_enabled) && f.next("ebc_enabled", r.ebc_enabled) &&
        f.next("num_base_tilts", r.num_base_tilts)))
    return false;
  // Each sweep attribute record pairs with one time range entry, which may be None.
  if (r.sweep_time_ranges.size() != r.sweep_attrs.size())
    return d.value_error(at, fmt::format("{} sweep time ranges for {} sweep attribute records",
                                         r.sweep_time_ranges.size(), r.sweep_attrs.size()));
  return true;
}

PyRef encode(const Writer&, const SigmetVolumeAttrs& r) {
  return tuple_of(Writer::str(r.task_name), Writer::str(r.iris_version), Writer::f64(r.prf_hz),
                  Writer::f64(r.prf_low_hz), Writer::f64(r.nyquist_velocity_ms),
                  Writer::f64(r.unambiguous_range_m), Writer::str(r.scan_mode));
}
bool read(Decoder& d, const Where& at, PyObject* o, SigmetVolumeAttrs& r) {
  Fields f(d, at, o, 7);
  return f && f.next("task_name", r.task_name) && f.next("iris_version", r.iris_version) &&
         f.next("prf_hz", r.prf_hz) && f.next("prf_low_hz", r.prf_low_hz) &&
         f.next("nyquist_velocity_ms", r.nyquist_velocity_ms) &&
         f.next("unambiguous_range_m", r.unambiguous_range_m) && f.next("scan_mode", r.scan_mode);
}

PyRef encode(const Writer&, const SigmetSweepAttrs& r) {
  return tuple_of(Writer::str(r.sweep_mode), Writer::f64(r.fixed_angle_deg));
}
bool read(Decoder& d, const Where& at, PyObject* o, SigmetSweepAttrs& r) {
  Fields f(d, at, o, 2);
  return f && f.next("sweep_mode", r.sweep_mode) && f.next("fixed_angle_deg", r.fixed_angle_deg);
}

PyRef encode(const Writer&, const NexradLevel3SweepAttrs& r) {
  return tuple_of(Writer::str(r.radar_id), Writer::str(r.product_category),
                  Writer::boolean(r.awips_known), Writer::uint(r.tilt_index),
                  Writer::uint(r.message_code), Writer::uint(r.volume_coverage_pattern));
}
bool read(Decoder& d, const Where& at, PyObject* o, NexradLevel3SweepAttrs& r) {
  Fields f(d, at, o, 6);
  return f && f.next("radar_id", r.radar_id) && f.next("product_category", r.product_category) &&
         f.next("awips_known", r.awips_known) && f.next("tilt_index", r.tilt_index) &&
         f.next("message_code", r.message_code) &&
         f.next("volume_coverage_pattern", r.volume_coverage_pattern);
}

// An optional record, encoded with encode().
template <typename T>
PyRef encode_opt(const Writer& w, const std::optional<T>& v) {
  return Writer::opt(v, [&](const T& r) { return encode(w, r); });
}

// Keys of a map, strictly ascending byte-wise in a state (so one key is
// never given twice).
bool check_ascending(Decoder& d, const Where& at, const std::string* before,
                     const std::string& key) {
  // The check is strict: a key equal to the one before fails too, so "DBZ" after "DBZ" is rejected
  // as given twice.
  if (before == nullptr || *before < key) return true;
  return d.value_error(at, "keys not in strictly ascending order");
}

// ------------------------------------------------------------ metadata

PyRef encode(const Writer& w, const VolumeMetadata& m) {
  // The map's iteration order is not used. Pointers to its entries are sorted by key, so the state
  // lists them in the ascending order that read_attributes requires.
  std::vector<const std::pair<const std::string, std::string>*> attributes;
  attributes.reserve(m.attributes.size());
  for (const auto& entry : m.attributes) attributes.push_back(&entry);
  std::sort(attributes.begin(), attributes.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return tuple_of(
      Writer::str(m.instrument_name), Writer::str(m.institution), Writer::f64(m.latitude),
      Writer::f64(m.longitude), Writer::f64(m.altitude), Writer::opt(m.altitude_agl, Writer::f64),
      Writer::opt(m.frequency, Writer::f64), encode(w, m.time_coverage_start),
      encode(w, m.time_coverage_end), tuple_each(m.sweep_group_names, Writer::str),
      tuple_each(m.sweep_fixed_angles, Writer::f64),
      tuple_each(m.incomplete_sweeps, [](uint32_t i) { return Writer::uint(i); }),
      tuple_each(attributes,
                 [](const auto* entry) {
                   return tuple_of(Writer::str(entry->first), Writer::str(entry->second));
                 }),
      Writer::uint(m.volume_number),
      Writer::opt(m.platform_type,
                  [](PlatformType p) { return Writer::uint(static_cast<uint8_t>(p)); }),
      Writer::opt(m.site_id, Writer::str), encode_opt(w, m.nexrad_attrs),
      encode_opt(w, m.sigmet_attrs));
}

bool read_attributes(Decoder& d, const Where& at, PyObject* o, StringMap<std::string>& out) {
  if (!PyTuple_Check(o)) return d.type_error(at, "a tuple", o);
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(o));
  out.clear();
  out.reserve(n);
  // Holds the previous key; the first item is compared with nothing.
  std::string before;
  for (std::size_t i = 0; i < n; ++i) {
    const Where here{&at, nullptr, i};
    Fields f(d, here, PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)), 2);
    std::string key;
    std::string value;
    if (!(f && f.next("key", key) && f.next("value", value))) return false;
    if (!check_ascending(d, here, i == 0 ? nullptr : &before, key)) return false;
    before = key;
    out.emplace(std::move(key), std::move(value));
  }
  return true;
}

bool read(Decoder& d, const Where& at, PyObject* o, VolumeMetadata& m) {
  Fields f(d, at, o, 18);
  if (!(f && f.next("instrument_name", m.instrument_name) &&
        f.next("institution", m.institution) && f.next("latitude", m.latitude) &&
        f.next("longitude", m.longitude) && f.next("altitude", m.altitude) &&
        f.next("altitude_agl", m.altitude_agl) && f.next("frequency", m.frequency) &&
        f.next("time_coverage_start", m.time_coverage_start) &&
        f.next("time_coverage_end", m.time_coverage_end) &&
        f.next("sweep_group_names", m.sweep_group_names) &&
        f.next("sweep_fixed_angles", m.sweep_fixed_angles) &&
        f.next("incomplete_sweeps", m.incomplete_sweeps) &&
        f.with("attributes", [&](PyObject* v, const Where& w) {
          return read_attributes(d, w, v, m.attributes);
        }) &&
        f.next("volume_number", m.volume_number) && f.next("platform_type", m.platform_type) &&
        f.next("site_id", m.site_id) && f.next("nexrad_attrs", m.nexrad_attrs) &&
        f.next("sigmet_attrs", m.sigmet_attrs)))
    return false;
  // Each sweep group name must have its fixed angle: 5 angles for 6 names fail.
  if (m.sweep_fixed_angles.size() != m.sweep_group_names.size())
    return d.value_error(at, fmt::format("{} sweep fixed angles for {} sweep group names",
                                         m.sweep_fixed_angles.size(), m.sweep_group_names.size()));
  return true;
}

// -------------------------------------------------------------- moments

// A moment of a sweep (the record, with its CF packing fields).
PyRef encode(const Writer& w, const MomentData& m) {
  // The thirteen items, with rows and cols written before the grids so the decoder can check each
  // grid's byte length against them.
  return tuple_of(Writer::str(m.name), Writer::str(m.units), Writer::opt(m.standard_name, Writer::str),
                  Writer::opt(m.long_name, Writer::str), Writer::opt(m.cf_fill_value, Writer::f64),
                  Writer::opt(m.cf_scale_factor, Writer::f64),
                  Writer::opt(m.cf_add_offset, Writer::f64), encode_opt(w, m.declared_scale),
                  Writer::uint(m.data.rows()), Writer::uint(m.data.cols()), w.grid(m.data),
                  Writer::opt(m.raw_codes, [&](const Array2D<uint8_t>& a) { return w.grid(a); }),
                  Writer::opt(m.raw_codes_u16, [&](const Array2D<uint16_t>& a) { return w.grid(a); }));
}

// The code arrays of a moment of rows x cols: each absent or of that shape,
// and never both present.
bool read_codes(Decoder& d, Fields& f, const Where& at, std::size_t rows, std::size_t cols,
                std::optional<Array2D<uint8_t>>& codes, std::optional<Array2D<uint16_t>>& codes_u16) {
  // Either code array may be None. When both are present, the moment is rejected after both have
  // been read.
  const bool ok =
      f.with("raw_codes",
             [&](PyObject* v, const Where& w) { return read_grid(d, w, v, rows, cols, codes, true); }) &&
      f.with("raw_codes_u16", [&](PyObject* v, const Where& w) {
        return read_grid(d, w, v, rows, cols, codes_u16, true);
      });
  if (!ok) return false;
  if (codes && codes_u16) return d.value_error(at, "both raw_codes and raw_codes_u16 present");
  return true;
}

bool read_moment_record(Decoder& d, const Where& at, PyObject* o, std::size_t rays,
                        std::size_t gates, MomentData& m) {
  Fields f(d, at, o, 13);
  std::size_t rows = 0;
  std::size_t cols = 0;
  if (!(f && f.next("name", m.name) && f.next("units", m.units) &&
        f.next("standard_name", m.standard_name) && f.next("long_name", m.long_name) &&
        f.next("cf_fill_value", m.cf_fill_value) && f.next("cf_scale_factor", m.cf_scale_factor) &&
        f.next("cf_add_offset", m.cf_add_offset) && f.next("declared_scale", m.declared_scale) &&
        f.next("rows", rows) && f.next("cols", cols)))
    return false;
  // Every moment of a sweep has a row per ray and a column per gate.
  if (rows != rays || cols != gates)
    return d.value_error(at, fmt::format("a moment of {} x {} cells in a sweep of {} rays x {} gates",
                                         rows, cols, rays, gates));
  // rows and cols already equal the ray and gate counts, each within the per-array limit, but
  // their product can still exceed it.
  if (!check_shape(d, at, rows, cols)) return false;
  std::optional<Array2D<float>> data;
  // Here data may not be None: a moment inside a sweep holds its values, unlike a MomentData
  // object whose data was taken.
  if (!f.with("data", [&](PyObject* v, const Where& w) {
        return read_grid(d, w, v, rows, cols, data, false);
      }))
    return false;
  // read_grid with may_be_none false emplaces data on success, so data holds a grid whenever this
  // line is reached.
  m.data = std::move(*data);
  return read_codes(d, f, at, rows, cols, m.raw_codes, m.raw_codes_u16);
}

// ------------------------------------------------------------ sweeps

PyRef encode(const Writer& w, const Coordinates& c) {
  // The coordinate lists go through the same Writer path as the grids, so from protocol 5 they too
  // are views counted in exports.
  return tuple_of(w.cells(c.time), w.cells(c.range), w.cells(c.azimuth), w.cells(c.elevation),
                  w.cells(c.nyquist_velocity), w.cells(c.unambiguous_range), w.cells(c.time_utc),
                  Writer::str(c.time_utc_error));
}

// The axes of a sweep; its ray and gate counts come back in rays and gates
// (in a measuring pass too, where the lists stay empty).
bool read_coordinates(Decoder& d, const Where& at, PyObject* o, Coordinates& c, std::size_t& rays,
                      std::size_t& gates) {
  Fields f(d, at, o, 8);
  std::size_t azimuths = 0;
  std::size_t elevations = 0;
  std::size_t nyquists = 0;
  std::size_t ranges = 0;
  std::size_t utc_times = 0;
  // Each list goes through read_list, which gives its element count even in the measuring pass,
  // where the vector stays empty.
  auto list = [&](const char* name, std::size_t& count, auto& out) {
    return f.with(name, [&](PyObject* v, const Where& w) { return read_list(d, w, v, count, out); });
  };
  // rays is set by the time list and gates by the range list; they are the reference counts for
  // every other list and for each moment's shape.
  if (!(f && list("time", rays, c.time) && list("range", gates, c.range) &&
        list("azimuth", azimuths, c.azimuth) && list("elevation", elevations, c.elevation) &&
        list("nyquist_velocity", nyquists, c.nyquist_velocity) &&
        list("unambiguous_range", ranges, c.unambiguous_range) &&
        list("time_utc", utc_times, c.time_utc) && f.next("time_utc_error", c.time_utc_error)))
    return false;
  if (azimuths != rays || elevations != rays)
    return d.value_error(at, fmt::format("{} azimuths and {} elevations for {} ray times", azimuths,
                                         elevations, rays));
  // The per-ray values that a reader may leave out are empty then.
  for (std::size_t n : {nyquists, ranges, utc_times})
    if (n != 0 && n != rays)
      return d.value_error(at, fmt::format("a per-ray list of {} values for {} rays", n, rays));
  return true;
}

// A sweep and its moments, by name in ascending order; a null moment is
// one taken out of a SweepData object.
using MomentEntries = std::vector<std::pair<const std::string*, const MomentData*>>;

PyRef encode_sweep(const Writer& w, const SweepData& s, const MomentEntries& moments) {
  // Enumerations are written as their uint8_t codes, which read_code checks against each
  // enumeration's count.
  return tuple_of(
      Writer::uint(s.sweep_number), Writer::f64(s.fixed_angle),
      Writer::uint(static_cast<uint8_t>(s.sweep_mode)),
      Writer::opt(s.prt_mode, [](PrtMode m) { return Writer::uint(static_cast<uint8_t>(m)); }),
      Writer::opt(s.follow_mode, [](FollowMode m) { return Writer::uint(static_cast<uint8_t>(m)); }),
      Writer::boolean(s.is_complete), encode(w, s.coordinates), encode_opt(w, s.nexrad_attrs),
      encode_opt(w, s.sigmet_attrs), encode_opt(w, s.level3_attrs),
      tuple_each(moments, [&](const auto& entry) {
        // A moment entry is (name, record), with the record None when the moment was taken.
        return tuple_of(Writer::str(*entry.first),
                        entry.second != nullptr ? encode(w, *entry.second) : py_none());
      }));
}

struct SweepParts {
  // The decoded sweep before it becomes a volume's sweep or a SweepData payload; moments keep the
  // state's order.
  SweepData record;  // without moments
  std::vector<std::pair<std::string, std::optional<MomentData>>> moments;  // ascending names
};

// `taken_allowed`: a moment may be None (taken), as in a SweepData object;
// the sweeps of a volume hold every moment.
bool read_sweep(Decoder& d, const Where& at, PyObject* o, bool taken_allowed, SweepParts& out) {
  Fields f(d, at, o, 11);
  SweepData& s = out.record;
  std::size_t rays = 0;
  std::size_t gates = 0;
  if (!(f && f.next("sweep_number", s.sweep_number) && f.next("fixed_angle", s.fixed_angle) &&
        f.next("sweep_mode", s.sweep_mode) && f.next("prt_mode", s.prt_mode) &&
        f.next("follow_mode", s.follow_mode) && f.next("is_complete", s.is_complete) &&
        f.with("coordinates",
               [&](PyObject* v, const Where& w) {
                 return read_coordinates(d, w, v, s.coordinates, rays, gates);
               }) &&
        f.next("nexrad_attrs", s.nexrad_attrs) && f.next("sigmet_attrs", s.sigmet_attrs) &&
        f.next("level3_attrs", s.level3_attrs)))
    return false;
  // Moments are read last, after the coordinates have set rays and gates.
  return f.with("moments", [&](PyObject* v, const Where& w) {
    if (!PyTuple_Check(v)) return d.type_error(w, "a tuple", v);
    const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(v));
    out.moments.clear();
    out.moments.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Where here{&w, nullptr, i};
      Fields entry(d, here, PyTuple_GET_ITEM(v, static_cast<Py_ssize_t>(i)), 2);
      std::string name;
      if (!(entry && entry.next("name", name))) return false;
      // Each name is compared with the previous stored entry's name, so names come strictly
      // ascending and none twice.
      if (!check_ascending(d, here, i == 0 ? nullptr : &out.moments.back().first, name)) return false;
      std::optional<MomentData> moment;
      const bool ok = entry.with("moment", [&](PyObject* m, const Where& mw) {
        if (m == Py_None) {
          if (taken_allowed) return true;
          return d.value_error(mw, "None, but the sweeps of a volume hold every moment");
        }
        // emplace gives a fresh record to read into; if the read fails, the whole pass fails.
        return read_moment_record(d, mw, m, rays, gates, moment.emplace());
      });
      if (!ok) return false;
      out.moments.emplace_back(std::move(name), std::move(moment));
    }
    return true;
  });
}

// Pointers into the sweep's own map, sorted by name, so the encoded moments ascend as read_sweep
// demands.
MomentEntries record_moments(const SweepData& s) {
  MomentEntries entries;
  entries.reserve(s.moment_map.size());
  for (const auto& [name, moment] : s.moment_map) entries.emplace_back(&name, &moment);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return entries;
}

// ------------------------------------------------------- the class bodies

PyRef volume_body(const Writer& w, const VolumePayload& v) {
  return tuple_of(encode(w, v.metadata), tuple_each(v.sweeps, [&](const std::optional<SweepData>& s) {
                    // A taken sweep is written as None, and read_volume turns None back into a
                    // taken slot.
                    return s ? encode_sweep(w, *s, record_moments(*s)) : py_none();
                  }));
}
bool read_volume(Decoder& d, const Where& at, PyObject* o, VolumePayload& v) {
  Fields f(d, at, o, 2);
  if (!(f && f.next("metadata", v.metadata))) return false;
  return f.with("sweeps", [&](PyObject* t, const Where& w) {
    if (!PyTuple_Check(t)) return d.type_error(w, "a tuple", t);
    const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(t));
    // There must be one sweep per sweep group name: a volume with 3 names and 2 sweeps is
    // rejected.
    if (n != v.metadata.sweep_group_names.size())
      return d.value_error(w, fmt::format("{} sweeps for {} sweep group names", n,
                                          v.metadata.sweep_group_names.size()));
    v.sweeps.clear();
    v.sweeps.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Where here{&w, nullptr, i};
      PyObject* item = PyTuple_GET_ITEM(t, static_cast<Py_ssize_t>(i));
      if (item == Py_None) {
        v.sweeps.emplace_back(std::nullopt);
        continue;
      }
      SweepParts parts;
      // Inside a volume a moment cannot be None, hence false for taken_allowed.
      if (!read_sweep(d, here, item, false, parts)) return false;
      SweepData& s = parts.record;
      s.moment_map.reserve(parts.moments.size());
      for (auto& [name, moment] : parts.moments)
        s.moment_map.emplace(std::move(name), std::move(*moment));
      v.sweeps.emplace_back(std::move(s));
    }
    return true;
  });
}

PyRef sweep_body(const Writer& w, const SweepPayload& s) {
  MomentEntries entries;
  entries.reserve(s.moment_names.size());
  // Entries follow moment_names, which is sorted, so the order check holds on restore. A name
  // whose moment is missing or taken is written with None.
  for (const std::string& name : s.moment_names) {
    const auto it = s.moments.find(name);
    entries.emplace_back(&name, it != s.moments.end() && it->second ? &*it->second : nullptr);
  }
  return encode_sweep(w, s.sweep, entries);
}
bool read_sweep_payload(Decoder& d, const Where& at, PyObject* o, SweepPayload& s) {
  SweepParts parts;
  if (!read_sweep(d, at, o, true, parts)) return false;
  s.sweep = std::move(parts.record);
  s.moment_names.reserve(parts.moments.size());
  s.moments.reserve(parts.moments.size());
  for (auto& [name, moment] : parts.moments) {
    // The names already ascend strictly from read_sweep, so moment_names keeps the byte-wise order
    // the payload requires.
    s.moment_names.push_back(name);
    s.moments.emplace(std::move(name), std::move(moment));
  }
  return true;
}

PyRef moment_body(const Writer& w, const MomentPayload& m) {
  // Each grid of a MomentData object is optional: data is None once taken, and a code array is
  // None when absent.
  auto grid = [&](const auto& a) { return Writer::opt(a, [&](const auto& g) { return w.grid(g); }); };
  return tuple_of(Writer::str(m.name), Writer::str(m.units), Writer::opt(m.standard_name, Writer::str),
                  Writer::opt(m.long_name, Writer::str), encode_opt(w, m.declared_scale),
                  Writer::uint(m.rows), Writer::uint(m.cols), grid(m.data), grid(m.raw_codes),
                  grid(m.raw_codes_u16));
}
bool read_moment_payload(Decoder& d, const Where& at, PyObject* o, MomentPayload& m) {
  Fields f(d, at, o, 10);
  if (!(f && f.next("name", m.name) && f.next("units", m.units) &&
        f.next("standard_name", m.standard_name) && f.next("long_name", m.long_name) &&
        f.next("declared_scale", m.declared_scale) && f.next("rows", m.rows) &&
        f.next("cols", m.cols)))
    return false;
  // Here rows and cols come from the state itself rather than from a sweep, so the per-array limit
  // is their only check.
  if (!check_shape(d, at, m.rows, m.cols)) return false;
  return f.with("data",
                [&](PyObject* v, const Where& w) {
                  // may_be_none is true for data: a MomentData whose data was taken is pickled
                  // with None.
                  return read_grid(d, w, v, m.rows, m.cols, m.data, true);
                }) &&
         read_codes(d, f, at, m.rows, m.cols, m.raw_codes, m.raw_codes_u16);
}

// These adapters give the one-record classes the encoder and decoder signatures that encode_state
// and restore_as use.
template <typename Record>
PyRef record_body(const Writer& w, const Record& r) {
  return encode(w, r);
}
template <typename Record>
bool read_record(Decoder& d, const Where& at, PyObject* o, Record& r) {
  return read(d, at, o, r);
}

// ------------------------------------------------------------ restoring

struct RestoreKind {
  const char* name;
  Outcome (*restore)(const char* name, bool swap, PyObject* body);
};

// Decodes `body` into a Payload with Read (twice when it holds arrays:
// measuring, then building) and makes the object with Make.
template <typename Payload, bool (*Read)(Decoder&, const Where&, PyObject*, Payload&),
          PyRef (*Make)(Payload&&), bool HasArrays>
Outcome restore_as(const char* name, bool swap, PyObject* body) {
  // The root place in every error text about the body.
  const Where at{nullptr, "body"};
  // Only classes with arrays get the measuring pass. Its scratch payload is dropped, and the build
  // pass starts a new Decoder whose cell total begins at zero.
  if constexpr (HasArrays) {
    Decoder measure(name, false, swap);
    Payload scratch;
    if (!Read(measure, at, body, scratch)) return measure.take_error();
  }
  Decoder build(name, true, swap);
  Payload payload;
  if (!Read(build, at, body, payload)) return build.take_error();
  return Make(std::move(payload));
}

PyRef make_nexrad_volume_attrs(NexradVolumeAttrs&& r) { return new_nexrad_volume_attrs(r); }
PyRef make_nexrad_sweep_attrs(NexradSweepAttrs&& r) { return new_nexrad_sweep_attrs(r); }
PyRef make_sigmet_volume_attrs(SigmetVolumeAttrs&& r) { return new_sigmet_volume_attrs(r); }
PyRef make_sigmet_sweep_attrs(SigmetSweepAttrs&& r) { return new_sigmet_sweep_attrs(r); }
PyRef make_volume_metadata(VolumeMetadata&& m) { return wrap_volume_metadata(std::move(m)); }

// The classes restore can build, matched by the frame's class name. The last flag says whether a
// class carries arrays and so needs the measuring pass; a name not listed fails restore.
constexpr RestoreKind kKinds[] = {
    {"VolumeData", restore_as<VolumePayload, read_volume, new_volume_data, true>},
    {"VolumeMetadata",
     restore_as<VolumeMetadata, read_record<VolumeMetadata>, make_volume_metadata, false>},
    {"SweepData", restore_as<SweepPayload, read_sweep_payload, new_sweep_data, true>},
    {"MomentData", restore_as<MomentPayload, read_moment_payload, new_moment_data, true>},
    {"NexradVolumeAttrs",
     restore_as<NexradVolumeAttrs, read_record<NexradVolumeAttrs>, make_nexrad_volume_attrs, false>},
    {"NexradSweepAttrs",
     restore_as<NexradSweepAttrs, read_record<NexradSweepAttrs>, make_nexrad_sweep_attrs, false>},
    {"SigmetVolumeAttrs",
     restore_as<SigmetVolumeAttrs, read_record<SigmetVolumeAttrs>, make_sigmet_volume_attrs, false>},
    {"SigmetSweepAttrs",
     restore_as<SigmetSweepAttrs, read_record<SigmetSweepAttrs>, make_sigmet_sweep_attrs, false>},
};

PendingError frame_error(ExcClass cls, std::string_view problem) {
  return PendingError{cls, fmt::format("_restore: {}", problem)};
}

// The frame is checked in order: a tuple, four items, the version, the types of class name and
// byte order, the byte order's value, then the class. Only after that is the body read.
Outcome restore(PyObject* state) {
  if (!PyTuple_Check(state))
    return frame_error(ExcClass::TypeError,
                       fmt::format("the state must be a tuple, not {}", Py_TYPE(state)->tp_name));
  if (PyTuple_GET_SIZE(state) != 4)
    return frame_error(ExcClass::ValueError,
                       fmt::format("the state must hold 4 items (version, class name, byte order, "
                                   "body), not {}",
                                   PyTuple_GET_SIZE(state)));
  PyObject* version = PyTuple_GET_ITEM(state, 0);
  // A bool is an int in Python, so True is rejected as a version explicitly.
  if (!PyLong_Check(version) || PyBool_Check(version))
    return frame_error(ExcClass::TypeError, fmt::format("the state's version must be an int, not {}",
                                                        Py_TYPE(version)->tp_name));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(version, &overflow);
  // An int too large for long long also counts as a wrong version, and is reported as "out of
  // range" instead of its value.
  if (overflow != 0 || v != kStateVersion)
    return frame_error(ExcClass::ValueError,
                       fmt::format("the state is of a version this module does not read ({}; it "
                                   "reads version {}): made by another release of _vardle",
                                   overflow != 0 ? std::string("out of range") : std::to_string(v),
                                   kStateVersion));
  PyObject* name = PyTuple_GET_ITEM(state, 1);
  PyObject* order = PyTuple_GET_ITEM(state, 2);
  if (!PyUnicode_Check(name))
    return frame_error(ExcClass::TypeError, fmt::format("the state's class name must be a str, not {}",
                                                        Py_TYPE(name)->tp_name));
  if (!PyUnicode_Check(order))
    return frame_error(ExcClass::TypeError, fmt::format("the state's byte order must be a str, not {}",
                                                        Py_TYPE(order)->tp_name));
  const bool little = PyUnicode_CompareWithASCIIString(order, "little") == 0;
  if (!little && PyUnicode_CompareWithASCIIString(order, "big") != 0)
    return frame_error(ExcClass::ValueError, "the state's byte order must be 'little' or 'big'");
  // swap is true when the state's byte order differs from this machine's: a "big" state read on a
  // little-endian machine has its array cells reversed.
  const bool swap = (little ? "little" : "big") != kNativeOrder;
  for (const RestoreKind& kind : kKinds)
    if (PyUnicode_CompareWithASCIIString(name, kind.name) == 0)
      return kind.restore(kind.name, swap, PyTuple_GET_ITEM(state, 3));
  return frame_error(ExcClass::ValueError, "the state names no class of this module");
}

constexpr FunctionSpec kRestore{
    "_restore", params("state"),
    "Rebuild a result object from the state its __reduce_ex__ gave: what pickle calls to "
    "load\none. Not part of the public interface; unpickling untrusted data is unsafe, as "
    "for every\npickle."};

VARDLE_MODULE_FUNCTION(restore) {
  return guarded([&]() -> Outcome {
    Args<kRestore> argv;
    if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
    // sole() is the one parsed argument, the state.
    return restore(argv.sole());
  });
}

// _restore is one of the private functions, which the module sets as an attribute without adding
// it to __all__.
PyMethodDef kPrivateFunctions[] = {method_def<kRestore, fn_restore>()};

}  // namespace

std::span<PyMethodDef> private_functions() { return kPrivateFunctions; }

// Each call imports _vardle (a lookup in sys.modules once it is loaded) and fetches _restore; if
// either step fails, its error stays set and null is returned.
PyRef restorer_function() {
  PyRef module = PyRef::steal(PyImport_ImportModule("_vardle"));
  if (!module) return module;
  return PyRef::steal(PyObject_GetAttrString(module.get(), "_restore"));
}

// Each class's state is its body inside the common frame, named after the class so that restore
// can pick the decoder.
PyRef encode_state(const VolumePayload& p, const PickleTarget& t) {
  return frame("VolumeData", volume_body(Writer(t), p));
}
PyRef encode_state(const VolumeMetadata& p, const PickleTarget& t) {
  return frame("VolumeMetadata", record_body(Writer(t), p));
}
PyRef encode_state(const SweepPayload& p, const PickleTarget& t) {
  return frame("SweepData", sweep_body(Writer(t), p));
}
PyRef encode_state(const MomentPayload& p, const PickleTarget& t) {
  return frame("MomentData", moment_body(Writer(t), p));
}
PyRef encode_state(const NexradVolumeAttrs& p, const PickleTarget& t) {
  return frame("NexradVolumeAttrs", record_body(Writer(t), p));
}
PyRef encode_state(const NexradSweepAttrs& p, const PickleTarget& t) {
  return frame("NexradSweepAttrs", record_body(Writer(t), p));
}
PyRef encode_state(const SigmetVolumeAttrs& p, const PickleTarget& t) {
  return frame("SigmetVolumeAttrs", record_body(Writer(t), p));
}
PyRef encode_state(const SigmetSweepAttrs& p, const PickleTarget& t) {
  return frame("SigmetSweepAttrs", record_body(Writer(t), p));
}

// Only the data are copied. The copy starts with no exports and nothing kept, since live views
// count against the original; a taken sweep stays taken in the copy.
VolumePayload copy_payload(const VolumePayload& p) {
  VolumePayload c;
  c.metadata = p.metadata;
  c.sweeps = p.sweeps;
  return c;
}

// The same as above: names, moments and the sweep record are copied, while exports and
// kept_for_exports keep their defaults.
SweepPayload copy_payload(const SweepPayload& p) {
  SweepPayload c;
  c.sweep = p.sweep;
  c.moment_names = p.moment_names;
  c.moments = p.moments;
  return c;
}

// Copied field by field, leaving exports and kept_for_exports at their defaults; a taken data grid
// stays nullopt in the copy.
MomentPayload copy_payload(const MomentPayload& p) {
  MomentPayload c;
  c.name = p.name;
  c.units = p.units;
  c.standard_name = p.standard_name;
  c.long_name = p.long_name;
  c.declared_scale = p.declared_scale;
  c.rows = p.rows;
  c.cols = p.cols;
  c.data = p.data;
  c.raw_codes = p.raw_codes;
  c.raw_codes_u16 = p.raw_codes_u16;
  return c;
}

}  // namespace vardle::py
