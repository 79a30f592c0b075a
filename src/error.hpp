// The one failure type that crosses every subsystem boundary, and the
// value-or-error result that every fallible operation returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vardle {

enum class ErrorKind : uint8_t {
  Io,
  Netcdf,
  InvalidFormat,
  MissingAttribute,
  MissingVariable,
  InvalidSweepIndex,
  DataConversion,
  MalformedRecord,
  Decode,
  MomentEncoding,
  Unsupported,
  Dealias,
};

class [[nodiscard]] Error {
 public:
  // Operating-system error with an errno: "<strerror> (os error <n>)".
  static Error io_errno(int os_errno);
  // I/O failure without an OS error number (early end of file, NUL in a path).
  static Error io_message(std::string message);
  // netCDF status code and its library text (nc_strerror).
  static Error netcdf(int status, std::string text);
  static Error invalid_format(std::string message);
  static Error missing_attribute(std::string name);
  static Error missing_variable(std::string name);
  static Error invalid_sweep_index(std::size_t index);
  static Error data_conversion(std::string message);
  static Error malformed_record(std::size_t offset, std::string message);
  static Error decode(std::string message);
  static Error moment_encoding(std::string message);
  static Error unsupported(std::string message);
  static Error dealias(std::string message);

  ErrorKind kind() const noexcept { return kind_; }
  // The payload text without the variant's prefix (for MalformedRecord the
  // message part only; for InvalidSweepIndex the index in decimal).
  const std::string& detail() const noexcept { return detail_; }
  // Byte offset of a MalformedRecord, the index of an InvalidSweepIndex.
  std::size_t number() const noexcept { return number_; }
  // OS error number of an Io error (0 when there is none), netCDF status.
  int code() const noexcept { return code_; }
  // The display text: the variant's template with its payload.
  std::string message() const;

  // The same error, marked as caused by an allocation failure (new, malloc
  // or a library's own allocator). The variant and text stay as the raising
  // layer made them; the mark lets the Python layer raise MemoryError for
  // any of them without reading the text.
  Error mark_out_of_memory() && noexcept {
    out_of_memory_ = true;
    return std::move(*this);
  }
  bool is_out_of_memory() const noexcept { return out_of_memory_; }

 private:
  Error(ErrorKind kind, std::string detail, std::size_t number = 0, int code = 0)
      : kind_(kind), detail_(std::move(detail)), number_(number), code_(code) {}

  ErrorKind kind_;
  std::string detail_;
  std::size_t number_;
  int code_;
  bool out_of_memory_ = false;
};

// Value or error (an Error unless a layer has its own error type). Kept
// deliberately small: construction from either side, inspection, and moving
// the value or the error out.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace vardle

#define VARDLE_CONCAT_INNER(a, b) a##b
#define VARDLE_CONCAT(a, b) VARDLE_CONCAT_INNER(a, b)

// VARDLE_TRY(auto x, expr): evaluates expr (a Result), returns its error from
// the enclosing function, or binds the moved-out value to the declaration.
#define VARDLE_TRY(decl, expr)                                  \
  auto VARDLE_CONCAT(vardle_try_, __LINE__) = (expr);           \
  if (!VARDLE_CONCAT(vardle_try_, __LINE__).ok())               \
    return std::move(VARDLE_CONCAT(vardle_try_, __LINE__)).error(); \
  decl = std::move(VARDLE_CONCAT(vardle_try_, __LINE__)).value()

// VARDLE_CHECK(expr): for a Status or a Result whose value is not needed.
#define VARDLE_CHECK(expr)                                      \
  do {                                                          \
    auto vardle_check_ = (expr);                                \
    if (!vardle_check_.ok()) return std::move(vardle_check_).error(); \
  } while (0)
