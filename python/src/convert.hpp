// Converting Python arguments to C++ values.
//
// Each arg_* helper takes the (borrowed) argument and the parameter's name,
// the form that required_arg and optional_arg (args.hpp) call. On failure it
// returns nullopt with the Python exception raised, and that exception
// carries the note "while processing '<param>'":
//
//   auto path = required_arg<"path">(argv, arg_path);      // str only, UTF-8
//   if (!path) return Outcome::raised();
//   auto data = required_arg<"data">(argv, arg_bytes);     // bytes/bytearray/int sequence, copied
//   auto chunks = required_arg<"chunks">(argv, arg_chunks);    // sequence of byte buffers
//   auto record = required_arg<"record">(argv, arg_bytes_in_place);  // bytes read in place
//
// Integers go through the index protocol; a value outside the target range
// raises OverflowError "out of range integral type conversion attempted".
// `arg_bool` (Python bool or NumPy bool scalar) lives in ndarray.hpp because
// it needs NumPy.
#pragma once

#include "compat.hpp"
#include "pyref.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace vardle::py {

// Adds "while processing '<param>'" to the exception that is currently raised.
void note_parameter(const char* param);

// Raises TypeError "'<type>' object is not an instance of '<expected>'"
// ("'None' is not an instance of '<expected>'" for None).
void raise_not_instance(PyObject* obj, const char* expected);

// A str (or subclass) as UTF-8 text.
std::optional<std::string> arg_str(PyObject* obj, const char* param);
// A file path: a str only (no bytes, no os.PathLike).
inline std::optional<std::string> arg_path(PyObject* obj, const char* param) {
  return arg_str(obj, param);
}

// bytes or bytearray (or subclasses) copied; a str refused; any other
// sequence collected item by item as integers 0 to 255.
std::optional<Bytes> arg_bytes(PyObject* obj, const char* param);

// A sequence (not a str, not an iterator or mapping) of byte buffers, each
// converted like arg_bytes, in the given order.
std::optional<std::vector<Bytes>> arg_chunks(PyObject* obj, const char* param);

// bytes read where it lies (the reference keeps it alive and bytes never
// change); bytearray copied into a private buffer first. Nothing else.
class ByteInput {
 public:
  static ByteInput of_bytes(PyRef keep) { return ByteInput(std::move(keep), {}); }
  static ByteInput of_copy(Bytes owned) { return ByteInput(PyRef(), std::move(owned)); }
  std::span<const uint8_t> view() const noexcept;

 private:
  ByteInput(PyRef keep, Bytes owned) : keep_(std::move(keep)), owned_(std::move(owned)) {}
  PyRef keep_;
  Bytes owned_;
};
std::optional<ByteInput> arg_bytes_in_place(PyObject* obj, const char* param);

std::optional<std::size_t> arg_usize(PyObject* obj, const char* param);
std::optional<uint16_t> arg_u16(PyObject* obj, const char* param);
std::optional<int32_t> arg_i32(PyObject* obj, const char* param);
std::optional<uint64_t> arg_u64(PyObject* obj, const char* param);
// Anything Python's float() protocol accepts, as f64.
std::optional<double> arg_f64(PyObject* obj, const char* param);

}  // namespace vardle::py
