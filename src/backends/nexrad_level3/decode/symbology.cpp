#include "backends/nexrad_level3/decode/symbology.hpp"

#include <algorithm>
#include <climits>
#include <fmt/format.h>

#include "platform/bzip2.hpp"
#include "platform/numfmt.hpp"

namespace vardle::backends::nexrad_level3::decode::symbology {

namespace {

// ---------------------------------------------------------------------------
// Payload

// What may follow the bzip2 stream once trailing zero bytes are dropped:
// nothing, the end-of-text byte 03, or a bulletin end CR CR LF ETX.
bool acceptable_trailer(ByteView tail) {
  while (!tail.empty() && tail.back() == 0x00) tail = tail.first(tail.size() - 1);
  static constexpr uint8_t kBulletinEnd[] = {0x0D, 0x0D, 0x0A, 0x03};
  return tail.empty() || (tail.size() == 1 && tail[0] == 0x03) ||
         std::equal(tail.begin(), tail.end(), std::begin(kBulletinEnd), std::end(kBulletinEnd));
}

std::size_t trailer_length(ByteView tail) {
  while (!tail.empty() && tail.back() == 0x00) tail = tail.first(tail.size() - 1);
  return tail.size();
}

Result<Bytes> decompress_bzip2(ByteView p) {
  auto r = bzip2_decompress(p, kPayloadCap, kBzChunk);
  if (!r.ok()) {
    switch (r.error().fault) {
      case Bzip2Fault::TooLarge:
        return Error::decode(fmt::format("payload exceeds the {}-byte decompression cap", kPayloadCap));
      case Bzip2Fault::EndedEarly: return Error::decode("bzip2 stream ends mid-payload");
      case Bzip2Fault::Library:
      case Bzip2Fault::Stopped: break;  // no progress hook is passed: never stopped
    }
    Error error = Error::decode(fmt::format("corrupt bzip2 payload: {}", bzip2_status_text(r.error().status)));
    // libbz2's own allocator found no memory: an allocation failure.
    return r.error().out_of_memory() ? std::move(error).mark_out_of_memory() : std::move(error);
  }
  const Bzip2Output& out = r.value();
  const ByteView tail = p.subspan(out.consumed);
  if (!acceptable_trailer(tail))
    return Error::decode(
        fmt::format("{} unexpected bytes after the bzip2 stream", trailer_length(tail)));
  return Bytes(out.bytes.data(), out.bytes.data() + out.bytes.size());
}

// ---------------------------------------------------------------------------
// Radial packets 16 and AF1F

// Header shared by packets 16 and AF1F (offsets from the block start).
namespace radial_hdr {
constexpr std::size_t kPacketCode = 16;
constexpr std::size_t kFirstBin = 18;  // packet 16: must be 0; AF1F: not read
constexpr std::size_t kNumBins = 20;
constexpr std::size_t kRangeScale = 26;
constexpr std::size_t kNumRadials = 28;
constexpr std::size_t kFirstRadial = 30;
}  // namespace radial_hdr

// Each radial: data length (bytes for 16, halfwords for AF1F), start angle and
// angle delta in tenths of a degree, then the data.
constexpr std::size_t kRadialHeader = 6;
// Radials wider than 10 degrees (or of no width) are not plausible.
constexpr uint16_t kMaxRadialDelta = 100;

Error truncated_block(std::size_t n) {
  return Error::decode(fmt::format("symbology block truncated ({} bytes)", n));
}

Result<SymbologyData> parse_radials(ByteView s, uint16_t packet) {
  const std::size_t n = s.size();
  const bool digital = packet == kPacketDigitalRadial;
  const uint16_t bins = be_u16(s, radial_hdr::kNumBins);
  const uint16_t radials = be_u16(s, radial_hdr::kNumRadials);
  const uint16_t range_scale = be_u16(s, radial_hdr::kRangeScale);
  if (bins == 0 || radials == 0)
    return Error::decode(fmt::format("empty sweep ({} radials x {} bins)", radials, bins));
  const std::size_t cells = std::size_t{radials} * bins;
  if (cells > kGateCap)
    return Error::decode(
        fmt::format("{}x{} = {} gates exceeds the {}-gate cap", radials, bins, cells, kGateCap));
  if (digital) {
    // Checked before any radial is read, so that a short product fails
    // before the grid is allocated.
    if (const uint16_t first = be_u16(s, radial_hdr::kFirstBin); first != 0)
      return Error::decode(fmt::format("first range bin {} is not 0; unsupported", first));
    const std::size_t need = (std::size_t{bins} + kRadialHeader) * radials;
    if (need > n - radial_hdr::kFirstRadial)
      return Error::decode(fmt::format("{}x{} needs {} bytes, only {} remain", radials, bins, need,
                                       n - radial_hdr::kFirstRadial));
  }

  Radial8 out;
  out.code_grid = Array2D<uint8_t>(radials, bins);
  out.azimuths.resize(radials);
  out.range_scale = range_scale;
  std::size_t o = radial_hdr::kFirstRadial;
  for (std::size_t i = 0; i < radials; ++i) {
    if (!bytes_fit(s, o, kRadialHeader))
      return Error::decode(fmt::format("truncated at radial {}/{}", i, radials));
    const uint16_t length = be_u16(s, o);
    const uint16_t start = be_u16(s, o + 2);
    const uint16_t delta = be_u16(s, o + 4);
    if (delta == 0 || delta > kMaxRadialDelta)
      return Error::decode(fmt::format("radial {} has an implausible width {} deg", i,
                                       fmt_shortest(static_cast<float>(delta) / 10.0f)));
    const std::size_t data_len = digital ? std::size_t{length} : 2 * std::size_t{length};
    const std::size_t data_at = o + kRadialHeader;
    if ((digital && length < bins) || !bytes_fit(s, data_at, data_len))
      return Error::decode(
          fmt::format("radial {} declares {} bytes for {} bins", i, length, bins));
    out.azimuths[i] = (static_cast<double>(start) + 0.5 * delta) / 10.0;
    uint8_t* row = out.code_grid.row(i);
    if (digital) {
      // Bytes beyond the bin count are padding and skipped.
      std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(data_at), bins, row);
    } else {
      std::size_t filled = 0;
      for (std::size_t k = 0; k < data_len; ++k) {
        const uint8_t byte = s[data_at + k];
        const std::size_t run = byte >> 4;
        const uint8_t level = byte & 0x0F;
        if (run == 0) continue;
        // A run that would pass the last bin ends the radial; what follows it
        // is ignored.
        if (filled + run > bins) break;
        std::fill_n(row + filled, run, level);
        filled += run;
      }
      if (filled != bins)
        return Error::decode(
            fmt::format("radial {} RLE runs expand to {} bins, expected {}", i, filled, bins));
    }
    o = data_at + data_len;
  }
  return SymbologyData{std::move(out)};
}

}  // namespace

