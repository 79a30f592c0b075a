#include "backends/nexrad_level3/decode/header.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backends/nexrad_level3/decode/products.hpp"

namespace vardle::backends::nexrad_level3::decode::header {

namespace {

bool is_known_code(uint16_t code) noexcept { return products::lookup_product(code) != nullptr; }

std::string known_codes_text() {
  std::array<uint16_t, products::PRODUCT_TABLE.size()> codes{};
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = products::PRODUCT_TABLE[i].code;
  std::sort(codes.begin(), codes.end());
  return fmt::format("[{}]", fmt::join(codes, ", "));
}

// Whitespace as the text header trims it; vertical tab (0B) is not included.
bool is_trim_space(uint8_t c) noexcept {
  return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D;
}

bool is_ascii_alnum(uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The identifier in one piece of the text header, if the piece is one.
bool identifier_in(ByteView piece, AwipsId* out) {
  std::size_t b = 0, e = piece.size();
  while (b < e && is_trim_space(piece[b])) ++b;
  while (e > b && is_trim_space(piece[e - 1])) --e;
  if (e - b != 6) return false;
  for (std::size_t i = b; i < e; ++i)
    if (!is_ascii_alnum(piece[i])) return false;
  if (out) {
    out->product_category.assign(piece.begin() + b, piece.begin() + b + 3);
    out->radar_id.assign(piece.begin() + b + 3, piece.begin() + e);
  }
  return true;
}

bool find_identifier(ByteView bytes, AwipsId* out) {
  const ByteView win = bytes.first(std::min(bytes.size(), kHeaderWindow));
  // Lines end with CR CR LF; the last piece runs to the end of the window.
  std::size_t start = 0;
  for (std::size_t i = 0; i + 3 <= win.size();) {
    if (win[i] == 0x0D && win[i + 1] == 0x0D && win[i + 2] == 0x0A) {
      if (identifier_in(win.subspan(start, i - start), out)) return true;
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  return identifier_in(win.subspan(start), out);
}

std::optional<std::size_t> locate_header(ByteView bytes) noexcept {
  const std::size_t w = std::min(bytes.size(), kHeaderWindow);
  if (bytes.size() <= 20) return std::nullopt;
  // Odd offsets are tried too: the text header in front has no fixed length.
  for (std::size_t o = 0; o + 20 < w; ++o) {
    if (is_known_code(be_u16(bytes, o)) && bytes[o + 18] == 0xFF && bytes[o + 19] == 0xFF) return o;
  }
  return std::nullopt;
}

}  // namespace

Result<std::size_t> find_message_header(ByteView bytes) {
  if (auto o = locate_header(bytes)) return *o;
  return Error::decode(fmt::format("no digital radial message header found (known message codes {})",
                                   known_codes_text()));
}

Result<AwipsId> parse_text_header(ByteView bytes) {
  AwipsId id;
  if (find_identifier(bytes, &id)) return id;
  return Error::decode("no AWIPS product id in the text header");
}

bool sniff_nids_header(ByteView head) noexcept {
  return find_identifier(head, nullptr) && locate_header(head).has_value();
}

HeaderBlocks::HeaderBlocks(ByteView bytes, std::size_t msg) noexcept {
  if (bytes_fit(bytes, msg, kHeaderBlocksLen)) std::copy_n(bytes.begin() + msg, kHeaderBlocksLen, raw_.begin());
}

}  // namespace vardle::backends::nexrad_level3::decode::header
