// Per-record decode: bzip2 decompression of one LDM record, the conversion of
// its messages into owned radials, and the parallel decode of a record list.
#pragma once

#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "platform/file_io.hpp"

namespace vardle::nexrad {

// Decompresses the record's payload as one bzip2 stream (bytes after the end
// of the first stream are ignored). Failures are DecompressionFailed at the
// record's control-word position; the output is capped at
// kMaxDecompressedRecordBytes.
DecodeResult<Bytes> decompress_ldm_record(const LdmRecord& record);

// Reads the messages of one stream and keeps its radials (MSG_1 and MSG_31),
// its first MSG_2, its first MSG_5 and the site of its first MSG_31 with a
// VOL block. The result owns all its data.
DecodeResult<DecodedRecord> decode_record(ByteView stream);

// MSG_1 and MSG_31 radials in the common form (exposed for tests and tools).
Radial radial_from_msg1(const Msg1Radial& m);
Radial radial_from_msg31(const Msg31Radial& m);

// Decompresses and decodes every record on the worker pool; results in
// record order, or the first failure stored (no partial result).
DecodeResult<std::vector<DecodedRecord>> decode_records_parallel(const std::vector<LdmRecord>& records);

}  // namespace vardle::nexrad
