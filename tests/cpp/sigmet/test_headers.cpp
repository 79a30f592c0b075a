// IRIS RAW headers and task configuration: field decoding, the layout checks
// in their order, and the values derived from the task configuration.
#include <cmath>

#include <gtest/gtest.h>

#include "backends/sigmet/decode.hpp"
#include "iris_builder.hpp"

using namespace vardle;
using namespace vardle::backends::sigmet;
namespace iris = vardle::testing::iris;

namespace {

// Exercises the Sigmet field readers and the header parse on hand-built bytes. Single fields are
// written into zeroed buffers with the iris helpers and read back, while whole files come from
// iris::File::build and go through parse_sigmet. The layout cases use the positions the builder
// produces. With a product header, the ingest header starts at 6144, its task configuration starts
// 492 bytes further on, and the required headers end at 6144 + 2384. view wraps a byte vector's
// data pointer and size, so the vector must stay alive while the reader uses it.
ByteView view(const iris::Bytes& b) { return ByteView(b.data(), b.size()); }

// Writes the timestamp at offset 0 of a zeroed 12-byte buffer.
iris::Bytes ymds_bytes(const iris::Ymds& t) {
  iris::Bytes b(12, 0);
  iris::put_ymds(b, 0, t);
  return b;
}

// Each case traces one normalisation. 3723 s and 250 ms give 01:02:03 and 250000000 ns. 90000 s is
// 25 h, so the date rolls over to the 16th at 01:00. Only the low ten bits of the millisecond word
// count, so 0x0C00 reads as 0 ms, and 0x03FF is 1023 ms, which carries one second and leaves 23
// ms. A zero year, a zero month or a negative day yields the epoch instead of an error.
TEST(SigmetYmds, Cases) {
  struct Case {
    const char* what;
    iris::Ymds t;
    const char* expected;  // formatted instant
    uint32_t nanos;
  };
  const Case cases[] = {
      {"plain", {3723, 250, 2020, 6, 15}, "2020-06-15T01:02:03Z", 250000000},
      {"seconds past the day move to the next", {90000, 0, 2020, 6, 15}, "2020-06-16T01:00:00Z", 0},
      {"negative seconds move to the day before", {-1, 0, 2020, 6, 15}, "2020-06-14T23:59:59Z", 0},
      {"flag bits of the millisecond word are ignored", {10, 0x0C00, 2020, 6, 15}, "2020-06-15T00:00:10Z", 0},
      {"milliseconds past 999 carry", {10, 0x03FF, 2020, 6, 15}, "2020-06-15T00:00:11Z", 23000000},
      {"leap day", {0, 0, 2020, 2, 29}, "2020-02-29T00:00:00Z", 0},
      {"unset year is the epoch", {12345, 500, 0, 6, 15}, "1970-01-01T00:00:00Z", 0},
      {"unset month is the epoch", {12345, 500, 2020, 0, 15}, "1970-01-01T00:00:00Z", 0},
      {"negative day is the epoch", {12345, 500, 2020, 13, -1}, "1970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    const auto b = ymds_bytes(c.t);
    auto r = read_ymds_time(view(b), 0);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.value().format(), c.expected) << c.what;
    EXPECT_EQ(r.value().nanosecond(), c.nanos) << c.what;
  }
}

// Months past 12 and days the month lacks (29 February 2021, 31 April) are errors. The message
// echoes the raw numbers without zero padding.
TEST(SigmetYmds, InvalidDates) {
  struct Case {
    iris::Ymds t;
    const char* message;
  };
  const Case cases[] = {
      {{0, 0, 2020, 13, 5}, "Malformed record at offset 0: invalid YMDS date: 2020-13-5"},
      {{0, 0, 2021, 2, 29}, "Malformed record at offset 0: invalid YMDS date: 2021-2-29"},
      {{0, 0, 2020, 4, 31}, "Malformed record at offset 0: invalid YMDS date: 2020-4-31"},
  };
  for (const auto& c : cases) {
    // The offset in the error is 0 wherever the field lies.
    iris::Bytes b(40, 0);
    // The field sits at 20, not 0, so a reported offset of 0 cannot come from the field position.
    iris::put_ymds(b, 20, c.t);
    auto r = read_ymds_time(view(b), 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::MalformedRecord);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Text ends at the first NUL. Trailing blanks, tabs, newlines, no-break and ideographic spaces are
// trimmed, but leading blanks are kept. Invalid UTF-8 becomes U+FFFD (EF BF BD). A truncated
// sequence gets one replacement, and a lead byte followed by a non-continuation byte is replaced
// while that next byte is still decoded.
TEST(SigmetFixedText, Cases) {
  struct Case {
    const char* what;
    std::string field;
    std::string expected;
  };
  const Case cases[] = {
      {"all NUL", std::string(16, '\0'), ""},
      {"trailing blanks then NULs", std::string("ABC  \0\0\0", 8), "ABC"},
      {"leading blanks stay", std::string("  AB\0\0", 6), "  AB"},
      {"no NUL takes the whole field", "ABCDEFGH", "ABCDEFGH"},
      {"text after the first NUL is ignored", std::string("AB\0CD", 5), "AB"},
      {"trailing tab and newline", "AB\t\n", "AB"},
      {"trailing ideographic space", "AB\xE3\x80\x80", "AB"},
      {"trailing no-break space", "AB\xC2\xA0", "AB"},
      {"invalid byte replaced", "A\xFF" "B", "A\xEF\xBF\xBD" "B"},
      {"cut sequence is one replacement", "A\xE2\x82", "A\xEF\xBF\xBD"},
      {"bad continuation replaced, next byte kept", "A\xE2Z", "A\xEF\xBF\xBDZ"},
      {"valid multibyte kept", "Z\xC3\xBCrich", "Z\xC3\xBCrich"},
  };
  for (const auto& c : cases) {
    const iris::Bytes b(c.field.begin(), c.field.end());
    EXPECT_EQ(read_fixed_text(view(b)), c.expected) << c.what;
  }
}

// Bit b of mask word w gives code 32·w + b, listed in ascending order. Word 2 bit 2 is 66, word 1
// bit 23 is 55, and word 3 bit 31 is 127.
TEST(SigmetDataTypeCodes, MaskBits) {
  EXPECT_EQ(data_type_codes({0x1Eu, 0, 0, 0}), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(data_type_codes({0, 0, 0x4u, 0}), (std::vector<uint8_t>{66}));
  EXPECT_EQ(data_type_codes({0x1u, 0x800000u, 0, 0x80000000u}), (std::vector<uint8_t>{0, 55, 127}));
  EXPECT_TRUE(data_type_codes({0, 0, 0, 0}).empty());
}

// Gate i lies at first + i·step, so 1000 m and 250 m steps give 1000, 1250, 1500.
TEST(SigmetRangeAxis, FirstPlusSteps) {
  EXPECT_EQ(range_axis(1000.0f, 250.0f, 3), (std::vector<float>{1000.0f, 1250.0f, 1500.0f}));
  EXPECT_TRUE(range_axis(1000.0f, 250.0f, 0).empty());
}

// A minimal file: headers only, no sweeps.
iris::File headers_only() {
  iris::File f;
  f.sweep_count = 0;
  return f;
}

// Each case breaks one layout step, which pins the order of the checks. First comes the 12-byte
// structure header, then the first identifier (23 or 27, shown as a signed 16-bit value when
// neither), then room for the ingest header, then its identifier at 6144, then the volume start
// date, and last the size of the task configuration.
TEST(SigmetParse, LayoutErrorsInOrder) {
  struct Case {
    const char* what;
    iris::Bytes bytes;
    ErrorKind kind;
    const char* message;
  };
  auto with_first_id = [](uint16_t id, std::size_t size) {
    iris::Bytes b(size, 0);
    iris::put16(b, 0, id);
    return b;
  };
  auto full = headers_only().build();
  auto wrong_ingest = full;
  // Replaces the ingest header identifier 23 that follows the product header with 24.
  iris::put16(wrong_ingest, 6144, 24);
  auto bad_date_and_short = full;
  // Combines a bad start date, 12 + 88 bytes into the ingest header, with a task configuration one
  // byte short. The date error must win.
  iris::put_ymds(bad_date_and_short, 6144 + 12 + 88, {0, 0, 2020, 13, 5});
  bad_date_and_short.resize(6144 + 2383);
  auto short_task = full;
  short_task.resize(6144 + 2383);
  iris::File ingest_first = headers_only();
  ingest_first.product_header = false;
  auto short_task_ingest_first = ingest_first.build();
  // Without a product header, the same one-byte shortfall is reported at 492 instead of 6644 - 8 =
  // 6636.
  short_task_ingest_first.resize(2383);

  const Case cases[] = {
      {"11 bytes", iris::Bytes(11, 0), ErrorKind::MalformedRecord,
       "Malformed record at offset 0: file too short for STRUCTURE_HEADER"},
      {"12 bytes of an ingest header", with_first_id(23, 12), ErrorKind::MalformedRecord,
       "Malformed record at offset 0: INGEST_HEADER does not fit in file"},
      {"unknown structure", with_first_id(5, 20000), ErrorKind::InvalidFormat,
       "Invalid file format: unexpected structure_identifier 5; expected 23 (INGEST_HEADER) or 27 "
       "(PRODUCT_HDR)"},
      {"identifier shown signed", with_first_id(0xFFFE, 20000), ErrorKind::InvalidFormat,
       "Invalid file format: unexpected structure_identifier -2; expected 23 (INGEST_HEADER) or 27 "
       "(PRODUCT_HDR)"},
      {"product header without room for the ingest header", with_first_id(27, 6144 + 491),
       ErrorKind::MalformedRecord, "Malformed record at offset 6144: INGEST_HEADER does not fit in file"},
      {"product header followed by another structure", wrong_ingest, ErrorKind::InvalidFormat,
       "Invalid file format: expected INGEST_HEADER (id=23) at offset 6144, got id=24"},
      {"the volume start is decoded before the task configuration is checked", bad_date_and_short,
       ErrorKind::MalformedRecord, "Malformed record at offset 0: invalid YMDS date: 2020-13-5"},
      {"task configuration cut short", short_task, ErrorKind::MalformedRecord,
       "Malformed record at offset 6636: TASK_CONFIGURATION does not fit in file"},
      {"task configuration cut short, ingest header first", short_task_ingest_first,
       ErrorKind::MalformedRecord, "Malformed record at offset 492: TASK_CONFIGURATION does not fit in file"},
  };
  for (const auto& c : cases) {
    auto r = parse_sigmet(view(c.bytes));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(SigmetParse, MinimalSizesParse) {
  // Exactly the required part of the task configuration is enough.
  auto b = headers_only().build();
  // One byte more than the failing cut above, first with a product header and then without.
  b.resize(6144 + 2384);
  ASSERT_TRUE(parse_sigmet(view(b)).ok());
  iris::File f = headers_only();
  f.product_header = false;
  auto c = f.build();
  c.resize(2384);
  ASSERT_TRUE(parse_sigmet(view(c)).ok());
}

// Apart from the site name, whose trailing blanks are trimmed, every value comes from the builder
// defaults. Four gates from 1000 m in 250 m steps give the range axis, and the 1000 Hz PRF gives c
// / 2000 ≈ 149896.22 m.
TEST(SigmetParse, HeaderValues) {
  iris::File f = headers_only();
  f.site_name = "ABC  ";
  const auto b = f.build();
  auto r = parse_sigmet(view(b));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SigmetFile& s = r.value();
  EXPECT_EQ(s.site_name, "ABC");
  EXPECT_EQ(s.iris_version, "8.12");
  EXPECT_EQ(s.task_name, "TASKNAME");
  EXPECT_EQ(s.volume_start.format(), "2020-06-15T01:02:03Z");
  EXPECT_EQ(s.volume_start.nanosecond(), 250000000u);
  EXPECT_DOUBLE_EQ(s.latitude, 45.0);
  EXPECT_DOUBLE_EQ(s.longitude, -90.0);
  EXPECT_DOUBLE_EQ(s.altitude, 123.45);
  EXPECT_EQ(s.gate_count, 4u);
  EXPECT_EQ(s.range, (std::vector<float>{1000.0f, 1250.0f, 1500.0f, 1750.0f}));
  EXPECT_EQ(s.prf_hz, 1000.0f);
  EXPECT_EQ(s.nyquist_velocity_ms, 13.275f);
  EXPECT_EQ(s.unambiguous_range_m, 149896.224f);
  EXPECT_EQ(s.scan_mode_code, 0);
  EXPECT_TRUE(s.sweeps.empty());
}

// With PRF 1000 and wavelength 531, the Nyquist velocity 13.275 equals 1000 × 0.0531 / 4. A PRF of
// zero or below drops the Nyquist velocity and replaces c / (2·PRF) with 5000. A zero wavelength
// zeroes only the Nyquist velocity.
TEST(SigmetParse, DerivedValues) {
  struct Case {
    const char* what;
    int32_t prf, wavelength, altitude_cm;
    float nyquist, unambiguous;
    double altitude;
  };
  const Case cases[] = {
      {"no PRF: no Nyquist, range of the last bin", 0, 531, 12345, 0.0f, 5000.0f, 123.45},
      {"negative PRF counts as none", -5, 531, 12345, 0.0f, 5000.0f, 123.45},
      {"no wavelength: no Nyquist", 1000, 0, 12345, 0.0f, 149896.224f, 123.45},
      {"altitude from the ground and radar heights when larger", 1000, 531, 0, 13.275f, 149896.224f, 120.0},
  };
  for (const auto& c : cases) {
    iris::File f = headers_only();
    f.prf = c.prf;
    f.wavelength = c.wavelength;
    f.altitude_cm = c.altitude_cm;
    const auto b = f.build();
    auto r = parse_sigmet(view(b));
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r.value().nyquist_velocity_ms, c.nyquist) << c.what;
    EXPECT_EQ(r.value().unambiguous_range_m, c.unambiguous) << c.what;
    EXPECT_DOUBLE_EQ(r.value().altitude, c.altitude) << c.what;
  }
}

TEST(SigmetParse, ScanModes) {
  // Raw modes 1 and 4 reduce to 0, mode 2 reduces to 1, and modes 0, 3, 5 and 7 reduce to 2.
  const std::pair<uint16_t, uint16_t> cases[] = {{1, 0}, {4, 0}, {2, 1}, {0, 2}, {3, 2}, {5, 2}, {7, 2}};
  for (auto [mode, code] : cases) {
    iris::File f = headers_only();
    f.scan_mode = mode;
    const auto b = f.build();
    auto r = parse_sigmet(view(b));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().scan_mode_code, code) << mode;
  }
}

// The file holds a sweep, but the negative declared count makes the parse read none, without
// failing.
TEST(SigmetParse, NegativeSweepCountWalksNothing) {
  iris::File f;
  f.sweeps.push_back({1, {iris::DataHeader{}}, iris::ray({}, {0, 0})});
  f.sweep_count = -3;
  const auto b = f.build();
  auto r = parse_sigmet(view(b));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().sweeps.empty());
}

}  // namespace
