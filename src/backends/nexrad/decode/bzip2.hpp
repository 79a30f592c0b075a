// The record stage's decompression, over the one libbz2 wrapper
// (platform/bzip2.hpp): the buffer form every read decompresses its LDM
// records into, charging the bytes as they come; the same with the output
// cap as a parameter and into plain bytes (tests use small caps); the volume
// cap's error; and the order a read starts its records in.
#pragma once

#include <string>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "platform/bzip2.hpp"
#include "platform/bytes.hpp"

namespace vardle::nexrad {

// The cause text of a libbz2 status code ("bzip2: invalid data", ...).
std::string bzip2_error_text(int status);

DecodeResult<Bytes> decompress_ldm_record_capped(const LdmRecord& record, std::size_t max_output);
// The same into a buffer that is never copied or zero-filled. It starts
// with room for the largest record decompressed lately (at most
// kMostRecordRoom), or four times the compressed size if that is more, and
// doubles as needed. `progress` hears of the bytes as they are produced and
// may stop the record (see bzip2_decompress).
DecodeResult<ByteBuffer> decompress_ldm_record_buffer(const LdmRecord& record, std::size_t max_output,
                                                      Bzip2Progress progress = {});

inline constexpr std::size_t kMostRecordRoom = std::size_t{4} << 20;

// The error of the record (at its control word's offset) whose decompressed
// bytes take the volume, in stream order, past its summed cap.
NexradDecodeError volume_cap_error(std::size_t control_offset, std::size_t volume_cap);

// The order in which a record stage starts its records: largest first, so
// that no long record is left to the end while the other workers sit idle;
// equal sizes in record order.
std::vector<std::size_t> largest_first_order(const std::vector<LdmRecord>& records);

}  // namespace vardle::nexrad
