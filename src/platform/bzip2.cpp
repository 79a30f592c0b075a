#include "platform/bzip2.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <limits>

#include <fmt/format.h>

#include "platform/kept_memory.hpp"

namespace vardle {

namespace {

// Ends the stream whatever way the decompression leaves.
struct Stream {
  bz_stream s{};
  bool live = false;
  ~Stream() {
    if (live) BZ2_bzDecompressEnd(&s);
  }
};

constexpr std::size_t kMaxCall = std::numeric_limits<unsigned>::max();

// libbz2's state comes from kept memory: a stream of 900 kB blocks takes
// 3.6 MB of it, which the C heap of every thread that decompresses would
// otherwise keep once the read is over. The block table of any block size
// asks for that of the largest, so that one handed back by any stream
// serves the next; a stream writes only the part its blocks use.
constexpr std::size_t kLargestBlockTable = std::size_t{900000} * sizeof(std::uint32_t);

void* bz_allocate(void*, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
  const bool table = bytes >= kept_memory::kMinKeptBytes && bytes <= kLargestBlockTable;
  return kept_memory::allocate_for_c(table ? kLargestBlockTable : bytes);
}
void bz_free(void*, void* p) { kept_memory::deallocate_for_c(p); }

}  // namespace

bool Bzip2Error::out_of_memory() const noexcept { return fault == Bzip2Fault::Library && status == BZ_MEM_ERROR; }

std::string bzip2_status_text(int status) {
  switch (status) {
    case BZ_SEQUENCE_ERROR: return "bzip2: sequence of operations invalid";
    case BZ_PARAM_ERROR: return "bzip2: invalid parameters";
    case BZ_DATA_ERROR: return "bzip2: invalid data";
    case BZ_DATA_ERROR_MAGIC: return "bzip2: bz2 header missing";
    case BZ_MEM_ERROR: return "bzip2: out of memory";
    default: return fmt::format("bzip2: unexpected status {}", status);
  }
}

Result<Bzip2Output, Bzip2Error> bzip2_decompress(std::span<const uint8_t> input, std::size_t max_output,
                                                 std::size_t initial_capacity, ByteBuffer reuse,
                                                 Bzip2Progress progress) {
  // Before any memory is taken: a stream that is not wanted costs nothing.
  if (!progress(0)) return Bzip2Error{Bzip2Fault::Stopped, 0};
  Stream z;
  z.s.bzalloc = bz_allocate;
  z.s.bzfree = bz_free;
  if (const int rc = BZ2_bzDecompressInit(&z.s, 0, 0); rc != BZ_OK) return Bzip2Error{Bzip2Fault::Library, rc};
  z.live = true;

  // The buffer may grow to one byte past the cap: a stream that fills that
  // byte holds more than the cap allows, one that ends within it does not.
  const std::size_t hard_limit = max_output + 1;
  Bzip2Output out;
  out.bytes = std::move(reuse);
  // The whole capacity is room for output: a block's size class may be
  // larger than what was asked.
  out.bytes.reserve(std::clamp<std::size_t>(initial_capacity, 1, hard_limit));
  out.bytes.resize(std::min(out.bytes.capacity(), hard_limit));
  // A failed stream's buffer is not kept for reuse: how far it grew says
  // nothing of the next stream's size.
  const auto fail = [&out](Bzip2Fault fault, int status = 0) -> Bzip2Error {
    out.bytes.discard();
    return {fault, status};
  };
  std::size_t produced = 0, consumed = 0;
  for (;;) {
    const std::size_t offered = std::min(input.size() - consumed, kMaxCall);
    const std::size_t room = std::min(out.bytes.size() - produced, kBzip2Step);
    // libbz2 does not write through next_in; the cast only matches its API.
    z.s.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data() + consumed));
    z.s.avail_in = static_cast<unsigned>(offered);
    z.s.next_out = reinterpret_cast<char*>(out.bytes.data() + produced);
    z.s.avail_out = static_cast<unsigned>(room);
    const int rc = BZ2_bzDecompress(&z.s);
    const std::size_t took = offered - z.s.avail_in, gave = room - z.s.avail_out;
    consumed += took;
    produced += gave;
    if (gave != 0 && !progress(produced)) return fail(Bzip2Fault::Stopped);
    if (rc == BZ_STREAM_END) {
      if (produced > max_output) return fail(Bzip2Fault::TooLarge);
      break;
    }
    if (rc != BZ_OK) return fail(Bzip2Fault::Library, rc);
    if (z.s.avail_out == 0) {
      if (produced < out.bytes.size()) continue;  // a step's room filled, the buffer has more
      if (out.bytes.size() >= hard_limit) return fail(Bzip2Fault::TooLarge);
      out.bytes.reserve(std::min(hard_limit, out.bytes.size() * 2));
      out.bytes.resize(std::min(out.bytes.capacity(), hard_limit));
      continue;
    }
    // Output room left: libbz2 wants more input. With none left (or no
    // progress at all) the input ended inside the stream.
    if (consumed == input.size() || (took == 0 && gave == 0)) return fail(Bzip2Fault::EndedEarly);
  }
  out.bytes.resize(produced);
  out.consumed = consumed;
  return out;
}

}  // namespace vardle
