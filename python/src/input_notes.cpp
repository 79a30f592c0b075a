#include "input_notes.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "backends/common/input_kind.hpp"
#include "backends/common/sniff.hpp"
#include "backends/registry.hpp"
#include "pyref.hpp"

namespace vardle::py {

namespace {

using backends::common::InputKind;
using backends::common::kInputHeadBytes;

// What a function is given and what it does with it.
enum class Form : uint8_t { Path, Data, Chunks };
enum class Task : uint8_t { Read, Scan, Detect };

struct EntryFacts {
  std::string_view function;
  std::string_view backend;  // the registry name of the format it reads; empty for a detection
  Form form;
  Task task;
};

constexpr EntryFacts kEntries[] = {
    {"read_nexrad", "nexrad_level2", Form::Path, Task::Read},
    {"scan_nexrad", "nexrad_level2", Form::Path, Task::Scan},
    {"read_nexrad_bytes", "nexrad_level2", Form::Data, Task::Read},
    {"scan_nexrad_bytes", "nexrad_level2", Form::Data, Task::Scan},
    {"read_nexrad_chunks", "nexrad_level2", Form::Chunks, Task::Read},
    {"scan_nexrad_chunks", "nexrad_level2", Form::Chunks, Task::Scan},
    {"read_sigmet", "sigmet", Form::Path, Task::Read},
    {"scan_sigmet", "sigmet", Form::Path, Task::Scan},
    {"read_sigmet_bytes", "sigmet", Form::Data, Task::Read},
    {"read_cfradial1", "cfradial1", Form::Path, Task::Read},
    {"scan_cfradial1", "cfradial1", Form::Path, Task::Scan},
    {"auto_backend_name", "", Form::Path, Task::Detect},
    {"auto_backend_name_for_bytes", "", Form::Data, Task::Detect},
};

// Each format the registry detects, and the module functions that read it;
// an empty name where there is none.
struct FormatFacts {
  std::string_view backend;
  std::string_view what;
  std::string_view read_path, scan_path, read_bytes, scan_bytes;
};

constexpr FormatFacts kFormats[] = {
    {"nexrad_level2", "a NEXRAD Level II file", "read_nexrad", "scan_nexrad", "read_nexrad_bytes",
     "scan_nexrad_bytes"},
    {"sigmet", "a SIGMET/IRIS RAW file", "read_sigmet", "scan_sigmet", "read_sigmet_bytes", ""},
    {"cfradial1", "a CfRadial1 (netCDF) file", "read_cfradial1", "scan_cfradial1", "", ""},
    {"nexrad_level3", "a NEXRAD Level III product", "", "", "", ""},
};

const EntryFacts* entry_facts(std::string_view function) {
  for (const auto& e : kEntries)
    if (e.function == function) return &e;
  return nullptr;
}

const FormatFacts* format_facts(std::string_view backend) {
  for (const auto& f : kFormats)
    if (f.backend == backend) return &f;
  return nullptr;
}

// The function of `format` that does `task` on a file path.
std::string_view path_function(const FormatFacts& format, Task task) {
  return task == Task::Scan ? format.scan_path : format.read_path;
}

// The function of `format` that does `task` on bytes in memory; empty when
// there is none.
std::string_view bytes_function(const FormatFacts& format, Task task) {
  return task == Task::Scan ? format.scan_bytes : format.read_bytes;
}

// One byte of a sequence item, as arg_bytes converts it.
std::optional<uint8_t> byte_item(PyObject* seq, Py_ssize_t i) {
  PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
  if (!item) return std::nullopt;
  PyRef index = PyRef::steal(PyNumber_Index(item.get()));
  if (!index) return std::nullopt;
  const long v = PyLong_AsLong(index.get());
  if (v < 0 || v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

// The first `limit` bytes of a bytes-like argument, as arg_bytes would have
// made them; nullopt when they cannot be had (a Python error may be set).
std::optional<Bytes> head_of_data(PyObject* obj, std::size_t limit) {
  const uint8_t* p = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(obj)) {
    p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    size = PyBytes_GET_SIZE(obj);
  } else if (PyByteArray_Check(obj)) {
    p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    size = PyByteArray_GET_SIZE(obj);
  }
  if (p != nullptr) return Bytes(p, p + std::min(static_cast<std::size_t>(size), limit));
  if (PyUnicode_Check(obj)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return std::nullopt;
  Bytes head;
  // A claimed length is not trusted for the allocation; the items end it.
  for (Py_ssize_t i = 0; i < n && head.size() < limit; ++i) {
    auto b = byte_item(obj, i);
    if (!b) return std::nullopt;
    head.push_back(*b);
  }
  return head;
}

// The first bytes of the chunks joined, the way the read joins them.
std::optional<Bytes> head_of_chunks(PyObject* obj) {
  if (PyUnicode_Check(obj)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return std::nullopt;
  Bytes head;
  for (Py_ssize_t i = 0; i < n && head.size() < kInputHeadBytes; ++i) {
    PyRef chunk = PyRef::steal(PySequence_GetItem(obj, i));
    if (!chunk) return std::nullopt;
    auto part = head_of_data(chunk.get(), kInputHeadBytes - head.size());
    if (!part) return std::nullopt;
    head.insert(head.end(), part->begin(), part->end());
  }
  return head;
}

std::optional<std::string_view> path_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::string compressed_note(const EntryFacts& entry, InputKind kind) {
  const std::string_view method = kind == InputKind::Gzip ? "gzip" : "bzip2";
  const std::string_view module = kind == InputKind::Gzip ? "gzip" : "bz2";
  if (entry.form == Form::Chunks)
    return fmt::format(
        "the input is {}-compressed; decompress each chunk first, e.g. with {}.decompress, and "
        "pass the decompressed chunks to {}",
        method, module, entry.function);
  std::string_view twin = "auto_backend_name_for_bytes";
  if (entry.task != Task::Detect) twin = bytes_function(*format_facts(entry.backend), entry.task);
  if (twin.empty())
    return fmt::format(
        "the input is {}-compressed; decompress it to a file first, e.g. with {}.open and "
        "shutil.copyfileobj, and pass that file's path: {} has no bytes form",
        method, module, entry.function);
  return fmt::format(
      "the input is {}-compressed; decompress it first, e.g. with {}.decompress, and pass the "
      "bytes to {}",
      method, module, twin);
}

// The note for an input that another reader's detection recognises.
std::string other_format_note(const EntryFacts& entry, const FormatFacts& format) {
  if (format.read_path.empty())
    return fmt::format("this looks like {}, which this module detects but does not read",
                       format.what);
  if (entry.form == Form::Path)
    return fmt::format("this looks like {}: use {}", format.what, path_function(format, entry.task));
  std::string_view fn = bytes_function(format, entry.task);
  if (fn.empty()) fn = format.read_bytes;  // no bytes form of the scan: the read has one
  if (fn.empty())
    return fmt::format("this looks like {}: write it to a file and use {} (it has no bytes form)",
                       format.what, path_function(format, entry.task));
  return fmt::format("this looks like {}: use {}", format.what, fn);
}

// The registry name of the format that detection finds in the head, judged
// on as many bytes as a path's detection reads; empty when none is found.
std::string_view detected_format(ByteView head) {
  auto found = backends::auto_backend_for_bytes(
      head.first(std::min(head.size(), backends::common::sniff::kSniffHeadBytes)));
  if (!found.ok()) return {};
  return found.value()->name();
}

// The note on the input of `entry`, if it is one of the wrong inputs told.
std::optional<std::string> note_on_input(const EntryFacts& entry, PyObject* input) {
  std::optional<Bytes> head;
  switch (entry.form) {
    case Form::Path: {
      auto path = path_text(input);
      if (!path) return std::nullopt;
      if (entry.task == Task::Detect && backends::common::path_names_nothing(*path))
        return "the file does not exist, and its name matches no reader";
      head = backends::common::read_input_head(*path);
      break;
    }
    case Form::Data: head = head_of_data(input, kInputHeadBytes); break;
    case Form::Chunks: head = head_of_chunks(input); break;
  }
  if (!head) return std::nullopt;
  const InputKind kind = backends::common::classify_input_head(*head);
  switch (kind) {
    case InputKind::Empty: return "the input is empty (0 bytes), as a failed download leaves it";
    case InputKind::Gzip:
    case InputKind::Bzip2: return compressed_note(entry, kind);
    default: break;
  }
  // Detection runs first: a header that detection recognises is that
  // format's, however much of it reads as text. The reader's own format
  // failed for a reason its error tells.
  if (entry.task != Task::Detect) {
    const std::string_view found = detected_format(*head);
    if (found == entry.backend) return std::nullopt;
    if (const FormatFacts* format = found.empty() ? nullptr : format_facts(found))
      return other_format_note(entry, *format);
  }
  if (kind == InputKind::Markup)
    return "the input is an HTML or XML page, not radar data: often a web server's error page "
           "saved under the radar file's name; check the download";
  if (kind == InputKind::Text)
    return "the input is text, not radar data: often an error message saved under the radar "
           "file's name; check the download";
  return std::nullopt;
}

// Whether the failure can be the input's kind: not an allocation failure,
// not the chunk list's own refusal (ValueError), not the input's I/O.
bool may_note(const Error& error, const PendingError& pending) {
  return pending.cls == ExcClass::RuntimeError && error.kind() != ErrorKind::Io;
}

// Adds `note` to the exception that is raised; without memory for it the
// exception goes on without its note.
void add_note_to_raised(std::string_view note) noexcept {
  PyObject* exc = compat::take_raised_exception();
  if (exc == nullptr) return;
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
  if (!text || !compat::add_note(exc, text.get())) PyErr_Clear();
  compat::restore_raised_exception(exc);
}

}  // namespace

Outcome raise_noting_input(std::string_view function, PyObject* input, const Error& error,
                           PendingError pending) {
  std::optional<std::string> note;
  const EntryFacts* entry = entry_facts(function);
  if (entry != nullptr && input != nullptr && may_note(error, pending) && !PyErr_Occurred()) {
    // The note is extra: whatever goes wrong while it is found (a sequence
    // that raises, no memory) leaves the error as it stands, without a note.
    try {
      note = note_on_input(*entry, input);
    } catch (...) {
      note.reset();
    }
    if (PyErr_Occurred()) {
      PyErr_Clear();
      note.reset();
    }
  }
  raise_pending(pending);
  if (note) add_note_to_raised(*note);
  return Outcome::raised();
}

}  // namespace vardle::py
