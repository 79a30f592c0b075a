// The note that tells what a wrong input is, beside the error text of a
// failed read, scan or detection.
//
// The error texts of the readers say where decoding stopped ("needed
// 529205260 bytes, 2361374 available"), which for the commonest wrong
// inputs reads like an internal fault. Once a function's core call has
// failed, its entry raises the converted error through this hook instead of
// returning it:
//
//   if (!volume.ok())
//     return raise_noting_input(kReadNexrad.name, raw_arg<"path">(argv), volume.error(),
//                               reader_error("Failed to read NEXRAD file: {}", volume.error()));
//
// The exception's type and text stay the converted error's; one note
// (`__notes__`) is added when the input is empty, gzip- or bzip2-compressed,
// recognised by another reader's detection, text or an HTML/XML page, or for
// a detection, a path where nothing exists. What the input is comes from a
// small head of it taken again here: the file's first bytes, or the first
// bytes of the argument object, which the call still holds. Nothing of this
// runs while a read succeeds. A head that cannot be taken (the file is gone,
// the sequence raises) gives no note and leaves the error as it was, and so
// does an error that is no RuntimeError (MemoryError, the chunk list's
// ValueError) or that the input's own I/O raised.
#pragma once

#include <string_view>

#include "compat.hpp"
#include "errors.hpp"

namespace vardle::py {

// Raises `pending`, the converted `error` of the module function called
// `function`, with the note on its input when there is one; `input` is the
// function's first argument as given (borrowed): a path str, a bytes-like
// object or a chunk sequence. Returns Outcome::raised().
Outcome raise_noting_input(std::string_view function, PyObject* input, const Error& error,
                           PendingError pending);

}  // namespace vardle::py
