// Archive II / LDM framing, chunk joining and the name and content tests.
#include <gtest/gtest.h>

#include "backends/nexrad/decode/framing.hpp"
#include "nexrad/l2_fixtures.hpp"

namespace vardle::nexrad {
namespace {

using namespace fixtures;

// Four magic bytes plus 20 filler bytes make the 24-byte volume header; records begin right after
// it, at offset 24.
Bytes header20() { return cat({Bytes{'A', 'R', '2', 'V'}, Bytes(20, 0x11)}); }
// A 24-byte header that begins with `magic`, the rest zero.
Bytes legacy_header(std::string_view magic) {
  Bytes h(magic.begin(), magic.end());
  // resize pads a short magic with zeros up to 24 bytes, and would cut a longer one down to 24.
  h.resize(24, 0);
  return h;
}

TEST(SplitLdmRecords, HeaderAndRecords) {
  // 24 bytes of header alone: nothing to split.
  auto r = split_ldm_records(header20());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "unsupported NEXRAD record format (LDM expected; CTM not yet supported)");
  // One zero control word after it: one empty record at 24.
  const Bytes one_empty = cat({header20(), Bytes(4, 0)});
  // A control word of 0 declares a zero-length record, so the split yields one record whose offset
  // points at the word itself (24), with no data.
  auto recs = split_ldm_records(one_empty).value();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].control_offset, 24u);
  EXPECT_TRUE(recs[0].data.empty());
  // Short inputs without a header.
  for (std::size_t n : {0, 1, 3}) {
    auto s = split_ldm_records(Bytes(n, 0));
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_EQ(s.error().kind(), NexradDecodeErrorKind::UnsupportedRecordFormat);
  }
}

TEST(SplitLdmRecords, SignMagnitudeAndTrailingBytes) {
  const Bytes p1(1000, 0x01), p2(10, 0x02);
  // With no volume header, the first control word is read at offset 0; the second frame's flag
  // gives it a different sign, and its length must still come out as 10.
  Bytes input = cat({ldm_frame(p1), ldm_frame(p2, true), Bytes{0, 0}});
  auto recs = split_ldm_records(input).value();
  ASSERT_EQ(recs.size(), 2u);  // two trailing bytes ignored
  EXPECT_EQ(recs[0].control_offset, 0u);
  EXPECT_EQ(recs[0].data.size(), 1000u);
  EXPECT_EQ(recs[0].data.data(), input.data() + 4);  // views, not copies
  // 1004 is the 4-byte control word plus the 1000-byte first payload, so offsets advance by four
  // plus the record length.
  EXPECT_EQ(recs[1].control_offset, 1004u);
  EXPECT_EQ(recs[1].data.size(), 10u);
  // Four trailing zero bytes make an extra empty record.
  input.resize(input.size() + 2, 0);
  recs = split_ldm_records(input).value();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs[2].data.empty());
}

