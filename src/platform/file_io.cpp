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
    // The size at open is the file: bytes appended later are not read.
    out.resize(static_cast<std::size_t>(st.st_size));
    VARDLE_TRY(const std::size_t used, fill(f.fd, out, 0));
    out.resize(used);
    return out;
  }
  // No size to go by: read to the end in doubling steps, one byte past the
  // limit at most, which tells an input of exactly the limit from a longer one.
  const std::size_t hard_limit = stream_limit + 1;
  std::size_t used = 0;
  for (;;) {
    out.resize(std::min(hard_limit, std::max<std::size_t>(out.size() * 2, 65536)));
    VARDLE_TRY(const std::size_t now, fill(f.fd, out, used));
    const bool ended = now < out.size();
    used = now;
    if (used > stream_limit)
      return Error::io_message(fmt::format(
          "input that is not a regular file exceeds the {}-byte limit ({} MiB)", stream_limit,
          stream_limit >> 20));
    if (ended) break;
  }
  out.resize(used);
  out.shrink_to_fit();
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

}  // namespace vardle
