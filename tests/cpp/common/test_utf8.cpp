/*
 * Table-driven checks of the UTF-8 helpers: lossy repair and validity, decoding one step, trimming
 * Unicode White_Space and quoting text for display. Each test walks an array of input and expected
 * output and compares every function against it. The lossy table also drives utf8_valid, since an
 * input counts as valid exactly when repair leaves it unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace vardle {
namespace {

// A truncated prefix of a valid sequence ("\xE2\x82", "\xF0\x9F\x98") gives a single U+FFFD.
// Overlong, surrogate, above-range, five-byte and stray continuation bytes give one U+FFFD per
// byte.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},           // overlong: both bytes invalid
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xE2\x82", "\uFFFD"},                 // truncated: one replacement
      {"\xE2\x82x", "\uFFFDx"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong four-byte form
      {"\xF0\x9F\x98", "\uFFFD"},                        // four-byte lead cut short
      {"\xF8\x88\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\x80\xBF", "\uFFFD\uFFFD"},  // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Ties the two functions together: any input that repair alters must also be reported invalid,
    // and any input it keeps must be reported valid.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8Next, CodePointsAndLengths) {
  struct Case {
    std::string_view text;
    char32_t cp;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x80\xA8", U'\u2028', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xE2\x82x", U'\uFFFD', 2, false},
      {"\xC1\x81", U'\uFFFD', 1, false},
  };
  for (const auto& c : cases) {
    // Decodes only at offset 0. On invalid input the length is how far to skip: 2 for the
    // cut-short "\xE2\x82" before 'x', 1 for the overlong lead 0xC1.
    const Utf8Step s = utf8_next(c.text, 0);
    EXPECT_EQ(s.code_point, c.cp) << c.text;
    EXPECT_EQ(s.length, c.length) << c.text;
    EXPECT_EQ(s.valid, c.valid) << c.text;
  }
}

// Only White_Space code points are removed, including multi-byte ones such as U+3000 and U+2029.
// Text that is all white space, or empty, trims to empty.
TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, both, end;
  } cases[] = {
      {"  REF \t\n", "REF", "  REF"},
      {"\u3000\u00A0VEL\u2029\u0085", "VEL", "\u3000\u00A0VEL"},
      {"\x0B\x0C" "a b\x1C", "a b\x1C", "\x0B\x0C" "a b\x1C"},  // U+001C is not White_Space
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},      // nor is U+200B
      {" \xFF ", "\xFF", " \xFF"},                               // an invalid byte stays
      {" \t ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_white_space_end(c.in), c.end) << c.in;
  }
}

TEST(QuoteText, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"keep", "\"keep\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\u0085\u009F\u00A0\u00E9", "\"\\u{85}\\u{9f}\u00A0\u00E9\""},  // C1 controls escaped
      {"a\xFF", "\"a\uFFFD\""},                                          // ill-formed shown as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vardle
