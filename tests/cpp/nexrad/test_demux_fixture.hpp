// Small synthetic Level II inputs for the demultiplexer and encoding-report
// tests: MSG_31 radials with chosen moment blocks, fixed 2432-byte frames,
// bzip2-compressed LDM records and Archive II volume headers.
#pragma once

#include <bzlib.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardle::testing::l2 {

using Bytes = std::vector<uint8_t>;

inline void put_u8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put_u32(Bytes& b, uint32_t v) {
  put_u16(b, static_cast<uint16_t>(v >> 16));
  put_u16(b, static_cast<uint16_t>(v));
}
inline void put_f32(Bytes& b, float v) { put_u32(b, std::bit_cast<uint32_t>(v)); }
inline void set_u16(Bytes& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void set_u32(Bytes& b, std::size_t at, uint32_t v) {
  set_u16(b, at, static_cast<uint16_t>(v >> 16));
  set_u16(b, at + 2, static_cast<uint16_t>(v));
}

// One generic moment block. `words` are the gate words (8-bit words must be
// below 256); gate_count defaults to words.size().
struct Block {
  std::string name;  // "REF", "VEL", "SW ", "ZDR", "PHI", "RHO", "CFP"
  uint8_t word_size = 8;
  float scale = 2.0f;
  float offset = 66.0f;
  std::vector<uint16_t> words;
  uint16_t first_gate_m = 2125;
  uint16_t gate_interval_m = 250;
};

struct Radial31 {
  float azimuth = 0;
  float elevation = 0.5f;
  uint16_t azimuth_number = 1;
  uint8_t elevation_number = 1;
  uint32_t collection_time_ms = 54025232;
  uint16_t modified_julian_date = 16954;
  uint8_t radial_status = 1;
  std::vector<Block> blocks;
};

// 12 zero bytes, then the 16-byte message header.
inline Bytes message_prefix(uint8_t type, uint16_t message_size, uint16_t num_segments = 1,
                            uint16_t segment_number = 1) {
  Bytes b(12, 0);
  put_u16(b, message_size);
  put_u8(b, 0);     // channel
  put_u8(b, type);  // message type
  put_u16(b, 1);    // sequence number
  put_u16(b, 16954);
  put_u32(b, 54025232);
  put_u16(b, num_segments);
  put_u16(b, segment_number);
  return b;
}

// A MSG_31 message: data header with nine block pointers (the first block at
// body offset 68), then the moment blocks one after another.
inline Bytes msg31(const Radial31& r) {
  Bytes body;
  body.insert(body.end(), {'K', 'T', 'S', 'T'});
  put_u32(body, r.collection_time_ms);
  put_u16(body, r.modified_julian_date);
  put_u16(body, r.azimuth_number);
  put_f32(body, r.azimuth);
  put_u8(body, 0);  // compression indicator
  put_u8(body, 0);
  put_u16(body, 0);  // radial length
  put_u8(body, 1);   // azimuth resolution
  put_u8(body, r.radial_status);
  put_u8(body, r.elevation_number);
  put_u8(body, 0);  // cut sector
  put_f32(body, r.elevation);
  put_u8(body, 0);
  put_u8(body, 0);
  if (r.blocks.size() > 9) throw std::invalid_argument("at most nine blocks");
  put_u16(body, static_cast<uint16_t>(r.blocks.size()));
  const std::size_t pointers_at = body.size();
  body.resize(body.size() + 9 * 4, 0);
  if (r.blocks.empty()) body.resize(body.size() + 4, 0);  // the tenth pointer is read then
  for (std::size_t i = 0; i < r.blocks.size(); ++i) {
    const Block& blk = r.blocks[i];
    set_u32(body, pointers_at + 4 * i, static_cast<uint32_t>(body.size()));
    put_u8(body, 'D');
    for (int c = 0; c < 3; ++c) put_u8(body, static_cast<uint8_t>(blk.name.at(c)));
    put_u32(body, 0);  // reserved
    put_u16(body, static_cast<uint16_t>(blk.words.size()));
    put_u16(body, blk.first_gate_m);
    put_u16(body, blk.gate_interval_m);
    put_u16(body, 0);  // tover
    put_u16(body, 0);  // snr threshold
    put_u8(body, 0);   // control flags
    put_u8(body, blk.word_size);
    put_f32(body, blk.scale);
    put_f32(body, blk.offset);
    for (uint16_t w : blk.words) {
      if (blk.word_size == 16)
        put_u16(body, w);
      else
        put_u8(body, static_cast<uint8_t>(w));
    }
  }
  if (body.size() % 2) body.push_back(0);
  Bytes m = message_prefix(31, static_cast<uint16_t>((16 + body.size()) / 2));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A fixed 2432-byte frame of the given type with an all-zero body (a MSG_1
// without moments, a MSG_2 of zero halfwords, or an uninterpreted type).
inline Bytes frame(uint8_t type) {
  Bytes m = message_prefix(type, 1208);
  m.resize(2432, 0);
  return m;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The message stream of MSG_31 radials, one after another.
inline Bytes stream_of(const std::vector<Radial31>& radials) {
  Bytes out;
  for (const Radial31& r : radials) {
    Bytes m = msg31(r);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

inline Bytes bzip2(const Bytes& in) {
  unsigned int cap = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  Bytes out(cap);
  Bytes src = in;  // libbz2 takes a non-const source
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap,
                                          reinterpret_cast<char*>(src.data()),
                                          static_cast<unsigned int>(src.size()), 9, 0, 30);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed");
  out.resize(cap);
  return out;
}

// Control word (the negative sign LDM writers use) and the bzip2 payload.
inline Bytes ldm_record(const Bytes& stream) {
  Bytes payload = bzip2(stream);
  Bytes out;
  put_u32(out, static_cast<uint32_t>(-static_cast<int32_t>(payload.size())));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes volume_header() {
  Bytes h = {'A', 'R', '2', 'V', '0', '0', '0', '6', '.', '0', '0', '1'};
  h.resize(24, 0);
  return h;
}

// A REF block of 8-bit words.
inline Block ref8(std::vector<uint16_t> words, float scale = 2.0f, float offset = 66.0f) {
  return Block{"REF", 8, scale, offset, std::move(words)};
}

}  // namespace vardle::testing::l2
