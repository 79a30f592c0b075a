// Whole-file reads of inputs that are not plain files at rest: pipes with a
// writer, endless devices, pseudo-files without a size and files that grow
// while they are read; and the out-of-memory mark on errors.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "error.hpp"
#include "platform/file_io.hpp"

namespace {

using namespace vardle;
namespace fs = std::filesystem;

fs::path scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vardle-file-io-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  return tmpl;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return b;
}

std::string limit_text(std::size_t limit) {
  return "I/O error: input that is not a regular file exceeds the " + std::to_string(limit) +
         "-byte limit (" + std::to_string(limit >> 20) + " MiB)";
}

// A FIFO fed by a writer thread in pieces of 1000 bytes, read with a limit.
Result<Bytes> read_fifo(const Bytes& content, std::size_t limit) {
  const fs::path dir = scratch_dir();
  const fs::path fifo = dir / "fifo";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (std::size_t at = 0; at < content.size();) {
      const ssize_t n = ::write(fd, content.data() + at, std::min<std::size_t>(1000, content.size() - at));
      if (n <= 0) break;  // the reader stopped at its limit and closed the pipe
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto r = read_whole_file(fifo.string(), limit);
  writer.join();
  fs::remove_all(dir);
  return r;
}

// A regular file is read into a buffer sized unwritten, which may be the
// block of an earlier input: what comes back is the file and nothing of
// what the block held.
TEST(WholeFileRead, RegularFileFillsAReusedBlock) {
  const fs::path dir = scratch_dir();
  const fs::path file = dir / "input";
  for (std::size_t n : {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{3982637}}) {
    SCOPED_TRACE(n);
    const Bytes content = pattern(n);
    {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(fd, content.data(), n), static_cast<ssize_t>(n));
      ::close(fd);
    }
    {
      const Bytes stale(n + 512, 0xEE);  // freed: the next buffer of its size takes it
    }
    auto r = read_whole_file(file.string());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), content);
  }
  fs::remove_all(dir);
}

TEST(WholeFileRead, FifoWithWriter) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer of an over-long input finds the pipe closed
  struct Case {
    const char* name;
    std::size_t length, limit;
    bool fits;
  };
  const Case cases[] = {
      {"empty", 0, 4096, true},
      {"shorter than the first piece", 5000, 1 << 20, true},
      {"across several pieces", 700000, 1 << 20, true},
      {"exactly the limit", 300000, 300000, true},
      {"one byte over the limit", 300001, 300000, false},
      {"far over the limit", 2 << 20, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = pattern(c.length);
    auto r = read_fifo(content, c.limit);
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), content);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_EQ(r.error().message(), limit_text(c.limit));
    }
  }
}

TEST(WholeFileRead, EndlessDeviceStopsAtTheLimit) {
  for (const char* dev : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(dev);
    auto r = read_whole_file(dev, 3 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), limit_text(3 << 20));
  }
  // The default limit is 1 GiB.
  EXPECT_EQ(kMaxStreamInputBytes, std::size_t{1} << 30);
}

TEST(WholeFileRead, PseudoFileWithoutSizeIsReadToItsEnd) {
  // /proc files are regular files that report size 0.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(st.st_size, 0);
  auto r = read_whole_file("/proc/self/status");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string text(r.value().begin(), r.value().end());
  EXPECT_EQ(text.rfind("Name:", 0), 0u) << text.substr(0, 40);
  EXPECT_NE(text.find("VmSize:"), std::string::npos);
}

TEST(WholeFileRead, GrowingFileIsReadToItsSizeAtOpen) {
  // 64 MiB of known bytes; from the moment the reader's first read() reaches
  // the file it grows by 1 GiB at a time (sparse, so no disk is used) until
  // the reader returns. The reader must return the 64 MiB, not chase the
  // growth.
  const fs::path dir = scratch_dir();
  const fs::path path = dir / "growing";
  const Bytes content = pattern(64 << 20);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, path.c_str(), IN_ACCESS) < 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "inotify is not available";
  }
  std::atomic<bool> done{false};
  std::atomic<int> steps{0};
  std::thread grower([&] {
    char event[4096];
    if (::read(watch, event, sizeof event) <= 0) return;  // the reader's first read
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    off_t size = static_cast<off_t>(content.size());
    do {
      size += off_t{1} << 30;
      if (::ftruncate(fd, size) != 0) break;
      steps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (!done.load() && size < (off_t{16} << 30));
    ::close(fd);
  });
  auto r = read_whole_file(path.string());
  done.store(true);
  grower.join();
  ::close(watch);
  fs::remove_all(dir);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The grower saw the reader's first read and grew the file at least once.
  EXPECT_GE(steps.load(), 1);
  EXPECT_EQ(r.value().size(), content.size());
  EXPECT_TRUE(r.value() == content);
}

TEST(Error, OutOfMemoryMarkKeepsVariantAndText) {
  const Error plain = Error::data_conversion("out of memory while building sweep 3");
  EXPECT_FALSE(plain.is_out_of_memory());
  const Error marked = Error::data_conversion("out of memory while building sweep 3").mark_out_of_memory();
  EXPECT_TRUE(marked.is_out_of_memory());
  EXPECT_EQ(marked.kind(), ErrorKind::DataConversion);
  EXPECT_EQ(marked.message(), plain.message());
  // Every other constructor leaves the mark off.
  EXPECT_FALSE(Error::io_errno(ENOMEM).is_out_of_memory());
  EXPECT_FALSE(Error::decode("bzip2: out of memory").is_out_of_memory());
}

}  // namespace
