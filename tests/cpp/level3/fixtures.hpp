// Small synthetic Level III products built byte by byte for the tests.
#pragma once

#include <array>
#include <bzlib.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/file_io.hpp"

namespace vardle::level3_test {

inline void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}
inline void put_u32(Bytes& b, uint32_t v) {
  put_u16(b, static_cast<uint16_t>(v >> 16));
  put_u16(b, static_cast<uint16_t>(v & 0xFFFF));
}
inline void set_u16(Bytes& b, std::size_t off, uint16_t v) {
  b.at(off) = static_cast<uint8_t>(v >> 8);
  b.at(off + 1) = static_cast<uint8_t>(v & 0xFF);
}
inline void set_u32(Bytes& b, std::size_t off, uint32_t v) {
  set_u16(b, off, static_cast<uint16_t>(v >> 16));
  set_u16(b, off + 2, static_cast<uint16_t>(v & 0xFFFF));
}
inline uint32_t f32_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The symbology block header: divider, block id 1, 12 bytes not read.
inline Bytes block_header(uint16_t divider = 0xFFFF, uint16_t block_id = 1) {
  Bytes b;
  put_u16(b, divider);
  put_u16(b, block_id);
  b.resize(16, 0);
  return b;
}

struct RadialSpec {
  uint16_t start = 0;   // tenths of a degree
  uint16_t delta = 10;  // tenths of a degree
  Bytes data = {};      // the radial's data bytes as stored
  // Stored length field; by default the data length (bytes for packet 16,
  // halfwords for AF1F).
  std::optional<uint16_t> length = std::nullopt;
};

// Packet 16 / AF1F symbology block with the given radials.
inline Bytes radial_block(uint16_t packet, uint16_t bins, uint16_t range_scale,
                          const std::vector<RadialSpec>& radials, uint16_t first_bin = 0,
                          std::optional<uint16_t> radial_count = std::nullopt) {
  Bytes b = block_header();
  put_u16(b, packet);
  put_u16(b, first_bin);
  put_u16(b, bins);
  put_u16(b, 0);  // i centre
  put_u16(b, 0);  // j centre
  put_u16(b, range_scale);
  put_u16(b, radial_count.value_or(static_cast<uint16_t>(radials.size())));
  for (const auto& r : radials) {
    const uint16_t len = r.length.value_or(static_cast<uint16_t>(
        packet == 0xAF1F ? (r.data.size() + 1) / 2 : r.data.size()));
    put_u16(b, len);
    put_u16(b, r.start);
    put_u16(b, r.delta);
    b.insert(b.end(), r.data.begin(), r.data.end());
    if (packet == 0xAF1F && r.data.size() % 2) b.push_back(0);
  }
  return b;
}

// Packet 16 with `radials` radials of `bins` codes each; code(i, g) gives the
// code of radial i, gate g; radial i starts at i degrees and is 1 degree wide.
inline Bytes digital_block(uint16_t radials, uint16_t bins,
                           const std::function<uint8_t(std::size_t, std::size_t)>& code,
                           uint16_t range_scale = 1000) {
  std::vector<RadialSpec> rs(radials);
  for (std::size_t i = 0; i < radials; ++i) {
    rs[i].start = static_cast<uint16_t>(10 * i);
    rs[i].data.resize(bins);
    for (std::size_t g = 0; g < bins; ++g) rs[i].data[g] = code(i, g);
  }
  return radial_block(16, bins, range_scale, rs);
}

// XDR writer for generic data packets.
class Xdr {
 public:
  Xdr& u(uint32_t v) { put_u32(b_, v); return *this; }
  Xdr& i(int32_t v) { put_u32(b_, static_cast<uint32_t>(v)); return *this; }
  Xdr& f(float v) { put_u32(b_, f32_bits(v)); return *this; }
  Xdr& s(const std::string& text) {
    u(static_cast<uint32_t>(text.size()));
    b_.insert(b_.end(), text.begin(), text.end());
    while (b_.size() % 4) b_.push_back(0);
    return *this;
  }
  Xdr& raw(const Bytes& more) { b_.insert(b_.end(), more.begin(), more.end()); return *this; }
  const Bytes& bytes() const { return b_; }
  std::size_t size() const { return b_.size(); }

 private:
  Bytes b_;
};

inline void xdr_product_header(Xdr& x) {
  x.s("DPR").s("Digital Precipitation Rate").i(176).i(1).u(1368980203).s("KOUN");
  x.f(35.333f).f(-97.278f).f(389.0f).u(1368980203).u(1368980203).f(0.5f);
  x.i(1).i(2).i(12).i(1).i(0).i(0);
}

struct GenericRadial {
  float azimuth = 0, elevation = 0.5f, width = 1.0f;
  int32_t bins = 0;
  std::vector<int32_t> values;
  std::optional<uint32_t> array_count;  // stored count, default values.size()
};

