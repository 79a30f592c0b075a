#include "platform/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vardle {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<Bytes> read_whole_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error::io_message(std::string(kNulInPath));
  const std::string p(path);
  Fd f;
  f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Error::io_errno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Error::io_errno(errno);
  Bytes out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  // Read until end of file: the size from fstat is only a hint (the file may
  // grow or shrink while being read, and special files report 0).
  std::size_t used = 0;
  for (;;) {
    if (out.size() - used < 65536) out.resize(std::max<std::size_t>(out.size() * 2, used + 65536));
    const ssize_t n = ::read(f.fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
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
