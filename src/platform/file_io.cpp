#include "platform/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>


namespace vardle {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills out[used, out.size()) from fd, stopping early at end of file;
// returns the bytes now held, or the OS error.
Result<std::size_t> fill(int fd, Bytes& out, std::size_t used) {
  while (used < out.size()) {
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

}  // namespace

Result<Bytes> read_whole_file(std::string_view path) {
  return read_whole_file(path, kMaxStreamInputBytes);
}

Result<Bytes> read_whole_file(std::string_view path, std::size_t stream_limit) {
  if (path.find('\0') != std::string_view::npos) return Error::io_message(std::string(kNulInPath));
  const std::string p(path);
  Fd f;
  f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Error::io_errno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Error::io_errno(errno);
  Bytes out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size at open is the file: bytes appended later are not read. The
    // buffer is sized unwritten, so that the file's pages are written once,
    // by the read, and cut back to what the read filled.
    out.resize(static_cast<std::size_t>(st.st_size));
    VARDLE_TRY(const std::size_t used, fill(f.fd, out, 0));
    out.resize(used);
    return out;
  }
  // No size to go by: read to the end in pieces that double in size, up to
  // one byte past the limit, which tells an input of exactly the limit from
  // a longer one. Pieces, unlike one growing buffer, are never copied while
  // the input is read, and an input over the limit is never copied at all.
  std::vector<Bytes> pieces;
  std::size_t total = 0;
  for (std::size_t piece = 65536;; piece = std::min<std::size_t>(piece * 2, 64 << 20)) {
    Bytes& b = pieces.emplace_back(std::min(piece, stream_limit + 1 - total));
    VARDLE_TRY(const std::size_t got, fill(f.fd, b, 0));
    total += got;
    if (total > stream_limit)
      return Error::io_message(fmt::format(
          "input that is not a regular file exceeds the {}-byte limit ({} MiB)", stream_limit,
          stream_limit >> 20));
    if (got < b.size()) {
      b.resize(got);
      break;
    }
  }
  if (pieces.size() == 1) {
    pieces.front().shrink_to_fit();
    return std::move(pieces.front());
  }
  out.reserve(total);
  for (Bytes& b : pieces) {
    out.insert(out.end(), b.begin(), b.end());
    Bytes().swap(b);
  }
  return out;
}

std::optional<Bytes> read_file_head(std::string_view path, std::size_t max_bytes) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string p(path);
  Fd f;
  f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return std::nullopt;
  Bytes buf(max_bytes);
  ssize_t n;
  do {
    n = ::read(f.fd, buf.data(), max_bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<RandomAccessFile> RandomAccessFile::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string p(path);
  Fd f;
  // Non-blocking, so that a FIFO without a writer is turned away at once
  // instead of holding the open; reads of a regular file are unaffected.
  f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  const int fd = f.fd;
  f.fd = -1;
  return RandomAccessFile(fd, static_cast<std::uint64_t>(st.st_size));
}

RandomAccessFile::~RandomAccessFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> RandomAccessFile::read_at(std::uint64_t offset, std::span<uint8_t> out) const {
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + used, out.size() - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

}  // namespace vardle