// One radial component: type 1, description, geometry, no parameters.
inline void xdr_radial_component(Xdr& x, float bin_size, float first_range,
                                 const std::vector<GenericRadial>& radials,
                                 std::optional<int32_t> radial_count = std::nullopt) {
  x.i(1).s("radial component").f(bin_size).f(first_range);
  x.i(0).i(0);  // parameter list: no elements
  x.i(radial_count.value_or(static_cast<int32_t>(radials.size())));
  for (const auto& r : radials) {
    x.f(r.azimuth).f(r.elevation).f(r.width).i(r.bins).s("attrs");
    x.u(r.array_count.value_or(static_cast<uint32_t>(r.values.size())));
    for (int32_t v : r.values) x.i(v);
  }
}

inline std::vector<GenericRadial> generic_radials(int32_t radials, int32_t bins,
                                                  const std::function<int32_t(int, int)>& value) {
  std::vector<GenericRadial> rs(radials);
  for (int k = 0; k < radials; ++k) {
    rs[k].azimuth = static_cast<float>(k);
    rs[k].bins = bins;
    for (int g = 0; g < bins; ++g) rs[k].values.push_back(value(k, g));
  }
  return rs;
}

// XDR data of a well-formed generic packet: header, no parameters, one
// radial component.
inline Xdr generic_xdr(float bin_size, float first_range, const std::vector<GenericRadial>& radials) {
  Xdr x;
  xdr_product_header(x);
  x.i(0).i(0);  // parameters
  x.i(1).i(0);  // components: one
  xdr_radial_component(x, bin_size, first_range, radials);
  return x;
}

// Packet 28 around XDR data; declared_count defaults to the data length.
inline Bytes generic_block(const Bytes& xdr, std::optional<int32_t> declared_count = std::nullopt) {
  Bytes b = block_header();
  put_u16(b, 28);
  put_u16(b, 0);
  put_u32(b, static_cast<uint32_t>(declared_count.value_or(static_cast<int32_t>(xdr.size()))));
  b.insert(b.end(), xdr.begin(), xdr.end());
  return b;
}

// Generic packet whose XDR data are the product header, no parameters, then
// whatever `components` writes (the component list with its count).
inline Bytes generic_with_components(const std::function<void(Xdr&)>& components) {
  Xdr x;
  xdr_product_header(x);
  x.i(0).i(0);
  components(x);
  return generic_block(x.bytes());
}

// Generic packet with a component list of one element written by `component`.
inline Bytes generic_one_component(const std::function<void(Xdr&)>& component) {
  return generic_with_components([&](Xdr& x) {
    x.i(1).i(0);
    component(x);
  });
}

inline Bytes bzip2(const Bytes& in, int block_size = 9) {
  unsigned int out_len = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  Bytes out(out_len);
  const int rc = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char*>(out.data()), &out_len,
      const_cast<char*>(reinterpret_cast<const char*>(in.data())),
      static_cast<unsigned int>(in.size()), block_size, 0, 0);
  if (rc != BZ_OK) return {};
  out.resize(out_len);
  return out;
}

inline int64_t days_for(int64_t y, unsigned m, unsigned d) { return days_from_civil(y, m, d) + 1; }

// A complete product: text header, message header and product description
// block (120 bytes), payload. Defaults describe a digital reflectivity
// product (code 94) scanned 2013-05-20 20:16:43 UTC at 35.333 / -97.278.
struct Product {
  std::string text = "SDUS54 KOUN 202016\r\r\nN0QTLX\r\r\n";
  std::array<uint8_t, 120> hb{};
  Bytes payload;

  Product() {
    set_hw(1, 94);
    set_hw(10, 0xFFFF);
    set_hw32(11, 35333);
    set_hw32(13, static_cast<uint32_t>(-97278));
    set_hw(15, 1277);
    set_hw(16, 94);
    set_hw(18, 12);
    set_hw(21, static_cast<uint16_t>(days_for(2013, 5, 20)));
    set_hw32(22, 20 * 3600 + 16 * 60 + 43);
    set_hw(30, 5);
    set_hw(31, static_cast<uint16_t>(-320));
    set_hw(32, 5);
    set_hw(33, 254);
    payload = digital_block(4, 6, [](std::size_t i, std::size_t g) {
      return static_cast<uint8_t>(i * 10 + g);
    });
  }
  // Sets HW 1 and HW 16 together.
  Product& code(uint16_t c) {
    set_hw(1, c);
    set_hw(16, c);
    return *this;
  }
  Product& set_hw(unsigned n, uint16_t v) {
    hb.at(2 * (n - 1)) = static_cast<uint8_t>(v >> 8);
    hb.at(2 * (n - 1) + 1) = static_cast<uint8_t>(v & 0xFF);
    return *this;
  }
  Product& set_hw32(unsigned n, uint32_t v) {
    set_hw(n, static_cast<uint16_t>(v >> 16));
    return set_hw(n + 1, static_cast<uint16_t>(v & 0xFFFF));
  }
  Product& set_f32(unsigned n, float f) { return set_hw32(n, f32_bits(f)); }
  std::size_t msg() const { return text.size(); }
  Bytes bytes() const {
    Bytes b(text.begin(), text.end());
    b.insert(b.end(), hb.begin(), hb.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
};

// The test clock: 2024-01-01T00:00:00Z unless a test pins another time.
inline UtcDateTime fixed_now() { return *UtcDateTime::from_civil(2024, 1, 1, 0, 0, 0); }

}  // namespace vardle::level3_test
