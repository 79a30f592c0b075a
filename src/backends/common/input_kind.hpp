// What an input that failed to read is, told from its first bytes: the
// commonest wrong inputs (an empty file, a compressed archive, a text or
// HTML page saved under a radar file's name) have signatures that no radar
// format starts with. Nothing here runs on a read that succeeds: the module
// asks only once a read, scan or detection has failed, to say more than the
// reader's own error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/bytes.hpp"

namespace vardle::backends::common {

enum class InputKind : uint8_t {
  Other,   // none of the kinds below
  Empty,   // no bytes at all
  Gzip,    // 1F 8B, the gzip signature
  Bzip2,   // "BZh" and a block-size digit 1 to 9, a bzip2 stream
  Markup,  // text whose first character (after a byte-order mark and white space) is '<': HTML, XML
  Text,    // UTF-8 text throughout, without NUL or control characters other than white space
};

// How many first bytes of an input are judged: enough that a binary header
// shows its first non-text byte, and a page of text is told from radar data.
inline constexpr std::size_t kInputHeadBytes = 512;

// The kind of an input from its first bytes (at most kInputHeadBytes of them
// are looked at). A UTF-8 sequence cut short by the end of `head` still
// counts as text, since the head may end inside it.
InputKind classify_input_head(ByteView head) noexcept;

// The first kInputHeadBytes bytes of a regular file (fewer when it is
// shorter), in one open and read. nullopt when the path holds a NUL byte,
// cannot be opened, is not a regular file (a FIFO is never waited on, a
// device never read) or the read fails.
std::optional<Bytes> read_input_head(std::string_view path);

// Whether nothing exists at the path: a component of it is missing (ENOENT,
// a dangling symbolic link included) or is not a directory (ENOTDIR). False
// for a path that holds a NUL byte, for an existing file, and when the test
// itself fails otherwise (no permission to search a directory).
bool path_names_nothing(std::string_view path);

}  // namespace vardle::backends::common
