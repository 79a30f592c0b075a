// Entering a product: message header search, AWIPS identifier, AWIPS
// classification and the detection test.
#include <gtest/gtest.h>

#include "backends/nexrad_level3/decode/header.hpp"
#include "backends/nexrad_level3/decode/products.hpp"
#include "fixtures.hpp"

using namespace vardle;
using namespace vardle::level3_test;
namespace hdr = vardle::backends::nexrad_level3::decode::header;
namespace prod = vardle::backends::nexrad_level3::decode::products;

namespace {

// The decoder's full error detail when no header qualifies, compared character for character; the
// identical constant in the product tests has to change with it.
constexpr const char* kNoHeader =
    "no digital radial message header found (known message codes [19, 20, 25, 27, 28, 30, 56, 78, "
    "79, 80, 94, 99, 153, 154, 155, 159, 161, 163, 165, 170, 172, 173, 174, 175, 176, 177])";

// `len` bytes of 0x20 with a message code at `at` and FF FF 18 bytes later.
Bytes with_header_at(std::size_t len, std::size_t at, uint16_t code = 94) {
  // Spaces can never form the FF FF divider, so the planted offset is the only place a header can
  // qualify.
  Bytes b(len, 0x20);
  // The code is written big-endian and the divider at at+18..at+19, so every case needs len >= at
  // + 20 or the bounds-checked at() throws.
  set_u16(b, at, code);
  b.at(at + 18) = 0xFF;
  b.at(at + 19) = 0xFF;
  return b;
}

}  // namespace

TEST(FindMessageHeader, SearchWindow) {
  struct Case {
    std::size_t len, at;
    bool found;
    const char* why;
  };
  // Together the cases pin the window: an offset qualifies only if offset + 21 <= min(L, 128). For
  // a long buffer that is 0..107, since 107 + 21 = 128. With L = 61 the last offset is 40; with L
  // = 60 it is 39, so 40 misses. With L = 21 offset 0 fits; with L = 20 nothing does.
  const Case cases[] = {
      {300, 0, true, "header at the very start"},
      {300, 107, true, "last offset of the 128-byte window"},
      {300, 108, false, "one past the window"},
      {61, 40, true, "short buffer: last offset tried is L - 21"},
      {60, 40, false, "short buffer: L - 20 is not tried"},
      {20, 0, false, "20 bytes holding only header and divider"},
      {21, 0, true, "21 bytes suffice"},
      {300, 33, true, "odd offsets are searched"},
  };
  for (const auto& c : cases) {
    const Bytes b = with_header_at(c.len, c.at);
    auto r = hdr::find_message_header(b);
    EXPECT_EQ(r.ok(), c.found) << c.why;
    // The offset is compared only when the result matches the expectation, so a wrong
    // found/not-found outcome is reported once.
    if (r.ok() && c.found) {
      EXPECT_EQ(r.value(), c.at) << c.why;
    }
    // Every miss must be a Decode error whose detail lists the known codes.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
      EXPECT_EQ(r.error().detail(), kNoHeader) << c.why;
    }
  }
}

TEST(FindMessageHeader, DividerAndCodeRequired) {
  // Known code without the divider is passed over; the later one wins.
  Bytes b = with_header_at(200, 50);
  // A known code at 10 whose divider bytes 28..29 read FF FE does not qualify, and the later
  // header at 50 is returned.
  set_u16(b, 10, 94);
  b[28] = 0xFF;
  b[29] = 0xFE;
  EXPECT_EQ(hdr::find_message_header(b).value(), 50u);
  // The first qualifying offset wins over a later one.
  Bytes two = with_header_at(200, 60);
  // Offsets 5 and 60 both qualify (FF FF at 23..24), and the expected 5 shows the search returns
  // the lowest qualifying offset.
  set_u16(two, 5, 176);
  two[23] = two[24] = 0xFF;
  EXPECT_EQ(hdr::find_message_header(two).value(), 5u);
  // Unknown code (32, a hybrid reflectivity product) with a divider.
  EXPECT_FALSE(hdr::find_message_header(with_header_at(200, 30, 32)).ok());
  // Every table code is accepted.
  for (const auto& row : prod::PRODUCT_TABLE)
    EXPECT_TRUE(hdr::find_message_header(with_header_at(200, 30, row.code)).ok()) << row.code;
}

