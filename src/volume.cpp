#include "volume.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include <fmt/format.h>

namespace vardle {

namespace {
uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
// The process's seed, 0 until the first map is made. Found without a
// function-local static's guard, which a fork while another thread held it
// would leave held in the child (maps are made in pool tasks and with the
// interpreter lock released): threads that find it at the same time each
// draw one, and the first stored is the one all of them use. Constant-
// initialised, so a map made by another file's initialiser finds it ready.
constinit std::atomic<uint64_t> g_process_seed{0};
constinit std::atomic<uint64_t> g_seeds_given{0};

uint64_t draw_process_seed() {
  std::random_device rd;
  const uint64_t drawn = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                         static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return drawn != 0 ? drawn : 1;  // 0 means "not drawn yet"
}

uint64_t fresh_seed() {
  uint64_t seed = g_process_seed.load(std::memory_order_acquire);
  if (seed == 0) {
    uint64_t expected = 0;
    seed = draw_process_seed();
    if (!g_process_seed.compare_exchange_strong(expected, seed, std::memory_order_acq_rel)) seed = expected;
  }
  return splitmix64(seed + g_seeds_given.fetch_add(1, std::memory_order_relaxed));
}
}  // namespace

SeededStringHash::SeededStringHash() : seed(fresh_seed()) {}

std::size_t SeededStringHash::operator()(std::string_view s) const noexcept {
  // FNV-1a keyed by the seed, finished with a strong mixer.
  uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return static_cast<std::size_t>(splitmix64(h ^ seed));
}

std::string_view sweep_mode_text(SweepMode m) noexcept {
  static constexpr std::string_view kText[] = {
      "azimuth_surveillance", "elevation_surveillance", "sector", "coplane", "pointing",
      "manual_ppi", "manual_rhi", "idle", "calibration", "vertical_pointing"};
  const auto i = static_cast<std::size_t>(m);
  return i < 10 ? kText[i] : "azimuth_surveillance";
}
std::string_view prt_mode_text(std::optional<PrtMode> m) noexcept {
  if (!m) return "not_set";
  switch (*m) {
    case PrtMode::Fixed: return "fixed";
    case PrtMode::Staggered:
    case PrtMode::Staggered2:
    case PrtMode::Staggered3: return "staggered";
    case PrtMode::Dual: return "dual";
  }
  return "not_set";
}
std::string_view follow_mode_text(std::optional<FollowMode> m) noexcept {
  if (!m) return "not_set";
  static constexpr std::string_view kText[] = {"none", "sun", "vehicle", "aircraft", "target", "manual"};
  const auto i = static_cast<std::size_t>(*m);
  return i < 6 ? kText[i] : "not_set";
}
std::string_view platform_type_text(std::optional<PlatformType> m) noexcept {
  if (!m) return "fixed";
  static constexpr std::string_view kText[] = {"fixed", "vehicle", "ship", "aircraft", "satellite"};
  const auto i = static_cast<std::size_t>(*m);
  return i < 5 ? kText[i] : "fixed";
}

std::optional<float> DeclaredScale::decode_code(uint16_t code) const noexcept {
  if (code < data_floor_code) return std::nullopt;
  return value_min + static_cast<float>(code - data_floor_code) * value_increment;
}

VolumeMetadata VolumeMetadata::new_(std::string instrument_name, UtcDateTime start, UtcDateTime end,
                                    double latitude, double longitude, double altitude) {
  VolumeMetadata m;
  m.instrument_name = std::move(instrument_name);
  m.time_coverage_start = start;
  m.time_coverage_end = end;
  m.latitude = latitude;
  m.longitude = longitude;
  m.altitude = altitude;
  return m;
}

void VolumeMetadata::set_sweep_group_names(std::size_t n) {
  sweep_group_names.clear();
  sweep_group_names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) sweep_group_names.push_back(fmt::format("sweep_{}", i));
}

void insert_moment(MomentMap& moment_map, std::string name, MomentData moment) {
  moment_map.insert_or_assign(std::move(name), std::move(moment));
}

void insert_attribute(StringMap<std::string>& attributes, std::string key, std::string value) {
  attributes.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace vardle
