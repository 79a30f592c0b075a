// Hand-made radials and sweeps for the sweep-builder and adapter tests.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "backends/nexrad/decode/model.hpp"

namespace vardle::nexrad::testing {

// What hand-made radials view: the gate words of their moments and their
// moment lists, kept for the whole test program, since radials are values
// that the tests copy freely (as a record keeps them for its radials).
inline std::deque<std::vector<uint8_t>>& held_words() {
  static std::deque<std::vector<uint8_t>> words;
  return words;
}
inline std::deque<std::vector<RadialMoment>>& held_moments() {
  static std::deque<std::vector<RadialMoment>> moments;
  return moments;
}
inline ByteView hold(std::vector<uint8_t> words) { return held_words().emplace_back(std::move(words)); }

// An 8-bit moment whose gate words are `words`.
inline RadialMoment moment8(std::vector<uint8_t> words, float first_km = 2.125f, float spacing_km = 0.25f,
                            float scale = 2.0f, float offset = 66.0f) {
  RadialMoment m;
  m.gate_count = static_cast<uint16_t>(words.size());
  m.first_gate_km = first_km;
  m.gate_interval_km = spacing_km;
  m.data_word_size = 8;
  m.scale = scale;
  m.offset = offset;
  m.data = hold(std::move(words));
  return m;
}

// A 16-bit moment from raw values (stored big-endian on the wire).
inline RadialMoment moment16(const std::vector<uint16_t>& raws, float scale, float offset) {
  RadialMoment m;
  m.gate_count = static_cast<uint16_t>(raws.size());
  m.first_gate_km = 2.125f;
  m.gate_interval_km = 0.25f;
  m.data_word_size = 16;
  m.scale = scale;
  m.offset = offset;
  std::vector<uint8_t> words;
  for (uint16_t v : raws) {
    words.push_back(static_cast<uint8_t>(v >> 8));
    words.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  m.data = hold(std::move(words));
  return m;
}

// The same moment over other gate words (its gate count unchanged).
inline RadialMoment with_words(RadialMoment m, std::vector<uint8_t> words) {
  m.data = hold(std::move(words));
  return m;
}

// A moment of `gates` gates all holding `word`.
inline RadialMoment filled8(std::size_t gates, uint8_t word, float first_km = 2.125f,
                            float spacing_km = 0.25f) {
  return moment8(std::vector<uint8_t>(gates, word), first_km, spacing_km);
}

inline Radial radial(float azimuth, float elevation = 0.5f, std::optional<double> unix_seconds = 0.0) {
  Radial r;
  r.azimuth = azimuth;
  r.elevation = elevation;
  if (unix_seconds) {
    const auto whole = static_cast<int64_t>(*unix_seconds);
    const auto ns = static_cast<uint32_t>((*unix_seconds - static_cast<double>(whole)) * 1e9 + 0.5);
    r.time = UtcDateTime::from_unix(whole, ns);
  }
  r.elevation_number = 1;
  r.radial_status = 1;
  return r;
}

// The radial with `m` as its moment of `kind` (in place of any it had).
inline Radial with(Radial r, MomentKind kind, RadialMoment m) {
  std::vector<RadialMoment>& list = held_moments().emplace_back();
  uint8_t mask = 0;
  for (MomentKind k : kAllMomentKinds) {
    const RadialMoment* had = r.moment(k);
    if (k != kind && !had) continue;
    list.push_back(k == kind ? m : *had);
    mask = static_cast<uint8_t>(mask | (1u << moment_index(k)));
  }
  r.packed_moments = list.data();
  r.moment_mask = mask;
  return r;
}

// The radial without any moment.
inline Radial without_moments(Radial r) {
  r.packed_moments = nullptr;
  r.moment_mask = 0;
  return r;
}

inline Level2Sweep sweep_of(std::vector<Radial> radials, bool complete = true, uint8_t elevation_number = 1) {
  Level2Sweep s;
  for (auto& r : radials) r.elevation_number = elevation_number;
  s.radials = std::move(radials);
  s.is_complete = complete;
  s.elevation_number = elevation_number;
  return s;
}

inline ElevationCut cut_with_code(uint16_t code) {
  ElevationCut c;
  c.elevation_angle_code = code;
  return c;
}

}  // namespace vardle::nexrad::testing
