// The payload after the product description block: optional bzip2
// decompression, the symbology block header, and the three radial packet
// formats the reader decodes (16 digital radials, AF1F run-length radials,
// 28 generic data packet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "error.hpp"
#include "platform/array2d.hpp"
#include "platform/bytes.hpp"

namespace vardle::backends::nexrad_level3::decode::symbology {

// The most payload bytes accepted, decompressed or not.
inline constexpr std::size_t kPayloadCap = 8388608;
// The most cells (radials x bins) of one code grid.
inline constexpr std::size_t kGateCap = 4000000;
// bzip2 output is produced in chunks of at most this many bytes.
inline constexpr std::size_t kBzChunk = 65536;

// Generic data packet caps: they bound the work of a damaged packet before
// anything large is allocated.
inline constexpr uint32_t kXdrStringCap = 4096;
inline constexpr uint32_t kXdrIntArrayCap = 100000;
inline constexpr int32_t kXdrListCap = 10000;
inline constexpr int32_t kGenericRadialCap = 100000;

inline constexpr uint16_t kPacketDigitalRadial = 16;
inline constexpr uint16_t kPacketRleRadial = 0xAF1F;
inline constexpr uint16_t kPacketGeneric = 28;

// Packets 16 and AF1F: one u8 code per gate.
struct Radial8 {
  Array2D<uint8_t> code_grid;   // radials x bins
  std::vector<double> azimuths; // degrees, radial centres in stored order
  uint16_t range_scale = 0;     // the packet's own gate spacing
};

// Packet 28: one u16 code per gate.
struct Generic16 {
  Array2D<uint16_t> code_grid;
  std::vector<double> azimuths;
  float bin_size = 0;     // metres
  float first_range = 0;  // metres, range of gate 0
};

using SymbologyData = std::variant<Radial8, Generic16>;

// The symbology bytes: a copy of an uncompressed payload, or the output of
// the one bzip2 stream it holds. Error::Decode on failure.
Result<Bytes> decode_payload(ByteView payload);

// Checks the block header and decodes the first packet.
Result<SymbologyData> parse_symbology(ByteView symbology);

// Packet 28 (the XDR generic data packet) starting at offset 16.
Result<SymbologyData> parse_generic_packet(ByteView symbology);

}  // namespace vardle::backends::nexrad_level3::decode::symbology