TEST(SplitLdmRecords, RecordPastTheEnd) {
  struct Case {
    int32_t word;
    std::string text;
  };
  // Only 14 bytes follow the header (the word plus 10 zeros), while "needed" is four plus the
  // word's magnitude: 2147483647 gives 2147483651, -11 gives 15, and INT32_MIN gives 2147483652,
  // so its magnitude of 2147483648 must be computed without overflowing 32 bits.
  for (const auto& c : {Case{2147483647, "unexpected EOF at offset 24: needed 2147483651 bytes, 14 available"},
                        Case{INT32_MIN, "unexpected EOF at offset 24: needed 2147483652 bytes, 14 available"},
                        Case{-11, "unexpected EOF at offset 24: needed 15 bytes, 14 available"}}) {
    BeWriter w;
    w.bytes(header20()).i32(c.word).zeros(10);
    auto r = split_ldm_records(w.out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(SplitLdmRecordsTolerant, CutShortLastRecordAndZeroPadding) {
  const Bytes a(100, 1), b(200, 2);
  // Total size is 24 + 104 + 204 = 332 bytes.
  const Bytes whole = cat({header20(), ldm_frame(a), ldm_frame(b)});
  struct Case {
    const char* what;
    Bytes input;
    std::size_t records;
    bool truncated;
  };
  Bytes cut = whole;
  // Cutting 50 bytes leaves only 154 of the second record's 204 framed bytes.
  cut.resize(whole.size() - 50);
  Bytes cut_in_word = whole;
  cut_in_word.resize(24 + 104 + 3);  // 3 bytes of the second control word
  std::vector<Case> cases = {
      {"whole", whole, 2, false},
      {"last record cut short", cut, 1, true},
      {"cut inside the control word", cut_in_word, 1, false},  // 1..3 trailing bytes
      {"zero padding", cat({whole, Bytes(4096, 0)}), 2, true},
  };
  for (const auto& c : cases) {
    auto s = split_ldm_records_tolerant(c.input).value();
    EXPECT_EQ(s.records.size(), c.records) << c.what;
    EXPECT_EQ(s.truncated, c.truncated) << c.what;
  }
  // The strict split keeps failing on both.
  EXPECT_FALSE(split_ldm_records(cut).ok());
  // The strict split reads the eight zeros as two zero words, giving two empty records on top of
  // the two real ones.
  EXPECT_EQ(split_ldm_records(cat({whole, Bytes(8, 0)})).value().size(), 4u);
  // Zero words followed by data are records, not padding.
  auto s = split_ldm_records_tolerant(cat({whole, Bytes(4, 0), Bytes{0, 0, 0, 1, 9}})).value();
  EXPECT_EQ(s.records.size(), 4u);
  EXPECT_FALSE(s.truncated);
  // A first record cut short is still an error.
  Bytes first_cut = cat({header20(), ldm_frame(a)});
  first_cut.resize(first_cut.size() - 1);
  auto e = split_ldm_records_tolerant(first_cut);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "unexpected EOF at offset 24: needed 104 bytes, 103 available");
}

TEST(UncompressedTest, NeedsHeaderAndZeroWord) {
  // True only when a volume header is followed by a full zero control word at offset 24; three
  // bytes, a nonzero word or a missing magic all give false.
  EXPECT_TRUE(is_uncompressed_archive2(cat({header20(), Bytes(4, 0)})));
  EXPECT_FALSE(is_uncompressed_archive2(cat({header20(), Bytes(3, 0)})));
  EXPECT_FALSE(is_uncompressed_archive2(cat({header20(), Bytes{0, 0, 0, 1}})));
  EXPECT_FALSE(is_uncompressed_archive2(Bytes(28, 0)));
  EXPECT_TRUE(is_uncompressed_archive2(cat({legacy_header("ARCHIVE2.031"), Bytes(4, 0)})));
  EXPECT_FALSE(is_uncompressed_archive2(cat({legacy_header("ARCHIVE2.031"), Bytes{0, 0, 0, 1}})));
}

// "AR2V" and the older "ARCHIVE2" open a volume header; nothing shorter or
// other does.
TEST(VolumeHeader, MagicsAndRecordStart) {
  // The four-byte "AR2V" is enough, while the older magic needs all eight letters of "ARCHIVE2";
  // the match is case-sensitive, and the bytes after the magic are not checked.
  const std::pair<Bytes, bool> heads[] = {
      {Bytes{'A', 'R', '2', 'V'}, true},
      {legacy_header("ARCHIVE2"), true},
      {legacy_header("ARCHIVE2.001"), true},
      {Bytes{'A', 'R', 'C', 'H', 'I', 'V', 'E'}, false},
      {legacy_header("ARCHIVE1.001"), false},
      {legacy_header("archive2.001"), false},
      {Bytes{'A', 'R', '2'}, false},
      {Bytes{}, false},
  };
  for (const auto& [head, expected] : heads)
    EXPECT_EQ(starts_with_volume_header(head), expected) << std::string(head.begin(), head.end());

  // Records start at byte 24 behind either header.
  const Bytes payload(100, 0x07);
  auto recs = split_ldm_records(cat({legacy_header("ARCHIVE2.001"), ldm_frame(payload)})).value();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].control_offset, 24u);
  EXPECT_EQ(recs[0].data.size(), 100u);
  // A legacy header with no control word behind it fails with the same kind as a bare AR2V header.
  auto short_input = split_ldm_records(legacy_header("ARCHIVE2.001"));
  ASSERT_FALSE(short_input.ok());
  EXPECT_EQ(short_input.error().kind(), NexradDecodeErrorKind::UnsupportedRecordFormat);
}

