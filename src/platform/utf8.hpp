// UTF-8 text: the one decoder behind every place that turns file bytes or
// Python text into code points. An ill-formed sequence (a byte that cannot
// start one, an overlong form, a surrogate, a code point above U+10FFFF, or
// a sequence cut short) is replaced by one U+FFFD covering its maximal
// subpart: the longest prefix that could have begun a valid sequence, or
// the single offending byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vardle {

struct Utf8Step {
  char32_t code_point;  // U+FFFD where the sequence is ill-formed
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// The code point that starts at text[at]; at < text.size().
Utf8Step utf8_next(std::string_view text, std::size_t at) noexcept;

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 throughout.
bool utf8_valid(std::string_view bytes) noexcept;

// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// `text` without trailing White_Space code points. An ill-formed sequence is
// not White_Space, so it stays.
std::string_view trim_white_space_end(std::string_view text) noexcept;
// `text` without leading and trailing White_Space code points.
std::string_view trim_white_space(std::string_view text) noexcept;

// `text` between double quotes for a message: the quote, the backslash, tab,
// CR, LF and NUL as backslash escapes, the other control characters (C0, DEL
// and C1) as \u{hex}; an ill-formed sequence is shown as U+FFFD.
std::string quote_text(std::string_view text);

}  // namespace vardle
