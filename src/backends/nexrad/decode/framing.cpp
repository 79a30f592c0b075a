#include "backends/nexrad/decode/framing.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "backends/common/sniff.hpp"
#include "platform/kept_memory.hpp"

namespace vardle::nexrad {

namespace {

constexpr std::size_t kControlWordBytes = 4;

using backends::common::sniff::starts_with;

// |control word| as an unsigned count; the sign is not interpreted and the
// most negative word gives 2^31.
std::size_t control_magnitude(int32_t w) noexcept {
  return w < 0 ? static_cast<std::size_t>(-static_cast<int64_t>(w)) : static_cast<std::size_t>(w);
}

bool all_zero(ByteView b) noexcept {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The record walk shared by the strict and the tolerant split. In tolerant
// mode the walk stops cleanly, after at least one complete record, at a
// record cut short by the end of the input or at zero padding.
DecodeResult<LdmSplit> split(ByteView input, bool tolerant) {
  const std::size_t L = input.size();
  const std::size_t h = starts_with_volume_header(input) ? kVolumeHeaderSize : 0;
  if (L < h + kControlWordBytes) return NexradDecodeError::unsupported_record_format();
  LdmSplit out;
  out.records.reserve(std::min<std::size_t>(L / 4096 + 1, 1024));
  std::size_t q = h;
  for (;;) {
    const int32_t word = be_i32(input, q);
    const std::size_t n = control_magnitude(word);
    if (tolerant && !out.records.empty()) {
      if (word == 0 && all_zero(input.subspan(q))) {
        out.truncated = true;
        break;
      }
      if (n > L - q - kControlWordBytes) {
        out.truncated = true;
        break;
      }
    }
    if (n > L - q - kControlWordBytes)
      return NexradDecodeError::unexpected_eof(q, n + kControlWordBytes, L - q);
    out.records.push_back(LdmRecord{input.subspan(q + kControlWordBytes, n), q});
    q += kControlWordBytes + n;
    if (L - q < kControlWordBytes) break;  // 1..3 trailing bytes are ignored
  }
  return out;
}

// The path's file name under the same last-component rule as the extension
// test of the sniffer (trailing separators and "." components do not count,
// ".." names no file), so that "KLBB20160601_150025/." is judged by its
// directory name in both.
std::optional<std::string_view> file_name_of(std::string_view path) noexcept {
  const std::string_view name = backends::common::sniff::file_name(path);
  if (name.empty()) return std::nullopt;
  return name;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool all_digits(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), is_digit); }

// "KLBB20160601_150025" or "KLBB20160601_150025_V06". Every accepted
// character is ASCII, so a name that is not valid UTF-8 never matches.
bool is_archive2_name(std::string_view n) noexcept {
  if (n.size() != 19 && n.size() != 23) return false;
  if (!std::all_of(n.begin(), n.begin() + 4, is_upper)) return false;
  if (!all_digits(n.substr(4, 8)) || n[12] != '_' || !all_digits(n.substr(13, 6))) return false;
  if (n.size() == 23) return n[19] == '_' && n[20] == 'V' && all_digits(n.substr(21, 2));
  return true;
}

// Real-time chunk "20160601-150025-001-S".
bool is_chunk_name(std::string_view n) noexcept {
  return n.size() == 21 && all_digits(n.substr(0, 8)) && n[8] == '-' && all_digits(n.substr(9, 6)) &&
         n[15] == '-' && all_digits(n.substr(16, 3)) && n[19] == '-' &&
         (n[20] == 'S' || n[20] == 'I' || n[20] == 'E');
}

}  // namespace

// The header of Archive II volumes written before the "AR2V" form, such as
// "ARCHIVE2.031", has the same 24 bytes, and in the files of that time an
// uncompressed message stream behind them.
bool starts_with_volume_header(ByteView input) noexcept {
  return starts_with(input, kVolumeMagic) || starts_with(input, kLegacyVolumeMagic);
}

std::optional<std::array<char, 4>> volume_header_station(ByteView input) noexcept {
  if (input.size() < kVolumeHeaderSize || !starts_with_volume_header(input)) return std::nullopt;
  std::array<char, 4> id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const uint8_t c = input[20 + i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return std::nullopt;
    id[i] = static_cast<char>(c);
  }
  return id;
}

bool is_uncompressed_archive2(ByteView input) noexcept {
  return input.size() >= kVolumeHeaderSize + 4 && starts_with_volume_header(input) && input[24] == 0 &&
         input[25] == 0 && input[26] == 0 && input[27] == 0;
}

DecodeResult<std::vector<LdmRecord>> split_ldm_records(ByteView input) {
  VARDLE_TRY(LdmSplit s, split(input, false));
  return std::move(s.records);
}

DecodeResult<LdmSplit> split_ldm_records_tolerant(ByteView input) { return split(input, true); }

Result<Bytes> join_chunks(std::vector<Bytes> chunks) {
  if (chunks.empty())
    return Error::invalid_format("empty chunk list — pass the volume's chunks in scan order (S, I01.., E)");
  // Only the first chunk may carry the "AR2V" volume header of the chunk
  // stream; a later one that does means the list mixes volumes or is out of
  // order. (The older "ARCHIVE2" header never starts a real-time chunk.)
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (starts_with(chunks[i], kVolumeMagic))
      return Error::invalid_format(fmt::format(
          "chunk {} starts with an AR2V volume header — the `S` chunk must be first and all chunks "
          "must come from a single volume in scan order",
          i));
  }
  if (chunks.size() == 1) return std::move(chunks[0]);
  std::size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  Bytes out;
  out.reserve(total);
  for (auto& c : chunks) {
    out.insert(out.end(), c.begin(), c.end());
    // Done with: its pages go back (by kept memory's page rule), as the
    // joined input's do once it is decompressed; the block itself is kept
    // for a later input.
    kept_memory::release_pages(c.data(), c.capacity());
    Bytes().swap(c);
  }
  return out;
}

std::optional<std::string> match_archive2_file_name(std::string_view path) {
  auto name = file_name_of(path);
  if (!name || !is_archive2_name(*name)) return std::nullopt;
  return std::string(*name);
}

bool is_level2_file_name(std::string_view path) {
  auto name = file_name_of(path);
  return name && (is_archive2_name(*name) || is_chunk_name(*name));
}

bool looks_like_ldm_record(ByteView head) noexcept {
  if (head.size() < 8) return false;
  if (head[4] != 'B' || head[5] != 'Z' || head[6] != 'h' || head[7] < '0' || head[7] > '9') return false;
  const std::size_t n = control_magnitude(be_i32(head, 0));
  return n >= 64 && n <= 16777216;
}

}  // namespace vardle::nexrad
