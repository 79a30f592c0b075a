// One bzip2 stream decompressed into memory, with a caller-given output cap.
// Failures are neutral (what went wrong, and libbz2's status where it gave
// one); each format turns them into its own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "error.hpp"
#include "platform/file_io.hpp"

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

// A byte buffer from malloc that grows with realloc: growing a large buffer
// moves no bytes where the allocator can remap its pages, and nothing is
// zero-filled before libbz2 writes it.
class MallocBuffer {
 public:
  MallocBuffer() = default;
  MallocBuffer(MallocBuffer&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  MallocBuffer& operator=(MallocBuffer&& other) noexcept;
  MallocBuffer(const MallocBuffer&) = delete;
  MallocBuffer& operator=(const MallocBuffer&) = delete;
  ~MallocBuffer();

  // New size; the first min(old, new) bytes are kept, the rest is
  // uninitialised. Growing past the capacity reallocates to exactly n.
  // Throws std::bad_alloc when memory runs out.
  void resize(std::size_t n);
  // Capacity of at least n bytes; the size is unchanged.
  void reserve(std::size_t n);
  // Gives the capacity beyond the size back (in place: no bytes move).
  void shrink_to_fit();
  void reset() noexcept;
  std::size_t capacity() const noexcept { return capacity_; }

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::span<const uint8_t> view() const noexcept { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct Bzip2Output {
  MallocBuffer bytes;        // the decompressed stream
  std::size_t consumed = 0;  // input bytes the stream took; the rest follows it
};

// Decompresses the first bzip2 stream of `input` (small-memory mode off,
// verbosity 0); bytes after its end are left alone. At most `max_output`
// bytes are produced: a stream holding more fails with TooLarge. The output
// buffer starts at `initial_capacity` bytes (bounded by the cap) and doubles
// as needed. A buffer given in `reuse` is written over (its capacity saves
// allocating and touching fresh memory).
Result<Bzip2Output, Bzip2Error> bzip2_decompress(std::span<const uint8_t> input, std::size_t max_output,
                                                 std::size_t initial_capacity, MallocBuffer reuse = {});

// libbz2's status as text: "bzip2: invalid data", "bzip2: bz2 header
// missing", "bzip2: sequence of operations invalid", "bzip2: invalid
// parameters", "bzip2: out of memory", else "bzip2: unexpected status {}".
std::string bzip2_status_text(int status);

}  // namespace vardle
