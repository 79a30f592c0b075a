// The classic netCDF header walk on untrusted bytes: over the bytes in
// memory and over the same bytes as a file read through its moving window.
// Neither may fail, hang or read outside the file, and the two must agree.
#include <cstddef>
#include <cstdint>
#include <span>

#include "backends/cfradial1/classic_header.hpp"
#include "fuzz_support.hpp"

using namespace vardle;
namespace cf = backends::cfradial1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file("vardle-fuzz-cfradial1-header");
  const cf::ClassicHeader in_memory = cf::check_classic_header(std::span<const uint8_t>(data, size));
  if (file.hold(data, size))
    fuzz::require(cf::check_classic_header(file.path) == in_memory,
                  "the header walk over a file and over its bytes differ");
  return 0;
}
