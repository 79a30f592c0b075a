// Whole-file reads, single short head reads, and reads at chosen offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/bytes.hpp"

namespace vardle {

// Text of the Io error for a path that holds a NUL byte.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

// Bytes read at most from an input that is not a regular file (a pipe such
// as /dev/stdin, a character device): such an input has no size to go by,
// and /dev/zero or an endless pipe would otherwise be read until memory runs
// out. Real radar files are under 100 MB.
inline constexpr std::size_t kMaxStreamInputBytes = std::size_t{1} << 30;

// Reads the whole file. A regular file is read up to the size fstat reports
// when it is opened, so a file that grows meanwhile does not make the read
// chase it; one that shrinks gives the bytes that are left. A pipe, a device,
// or a regular file that reports size 0 (a /proc file) is read to its end,
// and refused with Error::Io once it passes kMaxStreamInputBytes. A path
// with a NUL byte, a missing file, a directory or any read failure becomes
// Error::Io.
Result<Bytes> read_whole_file(std::string_view path);
// The same with the limit for inputs without a size as a parameter.
Result<Bytes> read_whole_file(std::string_view path, std::size_t stream_limit);

// Opens the file read-only and issues one read of at most max_bytes. Any
// failure (NUL in path, open or read error) gives nullopt.
std::optional<Bytes> read_file_head(std::string_view path, std::size_t max_bytes = 128);

// A regular file opened read-only for reads at chosen offsets, for a walk
// that skips most of what it passes over.
class RandomAccessFile {
 public:
  // nullopt for a path with a NUL byte, a file that cannot be opened, or
  // one that is not a regular file.
  static std::optional<RandomAccessFile> open(std::string_view path);

  RandomAccessFile(RandomAccessFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RandomAccessFile& operator=(RandomAccessFile&&) = delete;
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;
  ~RandomAccessFile();

  // The size fstat reported when the file was opened.
  std::uint64_t size() const noexcept { return size_; }
  // Reads up to out.size() bytes at `offset`: the count read, short only at
  // the end of the file, or nullopt on a read error.
  std::optional<std::size_t> read_at(std::uint64_t offset, std::span<uint8_t> out) const;

 private:
  RandomAccessFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

}  // namespace vardle
