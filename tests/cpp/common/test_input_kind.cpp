// What a wrong input is, from its first bytes; and the head of a file taken
// again after a failed read, which must never wait on or consume anything
// but a regular file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backends/common/input_kind.hpp"

namespace {

using namespace vardle;
using backends::common::classify_input_head;
using backends::common::InputKind;
using backends::common::kInputHeadBytes;
namespace fs = std::filesystem;

// Copies every char of s into a Bytes in order; embedded NULs count, since a string_view keeps its
// full length.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One head, the kind classify_input_head must give for it, and a label that is streamed with a
// failed check to name the case.
struct KindCase {
  const char* what;
  std::string head;
  InputKind expected;
};

TEST(InputKind, FirstBytesTellTheKind) {
  const std::string html = "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head></html>\n";
  const std::string s3 =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code></Error>";
  // The cases pin the rules. Gzip needs both signature bytes. "BZh" needs a following digit from 1
  // to 9, or it is text. Markup is '<' coming first after white space or a BOM. Text is valid
  // UTF-8 with no control except tab, CR, LF, FF and VT. A multi-byte sequence cut short by the
  // end of the head still counts as text.
  const KindCase cases[] = {
      {"nothing", "", InputKind::Empty},
      {"gzip signature alone", "\x1f\x8b", InputKind::Gzip},
      {"gzip member header", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10), InputKind::Gzip},
      {"one gzip byte", "\x1f", InputKind::Other},
      {"bzip2 stream", "BZh91AY&SY", InputKind::Bzip2},
      {"bzip2 block size 1", "BZh1", InputKind::Bzip2},
      {"BZh with block size 0 is text", "BZh0", InputKind::Text},
      {"BZh cut short is text", "BZh", InputKind::Text},
      {"LDM record: control word, then bzip2", std::string("\0\0\x10\0BZh9", 8), InputKind::Other},
      {"Archive II header", std::string("AR2V0006.736\0\0B:\x01\x02\x03\x04KLBB", 24), InputKind::Other},
      {"SIGMET product header", std::string("\x1b\0\x08\0\0`9\0", 8), InputKind::Other},
      {"HDF5 signature", "\x89HDF\r\n\x1a\n", InputKind::Other},
      {"netCDF classic", std::string("CDF\x01\0\0\0\0", 8), InputKind::Other},
      {"Level III: SOH before its text header", "\x01\r\r\n048 \r\r\nSDUS54 KOUN", InputKind::Other},
      {"HTML page", html, InputKind::Markup},
      {"XML error of an object store", s3, InputKind::Markup},
      {"markup after white space and a BOM", "\xef\xbb\xbf \r\n\t<html>", InputKind::Markup},
      {"plain text", "Not Found\n", InputKind::Text},
      {"text with CR LF and tabs", "a\tb\r\nc\fd\v", InputKind::Text},
      {"white space only", " \n", InputKind::Text},
      {"UTF-8 text", "d\xc3\xa9j\xc3\xa0 vu \xe2\x82\xac \xf0\x9f\x8c\xa7", InputKind::Text},
      {"a BOM alone", "\xef\xbb\xbf", InputKind::Other},
      {"'<' after binary is not markup", std::string("\0<html>", 7), InputKind::Other},
      {"NUL inside text", std::string("Not\0Found", 9), InputKind::Other},
      {"a C0 control", "abc\x07", InputKind::Other},
      {"DEL", "abc\x7f", InputKind::Other},
      {"a C1 control in UTF-8", "abc\xc2\x85", InputKind::Other},
      {"Latin-1, not UTF-8", "caf\xe9 au lait", InputKind::Other},
      {"a continuation byte alone", "abc\x80", InputKind::Other},
      {"an overlong form", "abc\xc0\xaf", InputKind::Other},
      {"a surrogate", "abc\xed\xa0\x80", InputKind::Other},
      {"0xFF at the end", "abc\xff", InputKind::Other},
      {"a bad continuation before the end", "abc\xe2\x28\xa1", InputKind::Other},
      {"a sequence cut by the end of the head", "abc\xe2\x82", InputKind::Text},
      {"a four-byte lead at the end", "abc\xf0", InputKind::Text},
  };
  // Each case is judged on its own.
  for (const auto& c : cases) EXPECT_EQ(classify_input_head(bytes_of(c.head)), c.expected) << c.what;
}

