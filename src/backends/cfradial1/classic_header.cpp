#include "backends/cfradial1/classic_header.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/file_io.hpp"

namespace vardle::backends::cfradial1 {

namespace {

// List tags of the header.
constexpr uint64_t kDimensionTag = 0x0A, kVariableTag = 0x0B, kAttributeTag = 0x0C;

// Bytes of one value of an external type; 0 for a code the classic formats
// do not have.
uint64_t type_size(uint64_t type) {
  switch (type) {
    case 1: case 2: case 7: return 1;    // byte, char, ubyte
    case 3: case 8: return 2;            // short, ushort
    case 4: case 5: case 9: return 4;    // int, float, uint
    case 6: case 10: case 11: return 8;  // double, int64, uint64
    default: return 0;
  }
}

// Whole-file bytes in memory.
class MemorySource {
 public:
  explicit MemorySource(ByteView bytes) : bytes_(bytes) {}
  uint64_t size() const { return bytes_.size(); }
  // The n bytes at pos; nullopt when they pass the end.
  std::optional<ByteView> bytes(uint64_t pos, std::size_t n) const {
    if (!bytes_fit(bytes_, pos, n)) return std::nullopt;
    return bytes_.subspan(pos, n);
  }

 private:
  ByteView bytes_;
};

// A file read through a window of 64 KiB that moves with the walk, so that
// a header of many small fields costs a few reads.
class FileSource {
 public:
  explicit FileSource(const RandomAccessFile& file) : file_(file) {}
  uint64_t size() const { return file_.size(); }
  // The n bytes (at most the window) at pos, read into the window when it
  // does not hold them; nullopt when the file cannot give them. The view
  // lasts until the next call.
  std::optional<ByteView> bytes(uint64_t pos, std::size_t n) {
    if (pos < start_ || pos + n > start_ + held_) {
      const auto got = file_.read_at(pos, std::span<uint8_t>(window_));
      if (!got || *got < n) return std::nullopt;
      start_ = pos;
      held_ = *got;
    }
    return ByteView(window_).subspan(pos - start_, n);
  }

 private:
  const RandomAccessFile& file_;
  std::vector<uint8_t> window_ = std::vector<uint8_t>(65536);  // on the heap: workers have small stacks
  uint64_t start_ = 0, held_ = 0;
};

// Walks the header grammar: magic, record count, the dimension list, the
// global attribute list, the variable list. Counts and lengths are 4 bytes
// (8 in CDF-5) and offsets 4 bytes (8 in CDF-2 and CDF-5), all big-endian;
// names and values are padded to a multiple of 4 bytes.
template <typename Source>
class Walk {
 public:
  Walk(Source& src, unsigned version)
      : src_(src), end_(src.size()), count_bytes_(version == 5 ? 8 : 4), offset_bytes_(version == 1 ? 4 : 8) {}

  ClassicHeader run() {
    pos_ = 4;
    if (!skip(count_bytes_)) return ClassicHeader::PastEnd;  // number of records
    Step s = list(kDimensionTag, count_bytes_ * 2, [&] { return dimension(); });
    if (s == Step::Go) s = attributes();
    if (s == Step::Go) s = list(kVariableTag, count_bytes_ * 4 + 8 + offset_bytes_, [&] { return variable(); });
    return s == Step::PastEnd ? ClassicHeader::PastEnd : ClassicHeader::WithinFile;
  }

 private:
  // Go on; Stop: a tag or type the walk does not know (the library's to
  // refuse); PastEnd: the file ends before what the header declares.
  enum class Step { Go, Stop, PastEnd };

  static Step fits(bool ok) { return ok ? Step::Go : Step::PastEnd; }
  uint64_t left() const { return end_ - pos_; }

  // A big-endian word of 4 or 8 bytes.
  bool field(unsigned width, uint64_t& value) {
    if (left() < width) return false;
    const auto b = src_.bytes(pos_, width);
    if (!b) return false;
    value = width == 8 ? load_at<uint64_t, std::endian::big>(*b, 0) : be_u32(*b, 0);
    pos_ += width;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  // n bytes padded to a multiple of 4.
  bool skip_padded(uint64_t n) { return n <= left() && skip(n + (4 - n % 4) % 4); }
  // A count of elements that take at least `smallest` bytes each.
  bool count(uint64_t& n, uint64_t smallest) { return field(count_bytes_, n) && n <= left() / smallest; }

  bool name() {
    uint64_t n = 0;
    return field(count_bytes_, n) && skip_padded(n);
  }

  // A tagged list of elements of at least `smallest` bytes; an empty list
  // is a zero tag and a zero count. Another tag ends the walk.
  template <typename F>
  Step list(uint64_t tag, uint64_t smallest, F&& element) {
    uint64_t t = 0, n = 0;
    if (!field(4, t)) return Step::PastEnd;
    if (t == 0) return field(count_bytes_, n) ? (n == 0 ? Step::Go : Step::Stop) : Step::PastEnd;
    if (t != tag) return Step::Stop;
    if (!count(n, smallest)) return Step::PastEnd;
    for (uint64_t i = 0; i < n; ++i)
      if (const Step s = element(); s != Step::Go) return s;
    return Step::Go;
  }

  // Name and length.
  Step dimension() { return fits(name() && skip(count_bytes_)); }

  // Each: name, type, value count, values.
  Step attributes() {
    return list(kAttributeTag, count_bytes_ * 2 + 4, [&] {
      uint64_t type = 0, n = 0;
      if (!name() || !field(4, type)) return Step::PastEnd;
      const uint64_t size = type_size(type);
      if (size == 0) return Step::Stop;
      return fits(count(n, size) && skip_padded(n * size));
    });
  }

  // Name, dimension ids, attributes, type, size, offset of the data.
  Step variable() {
    uint64_t dims = 0, type = 0;
    if (!name() || !count(dims, count_bytes_) || !skip(dims * count_bytes_)) return Step::PastEnd;
    if (const Step s = attributes(); s != Step::Go) return s;
    if (!field(4, type)) return Step::PastEnd;
    if (type_size(type) == 0) return Step::Stop;
    return fits(skip(count_bytes_) && skip(offset_bytes_));
  }

  Source& src_;
  uint64_t pos_ = 0;
  const uint64_t end_;
  const unsigned count_bytes_, offset_bytes_;
};

// The version byte after the "CDF" signature, when it is 1, 2 or 5.
std::optional<unsigned> classic_version(ByteView head) {
  constexpr std::string_view kSignature = "CDF";
  if (head.size() <= kSignature.size() ||
      std::memcmp(head.data(), kSignature.data(), kSignature.size()) != 0)
    return std::nullopt;
  const unsigned version = head[kSignature.size()];
  if (version != 1 && version != 2 && version != 5) return std::nullopt;
  return version;
}

template <typename Source>
ClassicHeader check(Source& src) {
  constexpr std::size_t kMagicBytes = 4;
  if (src.size() < kMagicBytes) return ClassicHeader::NotClassic;
  const auto head = src.bytes(0, kMagicBytes);
  if (!head) return ClassicHeader::NotClassic;
  const auto version = classic_version(*head);
  if (!version) return ClassicHeader::NotClassic;
  return Walk<Source>(src, *version).run();
}

}  // namespace

ClassicHeader check_classic_header(ByteView file) {
  MemorySource src(file);
  return check(src);
}

ClassicHeader check_classic_header(std::string_view path) {
  const auto file = RandomAccessFile::open(path);
  if (!file) return ClassicHeader::NotClassic;
  FileSource src(*file);
  return check(src);
}

}  // namespace vardle::backends::cfradial1
