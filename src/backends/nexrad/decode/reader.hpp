// The Level II message reader: a bounds-checked big-endian cursor, the body
// parsers of MSG_1, MSG_2, MSG_5 and MSG_31, and `read_messages`, which frames
// one message stream (a decompressed LDM record, or the body of an
// uncompressed Archive II file after its 24-byte volume header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/nexrad/decode/model.hpp"

namespace vardle::nexrad {

// Read position over a byte buffer: the shared big-endian cursor with the
// decoder's error. Every read names its byte count n and fails with
// UnexpectedEof {position, n, bytes left (0 past the end)} without moving
// when the bytes are not there.
class ByteCursor {
 public:
  explicit ByteCursor(ByteView buffer, std::size_t position = 0) noexcept : cur_(buffer, position) {}

  std::size_t position() const noexcept { return cur_.position(); }
  std::size_t length() const noexcept { return cur_.length(); }
  ByteView buffer() const noexcept { return cur_.buffer(); }
  // Bytes from the position to the end (0 when the position lies beyond it).
  std::size_t remaining() const noexcept { return cur_.remaining(); }

  DecodeResult<uint8_t> read_u8() noexcept { return read<uint8_t>(); }
  DecodeResult<uint16_t> read_u16() noexcept { return read<uint16_t>(); }
  DecodeResult<int16_t> read_i16() noexcept { return read<int16_t>(); }
  DecodeResult<uint32_t> read_u32() noexcept { return read<uint32_t>(); }
  DecodeResult<float> read_f32() noexcept { return read<float>(); }  // IEEE-754 bits of a big-endian u32
  // A view of the next n bytes (no copy).
  DecodeResult<ByteView> read_bytes(std::size_t n) noexcept {
    if (auto v = cur_.read_bytes(n)) return *v;
    return eof_error(n);
  }
  DecodeStatus skip(std::size_t n) noexcept {
    if (cur_.skip(n)) return Unit{};
    return eof_error(n);
  }
  // Moves to an absolute position; it may not lie beyond the end.
  DecodeStatus seek(std::size_t position) noexcept {
    if (cur_.seek(position)) return Unit{};
    const std::size_t pos = cur_.position();
    return eof_error(position > pos ? position - pos : 0);
  }

  // The error a read of n bytes at the current position reports.
  NexradDecodeError eof_error(std::size_t n) const {
    return NexradDecodeError::unexpected_eof(cur_.position(), n, cur_.remaining());
  }

 private:
  template <ByteField T>
  DecodeResult<T> read() noexcept {
    if (auto v = cur_.read<T>()) return *v;
    return eof_error(sizeof(T));
  }

  BigEndianCursor cur_;
};

// Body parsers. Each reads through the cursor it is given and returns the
// first error it meets, never a partial record.
//
// MSG_1: cursor over the 2404-byte body, standing at body offset 100.
DecodeResult<Msg1Radial> parse_msg1(ByteCursor& cursor);
// MSG_31: cursor over the whole stream at the body start; on success the
// cursor stands after the last byte read (pointer table or last block).
DecodeResult<Msg31Radial> parse_msg31(ByteCursor& cursor);
DecodeResult<RdaStatus> parse_rda_status(ByteCursor& cursor);
DecodeResult<VolumeCoveragePattern> parse_vcp(ByteCursor& cursor);
DecodeResult<ElevationCut> parse_elevation_cut(ByteCursor& cursor);

// The ordered messages of one stream. The result keeps views into `stream`
// (raw bodies, MSG_31 moment data), so the stream must outlive it.
DecodeResult<std::vector<Message>> read_messages(ByteView stream);

}  // namespace vardle::nexrad