Result<Bytes> decode_payload(ByteView p) {
  if (p.size() >= 2 && p[0] == 0x42 && p[1] == 0x5A) return decompress_bzip2(p);
  if (p.size() > kPayloadCap)
    return Error::decode(fmt::format(
        "uncompressed payload of {} bytes exceeds the {}-byte decompression cap", p.size(),
        kPayloadCap));
  return Bytes(p.begin(), p.end());
}

Result<SymbologyData> parse_symbology(ByteView s) {
  const std::size_t n = s.size();
  if (n < 18) return truncated_block(n);
  const int16_t divider = be_i16(s, 0);
  const int16_t block_id = be_i16(s, 2);
  if (divider != -1 || block_id != 1)
    return Error::decode(
        fmt::format("bad symbology header (divider={}, block_id={})", divider, block_id));
  // Only the first packet of the block is decoded; it decides the form.
  const uint16_t packet = be_u16(s, radial_hdr::kPacketCode);
  switch (packet) {
    case kPacketDigitalRadial:
    case kPacketRleRadial:
      if (n < radial_hdr::kFirstRadial) return truncated_block(n);
      return parse_radials(s, packet);
    case kPacketGeneric:
      if (n < 24) return truncated_block(n);
      return parse_generic_packet(s);
    default:
      return Error::decode(fmt::format("unsupported symbology packet code {} (0x{:04x})",
                                       static_cast<int16_t>(packet), packet));
  }
}

}  // namespace vardle::backends::nexrad_level3::decode::symbology