// kInputHeadBytes of 'a' followed by three NULs gives Text, because the NULs lie past the head.
// Setting the head's last byte to NUL then gives Other, which shows that the final byte of the
// head is still judged.
TEST(InputKind, OnlyTheHeadIsJudged) {
  // Text throughout the head, binary past it: the head is what counts.
  std::string s(kInputHeadBytes, 'a');
  s += std::string("\0\0\0", 3);
  EXPECT_EQ(classify_input_head(bytes_of(s)), InputKind::Text);
  s[kInputHeadBytes - 1] = '\0';
  EXPECT_EQ(classify_input_head(bytes_of(s)), InputKind::Other);
}

class InputHead : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable, NUL-terminated
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "vardle-input-kind-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }
  // remove_all also takes the FIFO, the dangling link and every file a test wrote.
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary ofstream is flushed and closed at the end of its full expression, so the file is
  // complete before its path is returned.
  std::string write(const char* name, std::string_view content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p.string();
  }
  fs::path dir_;
};

// A file three heads long yields exactly kInputHeadBytes. A short file yields all of its bytes. An
// empty file yields an empty head, not a failure.
TEST_F(InputHead, ReadsAtMostTheHeadOfARegularFile) {
  const std::string big(3 * kInputHeadBytes, 'x');
  auto head = backends::common::read_input_head(write("big", big));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), kInputHeadBytes);
  head = backends::common::read_input_head(write("short", "Not Found\n"));
  ASSERT_TRUE(head);
  EXPECT_EQ(std::string(head->begin(), head->end()), "Not Found\n");
  head = backends::common::read_input_head(write("empty", ""));
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->empty());
}

TEST_F(InputHead, RefusesWhatIsNoRegularFile) {
  const fs::path fifo = dir_ / "fifo";
  // The FIFO has no writer. The call must refuse it instead of opening it and blocking.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // No writer: a blocking open would wait here for ever.
  EXPECT_FALSE(backends::common::read_input_head(fifo.string()));
  // A directory, an endless character device and a missing path all give no head.
  EXPECT_FALSE(backends::common::read_input_head(dir_.string()));
  EXPECT_FALSE(backends::common::read_input_head("/dev/zero"));
  EXPECT_FALSE(backends::common::read_input_head((dir_ / "missing").string()));
  // The trailing NUL would hide the rest of the path from the system. The call must refuse the
  // whole string instead of reading "named".
  EXPECT_FALSE(backends::common::read_input_head(write("named", "abc") + std::string("\0", 1)));
}

// Only a path that resolves to nothing is true: a missing file, a missing parent, a path below a
// file, a dangling link, or an empty path. An existing file, directory or device is false.
TEST_F(InputHead, PathNamesNothing) {
  const std::string file = write("file", "abc");
  const fs::path dangling = dir_ / "dangling";
  // The link's target "gone" is never created, so the link dangles.
  ASSERT_EQ(::symlink((dir_ / "gone").c_str(), dangling.c_str()), 0) << std::strerror(errno);
  const struct {
    std::string path;
    bool nothing;
  } cases[] = {
      {(dir_ / "missing").string(), true},
      {(dir_ / "no-dir" / "missing").string(), true},
      {file + "/below-a-file", true},  // ENOTDIR
      {dangling.string(), true},
      {"", true},
      {file, false},
      {dir_.string(), false},
      {"/dev/null", false},
      {file + std::string("\0", 1), false},  // never given to the system
  };
  for (const auto& c : cases)
    EXPECT_EQ(backends::common::path_names_nothing(c.path), c.nothing) << c.path;
}

}  // namespace
