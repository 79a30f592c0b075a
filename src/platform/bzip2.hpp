// One bzip2 stream decompressed into memory, with a caller-given output cap.
// Failures are neutral (what went wrong, and libbz2's status where it gave
// one); each format turns them into its own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "error.hpp"
#include "platform/bytes.hpp"

namespace vardle {

enum class Bzip2Fault : uint8_t {
  Library,     // libbz2 returned an error status (`status`)
  EndedEarly,  // the input ended before the end of the stream
  TooLarge,    // the stream holds more than the output cap
};

struct Bzip2Error {
  Bzip2Fault fault = Bzip2Fault::Library;
  int status = 0;  // libbz2's status code for Library, else 0
  // libbz2's own allocator found no memory (BZ_MEM_ERROR): callers mark
  // their error as an allocation failure.
  bool out_of_memory() const noexcept;
};

struct Bzip2Output {
  ByteBuffer bytes;          // the decompressed stream
  std::size_t consumed = 0;  // input bytes the stream took; the rest follows it
};

// Decompresses the first bzip2 stream of `input` (small-memory mode off,
// verbosity 0); bytes after its end are left alone. At most `max_output`
// bytes are produced: a stream holding more fails with TooLarge. The output
// buffer starts with room for `initial_capacity` bytes (bounded by the cap)
// and doubles as needed. A buffer given in `reuse` is written over (its
// capacity saves allocating and touching fresh memory).
Result<Bzip2Output, Bzip2Error> bzip2_decompress(std::span<const uint8_t> input, std::size_t max_output,
                                                 std::size_t initial_capacity, ByteBuffer reuse = {});

// libbz2's status as text: "bzip2: invalid data", "bzip2: bz2 header
// missing", "bzip2: sequence of operations invalid", "bzip2: invalid
// parameters", "bzip2: out of memory", else "bzip2: unexpected status {}".
std::string bzip2_status_text(int status);

}  // namespace vardle
