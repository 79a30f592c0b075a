/*
 * Recognizes a file's format from its name and first bytes, checked against a backend's SniffSpec.
 * sniff_file tries the extension, then the name test, and reads the head only when the spec has
 * magics or a header test. sniff_head runs those content tests on bytes already read. file_name
 * and path_extension work on the path text alone, without touching the file system.
 */
#include "backends/common/sniff.hpp"

#include <cstring>

#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace vardle::backends::common::sniff {

// E.g. "a/b/./" reduces to "b", while ".", "..", "/" and "" all give an empty view.
std::string_view file_name(std::string_view path) {
  // Drop trailing separators and "." components.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    if (last == "." || last == ".." || last.empty()) return {};
    return last;
  }
}

bool path_extension(std::string_view path, std::string_view* ext) {
  const std::string_view name = file_name(path);
  if (name.empty()) return false;
  // The last dot splits off the extension: "x.tar.gz" gives "gz", ".bashrc" has none, and "x."
  // gives an empty extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  *ext = name.substr(dot + 1);
  return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded; bytes from 0x80 up must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool starts_with(ByteView head, std::span<const uint8_t> magic) noexcept {
  // An empty magic matches any head and skips memcmp.
  return head.size() >= magic.size() &&
         (magic.empty() || std::memcmp(head.data(), magic.data(), magic.size()) == 0);
}

bool sniff_head(ByteView head, const SniffSpec& spec) {
  for (const auto& m : spec.magics)
    if (starts_with(head, m)) return true;
  return spec.header_check && spec.header_check(head);
}

bool sniff_file(std::string_view path, const SniffSpec& spec) {
  std::string_view ext;
  // An extension that is not valid UTF-8 is never compared, but the name and content tests still
  // run.
  if (path_extension(path, &ext) && utf8_valid(ext)) {
    for (auto e : spec.extensions)
      if (ascii_iequal(ext, e)) return true;
  }
  if (spec.name_check && spec.name_check(path)) return true;
  if (spec.magics.empty() && !spec.header_check) return false;
  const auto head = read_file_head(path, kSniffHeadBytes);
  if (!head) return false;
  return sniff_head(ByteView(head->data(), head->size()), spec);
}

}  // namespace vardle::backends::common::sniff
