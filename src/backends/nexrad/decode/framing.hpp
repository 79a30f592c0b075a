// The outer layer of a Level II volume: the Archive II volume header, the LDM
// records behind it, joined real-time chunks, and the name and content tests
// that recognise Level II input.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "platform/bytes.hpp"

namespace vardle::nexrad {

// Size of the Archive II volume header ("AR2V" or "ARCHIVE2" and the rest of
// the 24 bytes; bytes 20-23 may hold the station).
inline constexpr std::size_t kVolumeHeaderSize = 24;
// The first bytes of an Archive II volume header, and of the header of the
// volumes written before that form.
inline constexpr std::array<uint8_t, 4> kVolumeMagic = {'A', 'R', '2', 'V'};
inline constexpr std::array<uint8_t, 8> kLegacyVolumeMagic = {'A', 'R', 'C', 'H', 'I', 'V', 'E', '2'};

// True when the input begins with an Archive II volume header: "AR2V", or
// "ARCHIVE2" as in the volumes of the 1990s and early 2000s.
bool starts_with_volume_header(ByteView input) noexcept;

// The station identifier in bytes 20-23 of the volume header, when the input
// starts with one and those bytes are four ASCII letters or digits (volumes
// of the 1990s leave them zero).
std::optional<std::array<char, 4>> volume_header_station(ByteView input) noexcept;

// True when the input is an uncompressed Archive II volume: at least 28 bytes,
// a volume header, and a zero 32-bit word at byte 24 (where the first
// message's 12-byte zero prefix starts). Its message stream is input[24..].
bool is_uncompressed_archive2(ByteView input) noexcept;

// Cuts the input into LDM records (after the 24-byte volume header when it
// begins with one). The views point into `input`; there is always at least
// one record. One to three trailing bytes are ignored.
DecodeResult<std::vector<LdmRecord>> split_ldm_records(ByteView input);

// As split_ldm_records, for reading a whole volume from a file that may be
// incomplete: when the last record is cut short (a partial download or a file
// still being written) or a zero control word is followed only by zero bytes
// (padding), the complete records before it are returned with `truncated`
// set. A cut-short record that is the only one still fails as in
// split_ldm_records.
struct LdmSplit {
  std::vector<LdmRecord> records;
  bool truncated = false;
};
DecodeResult<LdmSplit> split_ldm_records_tolerant(ByteView input);

// Joins the chunks of one real-time volume (S, I.., E) in list order; the
// chunk buffers are consumed, each chunk's pages given back once it is
// copied. Error::InvalidFormat for an empty list or a later chunk that
// starts with "AR2V".
Result<Bytes> join_chunks(std::vector<Bytes> chunks);

// The path's file name when it is an Archive II name: four capitals, eight
// digits, "_", six digits, optionally "_V" and two digits.
std::optional<std::string> match_archive2_file_name(std::string_view path);
// Archive II name, or real-time chunk name "YYYYMMDD-HHMMSS-NNN-{S,I,E}".
bool is_level2_file_name(std::string_view path);
// A head that starts with an LDM record: control word magnitude 64..2^24
// followed by a bzip2 signature "BZh" and a block-size digit.
bool looks_like_ldm_record(ByteView head) noexcept;

}  // namespace vardle::nexrad
