// Level III product decoding from untrusted bytes. The clock of the
// future-scan-time check is pinned so that a run is reproducible.
#include <cstddef>
#include <cstdint>

#include "backends/nexrad_level3/decode.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vardle;

// Every message the product decoder may carry.
constexpr std::string_view kTexts[] = {
    "no digital radial message header found (known message codes {})",
    "no AWIPS product id in the text header",
    "truncated before the product description block ({} bytes, need {})",
    "implausible scan date/time (days={}, seconds={})",
    "scan time is {:.0} days in the future",
    "product code {} disagrees with message code {}",
    "site position ({}, {}) is not on Earth",
    "corrupt bzip2 payload: {}",
    "payload exceeds the {}-byte decompression cap",
    "bzip2 stream ends mid-payload",
    "{} unexpected bytes after the bzip2 stream",
    "uncompressed payload of {} bytes exceeds the {}-byte decompression cap",
    "symbology block truncated ({} bytes)",
    "bad symbology header (divider={}, block_id={})",
    "unsupported symbology packet code {} (0x{:04x})",
    "empty sweep ({} radials x {} bins)",
    "{}x{} = {} gates exceeds the {}-gate cap",
    "first range bin {} is not 0; unsupported",
    "{}x{} needs {} bytes, only {} remain",
    "truncated at radial {}/{}",
    "radial {} has an implausible width {} deg",
    "radial {} declares {} bytes for {} bins",
    "radial {} RLE runs expand to {} bins, expected {}",
    "truncated XDR payload while reading {} ({} bytes, need {})",
    "XDR string length {} exceeds the {}-byte cap",
    "XDR int array length {} exceeds the {}-element cap",
    "XDR list length {} exceeds the {}-element cap",
    "unsupported generic-data-packet component type {} (only radial/1 is decoded)",
    "generic data packet geometry {}x{} is implausible (both must be positive)",
    "generic data packet declares {} radials, exceeding the {}-radial cap",
    "radial {} declares {} bins, expected {} (from radial 0)",
    "radial {} data array has {} elements, expected {} (its own num_bins)",
    "radial {} gate {} raw level {} is outside u16 range",
    "generic data packet declares {} components, expected exactly 1",
    "XDR payload has {} bytes left over after parsing (expected 0)",
    "decode scheme produced unexpected raw-code width (expected {}, got {})",
    "non-finite or zero value scale {}",
    "non-finite value offset {}",
    "non-positive value increment {}",
};

// The decoder receives this function instead of reading the wall clock, so the future-scan-time
// check compares every product against one fixed instant, and the same input gives the same
// outcome on every run.
UtcDateTime pinned_now() {
  // 2026-01-01T00:00:00Z: after every sample product.
  return UtcDateTime::from_unix(1767225600);
}

}  // namespace

// Each input is decoded as a single product. A failure must be of the Decode kind and carry one of
// the listed texts. A success must hold exactly one sweep with exactly one moment and must pass
// the shared shape checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace l3 = vardle::backends::nexrad_level3::decode;
  // The clock is passed as a function, so the decoder calls it only when it needs the current
  // time.
  auto volume = l3::decode_product(l3::ByteView(data, size), pinned_now);
  if (!volume.ok()) {
    // Each placeholder stands for a non-empty run of characters. For example, "truncated at radial
    // 3/360" matches "truncated at radial {}/{}": the first placeholder takes "3" and the second
    // takes "360". The placeholders are not checked for their type.
    fuzz::require_error(volume.error(), {ErrorKind::Decode}, kTexts);
    return 0;
  }
  const VolumeData& v = volume.value();
  // require aborts on failure, so sweeps[0] below is reached only once this count has been
  // confirmed.
  fuzz::require(v.sweeps.size() == 1, "a product holds one sweep");
  fuzz::require(v.sweeps[0].moment_map.size() == 1, "a product holds one moment");
  // This confirms that there is one group name per sweep and that each moment grid has one row per
  // ray and one column per gate. It also formats both coverage times.
  fuzz::check_volume(v);
  return 0;
}
