// Temporary bodies: every entry point reports that it is not built yet.
#include "backends/nexrad/decode/decode.hpp"

namespace vardle::nexrad {
namespace {
// Every error-returning body below goes through this one error, so a caller sees
// unsupported_record_format from any of them. DecodeResult and DecodeStatus are built from it by
// implicit conversion.
NexradDecodeError not_built() { return NexradDecodeError::unsupported_record_format(); }
}  // namespace

// The cursor methods report the error whatever bytes remain, so no read or move of the cursor ever
// succeeds here.
DecodeResult<uint8_t> ByteCursor::read_u8() noexcept { return not_built(); }
DecodeResult<uint16_t> ByteCursor::read_u16() noexcept { return not_built(); }
DecodeResult<int16_t> ByteCursor::read_i16() noexcept { return not_built(); }
DecodeResult<uint32_t> ByteCursor::read_u32() noexcept { return not_built(); }
DecodeResult<float> ByteCursor::read_f32() noexcept { return not_built(); }
DecodeResult<ByteView> ByteCursor::read_bytes(std::size_t) noexcept { return not_built(); }
DecodeStatus ByteCursor::skip(std::size_t) noexcept { return not_built(); }
DecodeStatus ByteCursor::seek(std::size_t) noexcept { return not_built(); }
DecodeResult<MomentDescriptor> MomentDescriptor::read(ByteCursor&) { return not_built(); }
DecodeResult<Msg1Radial> parse_msg1(ByteCursor&) { return not_built(); }
DecodeResult<Msg31Radial> parse_msg31(ByteCursor&) { return not_built(); }
DecodeResult<RdaStatus> parse_rda_status(ByteCursor&) { return not_built(); }
DecodeResult<VolumeCoveragePattern> parse_vcp(ByteCursor&) { return not_built(); }
DecodeResult<ElevationCut> parse_elevation_cut(ByteCursor&) { return not_built(); }
DecodeResult<std::vector<Message>> read_messages(ByteView) { return not_built(); }
// The predicates answer false rather than an error, so any check routed through them takes its
// not-this-format branch.
bool is_uncompressed_archive2(ByteView) noexcept { return false; }
DecodeResult<std::vector<LdmRecord>> split_ldm_records(ByteView) { return not_built(); }
DecodeResult<LdmSplit> split_ldm_records_tolerant(ByteView) { return not_built(); }
// join_chunks returns a general Error through Error::invalid_format, not a NexradDecodeError,
// because its result type is Result.
Result<Bytes> join_chunks(std::vector<Bytes>) { return Error::invalid_format("not built"); }
// No name ever matches: both name checks answer nullopt or false for any input.
std::optional<std::string> match_archive2_file_name(std::string_view) { return std::nullopt; }
bool is_level2_file_name(std::string_view) { return false; }
bool looks_like_ldm_record(ByteView) noexcept { return false; }
DecodeResult<Bytes> decompress_ldm_record(const LdmRecord&) { return not_built(); }
DecodeResult<DecodedRecord> decode_record(ByteView) { return not_built(); }
// The radial conversions have no error channel, so they return a default-constructed Radial.
Radial radial_from_msg1(const Msg1Radial&) { return {}; }
Radial radial_from_msg31(const Msg31Radial&) { return {}; }
DecodeResult<std::vector<DecodedRecord>> decode_records_parallel(const std::vector<LdmRecord>&) {
  return not_built();
}
// decode_volume turns the decode error into a general Error with to_error, while
// decode_volume_detailed passes the NexradDecodeError through as it is.
Result<Level2Volume> decode_volume(ByteView) { return not_built().to_error(); }
DecodeResult<Level2Volume> decode_volume_detailed(ByteView) { return not_built(); }
DecodeResult<Level2Volume> assemble_volume(std::vector<DecodedRecord>) { return not_built(); }
// The volume helpers return empty or zero values: an empty pattern, no sweeps, angle code 0, no
// median, and 0 from select_median.
VolumeCoveragePattern synthetic_vcp(const std::vector<Radial>&) { return {}; }
std::vector<Level2Sweep> split_sweeps(std::vector<Radial>) { return {}; }
uint16_t synthetic_angle_code(float) noexcept { return 0; }
std::optional<double> median_elevation(std::span<const Radial>) { return std::nullopt; }
double select_median(std::span<const float>) { return 0; }
}  // namespace vardle::nexrad
