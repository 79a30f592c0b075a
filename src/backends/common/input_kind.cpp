#include "backends/common/input_kind.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace vardle::backends::common {

namespace {

constexpr uint8_t kUtf8Bom[] = {0xEF, 0xBB, 0xBF};

// Tab, line feed, vertical tab, form feed and carriage return: the control
// characters that text files hold.
bool is_text_control(uint8_t c) noexcept { return c >= 0x09 && c <= 0x0D; }

// Whether every character of `text` is one a text file holds: printable
// ASCII, white space, or a well-formed UTF-8 sequence of a code point past
// the C1 controls. The last sequence may be cut short by the end of `text`.
bool is_text(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<uint8_t>(text[at]);
    if (c < 0x80) {
      if ((c < 0x20 && !is_text_control(c)) || c == 0x7F) return false;
      ++at;
      continue;
    }
    const Utf8Step step = utf8_next(text, at);
    if (!step.valid) {
      // A lead byte whose sequence runs past the end: the head was cut inside it.
      const bool cut_short = at + step.length == text.size() && c >= 0xC2 && c <= 0xF4;
      return cut_short;
    }
    if (step.code_point < 0xA0) return false;  // a C1 control character
    at += step.length;
  }
  return true;
}

}  // namespace

InputKind classify_input_head(ByteView head) noexcept {
  if (head.empty()) return InputKind::Empty;
  if (head.size() > kInputHeadBytes) head = head.first(kInputHeadBytes);
  if (head.size() >= 2 && head[0] == 0x1F && head[1] == 0x8B) return InputKind::Gzip;
  if (head.size() >= 4 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h' && head[3] >= '1' &&
      head[3] <= '9')
    return InputKind::Bzip2;
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.starts_with(std::string_view(reinterpret_cast<const char*>(kUtf8Bom), sizeof kUtf8Bom)))
    text.remove_prefix(sizeof kUtf8Bom);
  if (text.empty() || !is_text(text)) return InputKind::Other;
  const auto first = text.find_first_not_of(" \t\n\v\f\r");
  return first != std::string_view::npos && text[first] == '<' ? InputKind::Markup : InputKind::Text;
}

std::optional<Bytes> read_input_head(std::string_view path) {
  // Opened without blocking and refused unless regular, as a file read for
  // its records is, so that a FIFO or a device named by the path is neither
  // waited on nor consumed.
  auto file = RandomAccessFile::open(path);
  if (!file) return std::nullopt;
  Bytes head(kInputHeadBytes);
  const auto got = file->read_at(0, head);
  if (!got) return std::nullopt;
  head.resize(*got);
  return head;
}

bool path_names_nothing(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace vardle::backends::common
