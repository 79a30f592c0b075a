// One bzip2 stream decompressed into memory, with a caller-given output cap
// and an optional progress hook that may stop it. Failures are neutral (what
// went wrong, and libbz2's status where it gave one); each format turns them
// into its own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "error.hpp"
#include "platform/bytes.hpp"

namespace vardle {

enum class Bzip2Fault : uint8_t {
  Library,     // libbz2 returned an error status (`status`)
  EndedEarly,  // the input ended before the end of the stream
  TooLarge,    // the stream holds more than the output cap
  Stopped,     // the progress hook asked to stop
};

struct Bzip2Error {
  Bzip2Fault fault = Bzip2Fault::Library;
  int status = 0;  // libbz2's status code for Library, else 0
  // libbz2's own allocator found no memory (BZ_MEM_ERROR): callers mark
  // their error as an allocation failure.
  bool out_of_memory() const noexcept;
};

// Output room offered to each libbz2 step: the most a progress hook can
// fall behind the bytes produced, and enough that a step's fixed cost (the
// call, the hook) is lost in the work of producing it.
inline constexpr std::size_t kBzip2Step = std::size_t{1} << 20;

// A progress hook, told the bytes produced so far before the first output
// and after every step that produced some; false stops the stream. It
// refers to a callable the caller keeps alive across the call; empty, it
// never stops.
class Bzip2Progress {
 public:
  Bzip2Progress() = default;
  template <typename F>
    requires(!std::is_same_v<std::remove_cv_t<F>, Bzip2Progress> && std::is_invocable_r_v<bool, F&, std::size_t>)
  Bzip2Progress(F& f) noexcept
      : target_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* t, std::size_t produced) { return (*static_cast<F*>(t))(produced); }) {}
  bool operator()(std::size_t produced) const { return !call_ || call_(target_, produced); }

 private:
  void* target_ = nullptr;
  bool (*call_)(void*, std::size_t) = nullptr;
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
// capacity saves allocating and touching fresh memory). Each step offers
// libbz2 at most kBzip2Step bytes of room, and `progress` hears of every
// step's output before the step's status is looked at, so the count it last
// heard of is what the stream produced before its end or its failure,
// whatever the room and the initial capacity (why, and what relies on it:
// docs/DEVELOPING.md, "Stream order decides"). On any failure, a stop
// included, the buffer goes back to the system before the call returns (it
// is not kept for reuse).
Result<Bzip2Output, Bzip2Error> bzip2_decompress(std::span<const uint8_t> input, std::size_t max_output,
                                                 std::size_t initial_capacity, ByteBuffer reuse = {},
                                                 Bzip2Progress progress = {});

// libbz2's status as text: "bzip2: invalid data", "bzip2: bz2 header
// missing", "bzip2: sequence of operations invalid", "bzip2: invalid
// parameters", "bzip2: out of memory", else "bzip2: unexpected status {}".
std::string bzip2_status_text(int status);

}  // namespace vardle
