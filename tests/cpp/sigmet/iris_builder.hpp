// Small synthetic IRIS RAW files for the tests: header fields at their
// offsets, sweeps laid into 6144-byte records with a block header at the
// start of every record, and helpers that encode rays in the run-length code.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace vardle::testing::iris {

using Bytes = vardle::Bytes;

constexpr std::size_t kRecord = 6144;

inline void put16(Bytes& b, std::size_t off, uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2, 0);
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(Bytes& b, std::size_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v));
  put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}
inline void put_text(Bytes& b, std::size_t off, const std::string& s) {
  if (b.size() < off + s.size()) b.resize(off + s.size(), 0);
  std::memcpy(b.data() + off, s.data(), s.size());
}

struct Ymds {
  int32_t seconds = 0;
  uint16_t millis = 0;
  int16_t year = 0, month = 0, day = 0;
};
inline void put_ymds(Bytes& b, std::size_t off, const Ymds& t) {
  put32(b, off, static_cast<uint32_t>(t.seconds));
  put16(b, off + 4, t.millis);
  put16(b, off + 6, static_cast<uint16_t>(t.year));
  put16(b, off + 8, static_cast<uint16_t>(t.month));
  put16(b, off + 10, static_cast<uint16_t>(t.day));
}

// Degrees as a 16-bit binary angle.
inline uint16_t bin16(double deg) {
  return static_cast<uint16_t>(static_cast<long>(std::lround(deg * 65536.0 / 360.0)) & 0xFFFF);
}

struct DataHeader {
  uint16_t type = 2;  // low 8 bits are the data type code
  int16_t bits = 8;
  int16_t rays_expected = 1;
  int16_t rays_in_360 = 360;
  uint16_t fixed_angle = 0;  // binary angle
  Ymds start{43200, 0, 2020, 6, 15};
};

struct Sweep {
  int16_t sweep_number = 1;  // in every block header of the sweep
  std::vector<DataHeader> headers;
  std::vector<uint16_t> words;  // the word stream after the headers
};

struct RayHeader {
  uint16_t az0 = 0, el0 = 0, az1 = 0, el1 = 0, bins = 0, time = 0;
};

// A ray stored as one literal run of its header and data words.
inline std::vector<uint16_t> ray(const RayHeader& h, const std::vector<uint16_t>& data) {
  std::vector<uint16_t> w;
  w.push_back(static_cast<uint16_t>(0x8000u | (6 + data.size())));
  for (uint16_t x : {h.az0, h.el0, h.az1, h.el1, h.bins, h.time}) w.push_back(x);
  w.insert(w.end(), data.begin(), data.end());
  w.push_back(1);
  return w;
}
inline std::vector<uint16_t> empty_ray() { return {1}; }

// Bytes packed two to a word, the low byte first.
inline std::vector<uint16_t> pack_bytes(const std::vector<uint8_t>& v) {
  std::vector<uint16_t> w((v.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < v.size(); ++i) w[i / 2] |= static_cast<uint16_t>(v[i] << (8 * (i % 2)));
  return w;
}

inline void append(std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
}

struct File {
  bool product_header = true;  // record 0 a PRODUCT_HDR, ingest header in record 1
  Ymds volume_start{3723, 250, 2020, 6, 15};
  std::string iris_version = "8.12";
  std::string site_name = "TESTSITE";
  std::string task_name = "TASKNAME";
  int32_t latitude = 0x20000000;    // 45 degrees
  int32_t longitude = -0x40000000;  // -90 degrees
  int16_t ground_height = 100;
  int16_t radar_height = 20;
  int32_t altitude_cm = 12345;
  std::vector<uint32_t> mask;  // 4 words; empty: the union of the header types
  int32_t prf = 1000;
  int32_t first_bin_cm = 100000;
  int32_t last_bin_cm = 500000;
  uint16_t gates = 4;
  int32_t bin_step_cm = 25000;
  uint16_t scan_mode = 4;
  std::optional<int16_t> sweep_count;  // default: the number of sweeps below
  int32_t wavelength = 531;  // hundredths of cm
  std::vector<Sweep> sweeps;

  std::size_t ingest_offset() const { return product_header ? kRecord : 0; }

  Bytes build() const {
    Bytes b;
    const std::size_t h = ingest_offset();
    b.assign(h + kRecord, 0);
    if (product_header) put16(b, 0, 27);
    put16(b, h, 23);
    const std::size_t ic = h + 12, tc = h + 492;
    put_ymds(b, ic + 88, volume_start);
    put_text(b, ic + 124, iris_version.substr(0, 8));
    put_text(b, ic + 150, site_name.substr(0, 16));
    put32(b, ic + 168, static_cast<uint32_t>(latitude));
    put32(b, ic + 172, static_cast<uint32_t>(longitude));
    put16(b, ic + 176, static_cast<uint16_t>(ground_height));
    put16(b, ic + 178, static_cast<uint16_t>(radar_height));
    put32(b, ic + 188, static_cast<uint32_t>(altitude_cm));
    std::vector<uint32_t> m = mask;
    if (m.empty()) {
      m.assign(4, 0);
      for (const auto& s : sweeps)
        for (const auto& d : s.headers) m[(d.type & 0x7F) / 32] |= 1u << ((d.type & 0x7F) % 32);
    }
    put32(b, tc + 136, m[0]);
    put32(b, tc + 140, 0xFFFFFFFFu);  // extended header type: not part of the mask
    put32(b, tc + 144, m[1]);
    put32(b, tc + 148, m[2]);
    put32(b, tc + 152, m[3]);
    put32(b, tc + 268, static_cast<uint32_t>(prf));
    put32(b, tc + 772, static_cast<uint32_t>(first_bin_cm));
    put32(b, tc + 776, static_cast<uint32_t>(last_bin_cm));
    put16(b, tc + 782, gates);
    put32(b, tc + 788, static_cast<uint32_t>(bin_step_cm));
    put16(b, tc + 932, scan_mode);
    put16(b, tc + 938, static_cast<uint16_t>(sweep_count ? *sweep_count : static_cast<int16_t>(sweeps.size())));
    put32(b, tc + 1252, static_cast<uint32_t>(wavelength));
    put_text(b, tc + 1576, task_name.substr(0, 12));

    int16_t record_number = 0;
    for (const auto& s : sweeps) {
      // Each sweep starts on a record boundary.
      b.resize((b.size() + kRecord - 1) / kRecord * kRecord, 0);
      auto block_header = [&](std::size_t at) {
        b.resize(at + 12, 0);
        put16(b, at, static_cast<uint16_t>(record_number++));
        put16(b, at + 2, static_cast<uint16_t>(s.sweep_number));
      };
      block_header(b.size());
      for (const auto& d : s.headers) {
        const std::size_t at = b.size();
        b.resize(at + 76, 0);
        put_ymds(b, at + 12, d.start);
        put16(b, at + 26, static_cast<uint16_t>(d.rays_in_360));
        put16(b, at + 30, static_cast<uint16_t>(d.rays_expected));
        put16(b, at + 34, d.fixed_angle);
        put16(b, at + 36, static_cast<uint16_t>(d.bits));
        put16(b, at + 38, d.type);
      }
      for (uint16_t w : s.words) {
        if (b.size() % kRecord == 0) block_header(b.size());
        put16(b, b.size(), w);
      }
    }
    // Close the last record.
    b.resize((b.size() + kRecord - 1) / kRecord * kRecord, 0);
    return b;
  }
};

}  // namespace vardle::testing::iris
