// The Level II message layer on an uncompressed message stream (what one LDM
// record decompresses to): framing, segment reassembly and the message body
// parsers, then the decoding of the stream into a record of radials.
// Reaches the parsers directly, without a bzip2 stream in front of them.
#include <cstddef>
#include <cstdint>

#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardle;
  const nexrad::ByteView stream(data, size);
  auto messages = nexrad::read_messages(stream);
  auto record = nexrad::decode_record(stream);
  // Both walk the same stream the same way: they fail together.
  fuzz::require(messages.ok() == record.ok(), "read_messages and decode_record disagree");
  if (!record.ok()) {
    const Error e = record.error().to_error();
    static constexpr std::string_view kTexts[] = {
        "unexpected EOF at offset {}: needed {} bytes, {} available",
        "malformed header at offset {}: {}",
    };
    fuzz::require_error(e, {ErrorKind::Decode}, kTexts);
  }
  return 0;
}
