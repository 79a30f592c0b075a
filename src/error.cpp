/*
 * Each named factory builds one Error kind and fills the detail text, the number (byte offset or
 * sweep index) and the code (errno or netCDF status) that the header's accessors read back.
 * message() then renders the display text by putting a per-kind prefix before the detail, and only
 * the malformed-record text places the offset inside it.
 */
#include "error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vardle {

Error Error::io_errno(int os_errno) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static one, not buf).
  const char* text = strerror_r(os_errno, buf, sizeof buf);
  // For errno 2 this gives the detail "<text> (os error 2)", number 0 and code 2, so code() keeps
  // the raw errno apart from the text.
  return Error(ErrorKind::Io, fmt::format("{} (os error {})", text, os_errno), 0, os_errno);
}
Error Error::io_message(std::string message) { return Error(ErrorKind::Io, std::move(message)); }
Error Error::netcdf(int status, std::string text) {
  return Error(ErrorKind::Netcdf, std::move(text), 0, status);
}
Error Error::invalid_format(std::string m) { return Error(ErrorKind::InvalidFormat, std::move(m)); }
Error Error::missing_attribute(std::string n) { return Error(ErrorKind::MissingAttribute, std::move(n)); }
Error Error::missing_variable(std::string n) { return Error(ErrorKind::MissingVariable, std::move(n)); }
Error Error::invalid_sweep_index(std::size_t index) {
  // The index is stored twice, as decimal text for message() and as number() for callers: index 7
  // gives detail "7" and number 7.
  return Error(ErrorKind::InvalidSweepIndex, std::to_string(index), index);
}
Error Error::data_conversion(std::string m) { return Error(ErrorKind::DataConversion, std::move(m)); }
// The offset goes into number, which message() prints before the text: offset 6144 with "bad ray"
// reads "Malformed record at offset 6144: bad ray".
Error Error::malformed_record(std::size_t offset, std::string m) {
  return Error(ErrorKind::MalformedRecord, std::move(m), offset);
}
Error Error::decode(std::string m) { return Error(ErrorKind::Decode, std::move(m)); }
Error Error::moment_encoding(std::string m) { return Error(ErrorKind::MomentEncoding, std::move(m)); }
Error Error::unsupported(std::string m) { return Error(ErrorKind::Unsupported, std::move(m)); }
Error Error::dealias(std::string m) { return Error(ErrorKind::Dealias, std::move(m)); }

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::Io: return "I/O error: " + detail_;
    case ErrorKind::Netcdf: return "NetCDF error: " + detail_;
    case ErrorKind::InvalidFormat: return "Invalid file format: " + detail_;
    case ErrorKind::MissingAttribute: return "Missing required attribute: " + detail_;
    case ErrorKind::MissingVariable: return "Missing required variable: " + detail_;
    case ErrorKind::InvalidSweepIndex: return "Invalid sweep index: " + detail_;
    case ErrorKind::DataConversion: return "Data conversion error: " + detail_;
    case ErrorKind::MalformedRecord:
      return fmt::format("Malformed record at offset {}: {}", number_, detail_);
    case ErrorKind::Decode: return "Decode error: " + detail_;
    case ErrorKind::MomentEncoding: return "Moment encoding error: " + detail_;
    case ErrorKind::Unsupported: return "Unsupported feature: " + detail_;
    case ErrorKind::Dealias: return "Dealiasing error: " + detail_;
  }
  // Every listed kind returns inside the switch, so only a value outside the enum reaches here,
  // and it gets the bare detail.
  return detail_;
}

}  // namespace vardle
