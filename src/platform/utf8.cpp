/*
 * Decodes UTF-8 one sequence at a time through utf8_next; every other function walks the text by
 * calling it and advancing by the returned length, which is at least 1, so each loop terminates.
 * utf8_lossy and utf8_valid copy or check the sequences. The trimming functions test decoded code
 * points with is_white_space and return views into the caller's text. quote_text escapes text for
 * messages. An ill-formed sequence never counts as white space and is shown as the replacement
 * text.
 */
#include "platform/utf8.hpp"

#include <fmt/format.h>

namespace vardle {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Utf8Step utf8_next(std::string_view text, std::size_t at) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = p[at];
  if (c < 0x80) return {c, 1, true};
  // Length of the sequence and the allowed range of its second byte, which
  // excludes overlong forms, surrogates and code points above U+10FFFF.
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  // Stopping at the end of the text makes a truncated tail such as E2 82 one ill-formed step of
  // length 2.
  for (; k < len && at + k < n; ++k) {
    const unsigned char t = p[at + k];
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (t & 0x3F);
  }
  // For E0 80, the E0 lead raises lo to 0xA0, so 0x80 breaks the loop at k = 1. The result is one
  // replacement of length 1, and 0x80 is then rejected alone at the lead-byte check.
  if (k < len) return {0xFFFD, k, false};
  return {cp, len, true};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step s = utf8_next(bytes, i);
    if (s.valid) out.append(bytes.substr(i, s.length));
    else out.append(kReplacement);
    i += s.length;
  }
  return out;
}

bool utf8_valid(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step s = utf8_next(bytes, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step s = utf8_next(text, i);
    i += s.length;
    // end marks the byte after the last step that is not white space, so stepping forward keeps
    // every cut on a sequence boundary.
    if (!s.valid || !is_white_space(s.code_point)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step s = utf8_next(text, begin);
    if (!s.valid || !is_white_space(s.code_point)) break;
    begin += s.length;
  }
  return trim_white_space_end(text.substr(begin));
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step s = utf8_next(text, i);
    // An ill-formed step carries 0xFFFD, so it matches no case and reaches the default branch.
    switch (s.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        // C1 code points such as U+0085 are escaped; 0xFFFD lies outside both ranges, so
        // ill-formed steps fall through to the replacement.
        if (s.code_point < 0x20 || (s.code_point >= 0x7F && s.code_point <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(s.code_point));
        else if (s.valid)
          out.append(text.substr(i, s.length));
        else
          out.append(kReplacement);
    }
    i += s.length;
  }
  out += '"';
  return out;
}

}  // namespace vardle
