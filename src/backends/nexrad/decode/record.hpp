// Per-record decode: bzip2 decompression of one LDM record and the walk of
// its messages into a decoded record, whose radials view the record's bytes.
#pragma once

#include "backends/nexrad/decode/model.hpp"
#include "platform/bytes.hpp"

namespace vardle::nexrad {

// Decompresses the record's payload as one bzip2 stream (bytes after the end
// of the first stream are ignored). Failures are DecompressionFailed at the
// record's control-word position; the output is capped at
// kMaxDecompressedRecordBytes.
DecodeResult<Bytes> decompress_ldm_record(const LdmRecord& record);

// Decodes the messages of one stream into a record: its radials (MSG_1 and
// MSG_31, with their moments unless `keep_moments` is false, for reads of
// the metadata alone), its first MSG_2, its first MSG_5, the site of its
// first MSG_31 with a VOL block, and the pattern number in the header of its
// first MSG_1. The MSG_31 moments view `stream`, which the record takes;
// the MSG_1 gate words are the record's own. With StreamEnd::Input a last
// message cut short by the end of the input is dropped and `cut` is set (see
// walk_messages).
DecodeResult<DecodedRecord> decode_record(ByteBuffer stream, StreamEnd end = StreamEnd::Record,
                                          bool keep_moments = true);
// The same over bytes that the caller keeps alive as long as the record's
// radials are read (the read's own input); the record's `stream` is empty.
DecodeResult<DecodedRecord> decode_record(ByteView stream, StreamEnd end = StreamEnd::Record,
                                          bool keep_moments = true);

}  // namespace vardle::nexrad
