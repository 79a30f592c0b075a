#include "backends/nexrad/backend.hpp"

#include "backends/nexrad/decode/reader.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace vardle::nexrad {

namespace {

namespace sniff = backends::common::sniff;

constexpr std::array<std::string_view, 2> kExtensions = {"ar2", "ar2v"};
constexpr std::array<uint8_t, 4> kVolumeMagic = {'A', 'R', '2', 'V'};
constexpr std::array<uint8_t, 2> kGzipMagic = {0x1F, 0x8B};

bool name_check(std::string_view path) { return is_level2_file_name(path); }
bool header_check(sniff::ByteView head) { return looks_like_ldm_record(head); }

// MSG_1 first-gate ranges are signed halfwords (the Doppler gates of real
// legacy files start at -375 m), but the decoded radials carry their
// magnitude. Legacy radials only come in uncompressed volumes; for those the
// message stream is read once more and each MSG_1 radial gets its ranges back
// with their sign. The radials of the volume are the MSG_1 and MSG_31
// messages of the stream in order; if the two walks do not line up, the
// volume is left as decoded.
void restore_signed_msg1_first_gates(Level2Volume& volume, ByteView input) {
  if (!is_uncompressed_archive2(input)) return;
  bool legacy = false;
  for (const Level2Sweep& s : volume.sweeps)
    for (const Radial& r : s.radials) legacy = legacy || r.azimuth_resolution == 0;
  if (!legacy) return;
  auto messages = read_messages(input.subspan(kVolumeHeaderSize));
  if (!messages.ok()) return;

  std::vector<Radial*> radials;
  for (Level2Sweep& s : volume.sweeps)
    for (Radial& r : s.radials) radials.push_back(&r);
  std::vector<const Message*> radial_messages;
  for (const Message& m : messages.value())
    if (m.msg1() || m.msg31()) radial_messages.push_back(&m);
  if (radial_messages.size() != radials.size()) return;

  auto signed_km = [](uint16_t bits) { return static_cast<float>(static_cast<int16_t>(bits)) / 1000.0f; };
  struct Fix { RadialMoment* moment; float km; };
  std::vector<Fix> fixes;
  for (std::size_t k = 0; k < radials.size(); ++k) {
    const Msg1Radial* m = radial_messages[k]->msg1();
    if (!m) continue;
    const float surveillance = signed_km(m->surveillance_first_gate_m);
    const float doppler = signed_km(m->doppler_first_gate_m);
    const std::pair<MomentKind, float> slots[] = {{MomentKind::Reflectivity, surveillance},
                                                  {MomentKind::Velocity, doppler},
                                                  {MomentKind::SpectrumWidth, doppler}};
    for (const auto& [kind, km] : slots) {
      auto& slot = radials[k]->moments[moment_index(kind)];
      if (!slot) continue;
      if (slot->first_gate_km != std::abs(km)) return;  // not the radial this message made
      fixes.push_back({&*slot, km});
    }
  }
  for (const Fix& f : fixes) f.moment->first_gate_km = f.km;
}

// Decodes the bytes and frees them before anything is built from the result:
// the decoded volume owns everything it needs.
Result<Level2Volume> decode_and_release(Bytes data) {
  Result<Level2Volume> volume = decode_nexrad_volume(data);
  Bytes().swap(data);
  return volume;
}

}  // namespace

Result<Level2Volume> decode_nexrad_volume(ByteView bytes) {
  VARDLE_TRY(Level2Volume volume, decode_volume(bytes));
  restore_signed_msg1_first_gates(volume, bytes);
  return volume;
}

Result<VolumeData> read_nexrad_file(std::string_view path, IncompleteSweepPolicy policy) {
  VARDLE_TRY(Bytes data, read_whole_file(path));
  VARDLE_TRY(Level2Volume volume, decode_and_release(std::move(data)));
  return adapt_volume(std::move(volume), path, policy);
}

Result<VolumeData> read_nexrad_buffer(Bytes data, IncompleteSweepPolicy policy) {
  VARDLE_TRY(Level2Volume volume, decode_and_release(std::move(data)));
  return adapt_volume(std::move(volume), kBytesSourceLabel, policy);
}

Result<VolumeMetadata> scan_nexrad_file(std::string_view path) {
  VARDLE_TRY(Bytes data, read_whole_file(path));
  VARDLE_TRY(Level2Volume volume, decode_and_release(std::move(data)));
  return build_nexrad_metadata(volume, path);
}

Result<VolumeMetadata> scan_nexrad_buffer(Bytes data) {
  VARDLE_TRY(Level2Volume volume, decode_and_release(std::move(data)));
  return build_nexrad_metadata(volume, kBytesSourceLabel);
}

const sniff::SniffSpec& nexrad_level2_sniff_spec() {
  static const sniff::SniffSpec spec{
      {kExtensions.begin(), kExtensions.end()},
      {{kVolumeMagic.begin(), kVolumeMagic.end()}, {kGzipMagic.begin(), kGzipMagic.end()}},
      &name_check,
      &header_check,
  };
  return spec;
}

std::string_view NexradLevel2Backend::name() const { return "nexrad_level2"; }

std::string_view NexradLevel2Backend::description() const {
  return "NOAA NEXRAD Level II (Archive II / AR2V)";
}

std::span<const std::string_view> NexradLevel2Backend::extensions() const { return kExtensions; }

Result<VolumeMetadata> NexradLevel2Backend::scan(std::string_view path) const {
  return scan_nexrad_file(path);
}

Result<SweepData> NexradLevel2Backend::read_sweep(std::string_view path, std::size_t index) const {
  VARDLE_TRY(Bytes data, read_whole_file(path));
  VARDLE_TRY(Level2Volume volume, decode_and_release(std::move(data)));
  if (index >= volume.sweeps.size()) return Error::invalid_sweep_index(index);
  const std::vector<std::optional<ElevationCut>> cuts = paired_cuts(volume);
  return build_sweep(volume.sweeps[index], index, cuts[index] ? &*cuts[index] : nullptr);
}

Result<VolumeData> NexradLevel2Backend::read(std::string_view path) const {
  return read_nexrad_file(path, IncompleteSweepPolicy::Keep);
}

bool NexradLevel2Backend::sniff_path(std::string_view path) const {
  return sniff::sniff_file(path, nexrad_level2_sniff_spec());
}

bool NexradLevel2Backend::sniff_bytes(std::span<const uint8_t> head) const {
  if (head.size() >= 4 && sniff::starts_with(head, kVolumeMagic)) return true;
  if (head.size() < 2) return false;
  if (sniff::starts_with(head, kGzipMagic)) return true;
  return looks_like_ldm_record(head);
}

Result<VolumeData> NexradLevel2Backend::read_bytes(Bytes data) const {
  return read_nexrad_buffer(std::move(data), IncompleteSweepPolicy::Keep);
}

}  // namespace vardle::nexrad
