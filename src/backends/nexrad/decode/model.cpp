/*
 * Builds the decoder's error values through named factories, renders each as text and turns it
 * into the general Error type. It also maps raw moment ids, MSG_31 block names, short or ODIM
 * names and message type bytes to their kinds, looking names up in the kMoments table.
 */
#include "backends/nexrad/decode/model.hpp"

#include <fmt/format.h>

namespace vardle::nexrad {

NexradDecodeError NexradDecodeError::unexpected_eof(std::size_t offset, std::size_t needed,
                                                    std::size_t available) {
  // Offset, needed and available are kept for the message; the text stays empty.
  return {NexradDecodeErrorKind::UnexpectedEof, offset, needed, available, {}};
}

NexradDecodeError NexradDecodeError::decompression_failed(std::size_t record_offset,
                                                          std::string cause) {
  // needed and available stay 0; only the record offset and cause text matter for this kind.
  return {NexradDecodeErrorKind::DecompressionFailed, record_offset, 0, 0, std::move(cause)};
}

NexradDecodeError NexradDecodeError::malformed_header(std::size_t offset, std::string message) {
  return {NexradDecodeErrorKind::MalformedHeader, offset, 0, 0, std::move(message)};
}

NexradDecodeError NexradDecodeError::missing_vcp() {
  return {NexradDecodeErrorKind::MissingVcp, 0, 0, 0, {}};
}

NexradDecodeError NexradDecodeError::unsupported_record_format() {
  return {NexradDecodeErrorKind::UnsupportedRecordFormat, 0, 0, 0, {}};
}

std::string NexradDecodeError::display() const {
  switch (kind_) {
    case NexradDecodeErrorKind::UnexpectedEof:
      return fmt::format("unexpected EOF at offset {}: needed {} bytes, {} available", offset_,
                         needed_, available_);
    case NexradDecodeErrorKind::DecompressionFailed:
      return fmt::format("bzip2 decompression failed at record offset {}: {}", offset_, text_);
    case NexradDecodeErrorKind::MalformedHeader:
      return fmt::format("malformed header at offset {}: {}", offset_, text_);
    case NexradDecodeErrorKind::MissingVcp:
      return "MSG_5 (Volume Coverage Pattern) missing from file";
    case NexradDecodeErrorKind::UnsupportedRecordFormat:
      return "unsupported NEXRAD record format (LDM expected; CTM not yet supported)";
  }
  // Reached only when kind_ holds a value outside the listed kinds; the result is an empty text.
  return {};
}

Error NexradDecodeError::to_error() const {
  Error error = Error::decode(display());
  // The out-of-memory mark is carried over so callers can tell allocation failures from bad input.
  return out_of_memory_ ? std::move(error).mark_out_of_memory() : std::move(error);
}

std::optional<MomentKind> moment_kind_from_id(unsigned id) noexcept {
  // The cast is valid because kMoments rows stand in kind-id order, so ids 0..6 are exactly the
  // kinds.
  if (id >= kMomentKindCount) return std::nullopt;
  return static_cast<MomentKind>(id);
}

std::optional<MomentKind> moment_kind_from_block_name(std::string_view name3) noexcept {
  // Compares all three bytes, padding included: "SW " gives SpectrumWidth, while "SW" matches
  // nothing.
  for (const MomentInfo& m : kMoments)
    if (name3 == m.block_name) return m.kind;
  return std::nullopt;
}

std::optional<MomentKind> moment_kind_from_name(std::string_view name) noexcept {
  // An exact match on either name: "DBZH" and "REF" both give Reflectivity.
  for (const MomentInfo& m : kMoments)
    if (name == m.short_name || name == m.odim_name) return m.kind;
  return std::nullopt;
}

MessageKind message_kind_from_type(uint8_t message_type) noexcept {
  switch (message_type) {
    case 1: return MessageKind::Msg1;
    case 2: return MessageKind::Msg2;
    case 5: return MessageKind::Msg5;
    case 15: return MessageKind::Msg15;
    case 18: return MessageKind::Msg18;
    case 31: return MessageKind::Msg31;
    // Any other type byte, for example 3, maps to Other.
    default: return MessageKind::Other;
  }
}

}  // namespace vardle::nexrad