// The station of bytes 20-23: four ASCII letters or digits behind a volume
// header, else none.
TEST(VolumeHeader, Station) {
  auto with_station = [](Bytes head, std::string_view station) {
    // resize both pads a short head with '.' and cuts the 24-byte legacy header down to 20, so the
    // station always starts at byte 20.
    head.resize(20, '.');
    head.insert(head.end(), station.begin(), station.end());
    return head;
  };
  const Bytes ar2v{'A', 'R', '2', 'V'};
  struct Case {
    const char* what;
    Bytes input;
    std::optional<std::string_view> station;
  };
  const Case cases[] = {
      {"AR2V", with_station(ar2v, "KLBB"), "KLBB"},
      {"ARCHIVE2", with_station(legacy_header("ARCHIVE2.031"), "KTLX"), "KTLX"},
      {"digits and lower case", with_station(ar2v, "k9Z0"), "k9Z0"},
      {"zero bytes", with_station(ar2v, std::string_view("\0\0\0\0", 4)), std::nullopt},
      {"a blank", with_station(ar2v, "KLB "), std::nullopt},
      {"a dash", with_station(ar2v, "K-BB"), std::nullopt},
      {"a byte above ASCII", with_station(ar2v, "KLB\xC3"), std::nullopt},
      {"cut short", with_station(ar2v, "KLB"), std::nullopt},
      {"no volume header", with_station(Bytes{'X', 'R', '2', 'V'}, "KLBB"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = volume_header_station(c.input);
    ASSERT_EQ(got.has_value(), c.station.has_value());
    if (got) {
      // Only the first four characters of the result are compared with the expected station.
      EXPECT_EQ(std::string_view(got->data(), 4), *c.station);
    }
  }
}

TEST(JoinChunks, OrderAndChecks) {
  auto empty = join_chunks({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidFormat);
  // The error kind here is the general InvalidFormat, and the detail text names the expected chunk
  // order.
  EXPECT_EQ(empty.error().detail(), "empty chunk list — pass the volume's chunks in scan order (S, I01.., E)");

  const Bytes s = cat({header20(), Bytes{1, 2}});
  EXPECT_EQ(join_chunks({s}).value(), s);  // a lone S chunk comes back unchanged
  // Empty chunks add nothing, and a later chunk starting with just "AR2" is joined, because only
  // the full four-byte magic is rejected.
  EXPECT_EQ(join_chunks({s, Bytes{3}, Bytes{}, Bytes{'A', 'R', '2'}}).value(),
            cat({s, Bytes{3}, Bytes{'A', 'R', '2'}}));
  // The first chunk is not examined; a later AR2V chunk is named by index.
  auto bad = join_chunks({Bytes{9}, Bytes{1}, s});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidFormat);
  EXPECT_EQ(bad.error().detail(),
            "chunk 2 starts with an AR2V volume header — the `S` chunk must be first and all chunks must come "
            "from a single volume in scan order");
}

TEST(FileNames, ArchiveAndChunkNames) {
  struct Case {
    const char* path;
    bool level2;
    bool archive2;
  };
  const Case cases[] = {
      {"KLBB20160601_150025", true, true},
      {"KLBB20160601_150025_V06", true, true},
      {"/data/radar/KLBB20160601_150025_V06", true, true},
      {"klbb20160601_150025_V06", false, false},
      {"KLBB20160601_150025_V6", false, false},
      {"KLBB20160601-150025", false, false},
      {"KLBB20160601_150025_V06.gz", false, false},
      {"KJKL_20240227_102059", false, false},
      {"20260328-201457-001-S", true, false},
      {"20260328-201457-054-I", true, false},
      {"20260328-201457-055-E", true, false},
      {"20260328-201457-055-X", false, false},
      {"20260328-201457-55-E", false, false},
      {"/chunks/KLOT/20260328-201457-001-S", true, false},
      {"/chunks/KLOT/20260328-201457-001-S/", true, false},
      {"20260328-201457-001-S/..", false, false},
      // "." components do not count, as for the extension of a path.
      {"/data/KABC20200101_120000/.", true, true},
      {"/data/KABC20200101_120000/./", true, true},
      {"KABC20200101_120000/././", true, true},
      {"/chunks/20260328-201457-001-S/.", true, false},
      {".", false, false},
      {"./", false, false},
      {"", false, false},
      {"/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_level2_file_name(c.path), c.level2) << c.path;
    EXPECT_EQ(match_archive2_file_name(c.path).has_value(), c.archive2) << c.path;
  }
  // The match yields the last meaningful path component, not the whole path.
  EXPECT_EQ(match_archive2_file_name("/x/KLBB20160601_150025_V06").value(), "KLBB20160601_150025_V06");
  EXPECT_EQ(match_archive2_file_name("/x/KABC20200101_120000/.").value(), "KABC20200101_120000");
  // A byte above ASCII in the station position is rejected.
  EXPECT_FALSE(is_level2_file_name("KLB\xC3" "20160601_150025"));
}

TEST(LooksLikeLdmRecord, ControlWordRangeAndSignature) {
  auto head = [](int32_t word, std::string_view sig) {
    BeWriter w;
    w.i32(word).text(sig);
    return w.out;
  };
  struct Case {
    int32_t word;
    std::string_view sig;
    bool expected;
  };
  // A record is accepted when the control word's magnitude lies from 64 to 16777216 inclusive,
  // either sign, and it is followed by "BZh" and a digit, the bzip2 stream signature; 0 and
  // INT32_MIN fall outside the range.
  const Case cases[] = {
      {63, "BZh9", false},      {64, "BZh9", true},         {16777216, "BZh1", true},
      {16777217, "BZh9", false}, {-4096, "BZh9", true},     {-64, "BZh0", true},
      {INT32_MIN, "BZh9", false}, {4096, "BZh", false},     {4096, "BZhx", false},
      {4096, "BZx9", false},     {0, "BZh9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_ldm_record(head(c.word, c.sig)), c.expected) << c.word << " " << c.sig;
  // Empty input has no control word to read and is rejected.
  EXPECT_FALSE(looks_like_ldm_record(Bytes{}));
}

}  // namespace
}  // namespace vardle::nexrad