TEST(ParseTextHeader, Pieces) {
  struct Case {
    std::string text;
    const char* category;  // nullptr: no identifier
    const char* radar;
    const char* why;
  };
  // An identifier is a line of exactly six alphanumeric characters, split into a three-character
  // category and a three-character radar. Lines end at CR CR LF, and blanks and tabs around a line
  // are trimmed.
  const Case cases[] = {
      {"SDUS54 KOUN 202016\r\r\nN0QTLX\r\r\n", "N0Q", "TLX", "identifier behind a long heading"},
      {" \t N0BXYZ \t\r\r\n", "N0B", "XYZ", "blanks and tabs trimmed"},
      {"N0B-YZ\r\r\nN0RTLX\r\r\n", "N0R", "TLX", "a non-alphanumeric line is passed over"},
      {"N0RTLXX\r\r\n", nullptr, nullptr, "seven characters do not qualify"},
      {"n0qtlx\r\r\n", "n0q", "tlx", "lower case accepted"},
      {"\x0bN0QTLX\r\r\n", nullptr, nullptr, "vertical tab is not whitespace"},
      {"\x01\r\r\n518 \r\r\nSDUS54 KOUN 202016\r\r\nN0QTLX\r\r\n", "N0Q", "TLX", "NOAAPORT lines"},
      {"N0QTLX", "N0Q", "TLX", "last piece without separator"},
      {"\r\nN0QTLX\r\n", "N0Q", "TLX", "CR LF alone is trimmed, not a separator"},
      {"", nullptr, nullptr, "empty"},
  };
  for (const auto& c : cases) {
    const Bytes b(c.text.begin(), c.text.end());
    auto r = hdr::parse_text_header(b);
    if (c.category == nullptr) {
      // ASSERT inside the loop ends the whole test at the first failing case, so later cases are
      // not reported.
      ASSERT_FALSE(r.ok()) << c.why;
      EXPECT_EQ(r.error().detail(), "no AWIPS product id in the text header");
    } else {
      ASSERT_TRUE(r.ok()) << c.why;
      EXPECT_EQ(r.value().product_category, c.category) << c.why;
      EXPECT_EQ(r.value().radar_id, c.radar) << c.why;
    }
  }
}

TEST(ParseTextHeader, OnlyFirst128BytesSearched) {
  // 122 filler bytes plus CR CR LF fill offsets 0..124, so the identifier would start at 125 and
  // only three of its six characters lie within the first 128 bytes.
  std::string text(122, 'x');
  text += "\r\r\nN0QTLX";  // the identifier starts at byte 125 and is cut off
  const Bytes b(text.begin(), text.end());
  EXPECT_FALSE(hdr::parse_text_header(b).ok());
  std::string fits(116, 'x');
  fits += "\r\r\nN0QTLX\r\r\n";  // identifier bytes 119..124
  EXPECT_TRUE(hdr::parse_text_header(Bytes(fits.begin(), fits.end())).ok());
}

TEST(ClassifyAwipsCategory, Table) {
  struct Case {
    const char* category;
    bool known;
    uint8_t tilt;
  };
  const Case cases[] = {
      {"N0B", true, 0}, {"N1G", true, 2}, {"NBG", false, 0}, {"NBU", true, 3}, {"N3S", true, 5},
      {"NAS", false, 0}, {"n0b", false, 0}, {"NSW", true, 0}, {"N0Q", false, 0}, {"N3X", true, 5},
      {"N2C", true, 4}, {"NAK", true, 1}, {"N1H", true, 2}, {"N0U", false, 0}, {"DPR", false, 0},
      {"N0", false, 0}, {"N0BB", false, 0},
  };
  // Unknown categories, wrong case and wrong lengths all come back unknown with tilt index 0.
  for (const auto& c : cases) {
    const auto r = prod::classify_awips_category(c.category);
    EXPECT_EQ(r.awips_known, c.known) << c.category;
    EXPECT_EQ(r.tilt_index, c.tilt) << c.category;
  }
}

TEST(SniffNidsHeader, NeedsBothHeaders) {
  Product p;
  EXPECT_TRUE(hdr::sniff_nids_header(p.bytes()));
  // The first 128 bytes are enough.
  Bytes head = p.bytes();
  // The default text is 30 bytes, so the message header sits at 30 with its divider at 48..49, and
  // both it and the identifier lie inside the first 128 bytes.
  head.resize(128);
  EXPECT_TRUE(hdr::sniff_nids_header(head));
  // Message header but no identifier line.
  Product no_id;
  no_id.text = "SDUS54 KOUN 202016\r\r\n";
  EXPECT_FALSE(hdr::sniff_nids_header(no_id.bytes()));
  // Identifier but the message header beyond the window.
  Product late;
  // 9 + 110 = 119 bytes of text puts the message header at offset 119, beyond the last searched
  // offset 107.
  late.text = "N0QTLX\r\r\n" + std::string(110, ' ');
  EXPECT_FALSE(hdr::sniff_nids_header(late.bytes()));
  EXPECT_FALSE(hdr::sniff_nids_header({}));
}
