// Per-record decode: bzip2 decompression of one LDM record (over the one
// libbz2 wrapper in platform/bzip2.hpp) and the walk of its messages into a
// decoded record, whose radials view the record's bytes; and the order a
// read starts its records in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "platform/bytes.hpp"
#include "platform/bzip2.hpp"

namespace vardle::nexrad {

// The cause text of a libbz2 status code ("bzip2: invalid data", ...).
std::string bzip2_error_text(int status);

// The most room a record's buffer starts with.
inline constexpr std::size_t kMostRecordRoom = std::size_t{4} << 20;

// Decompresses the record's payload as one bzip2 stream (bytes after the end
// of the first stream are ignored) into a buffer that is never copied or
// zero-filled; its view is the record's message stream. At most `max_output`
// bytes are produced (tests use small caps). Failures are DecompressionFailed
// at the record's control-word position. The buffer starts with room for the
// largest record decompressed lately (at most kMostRecordRoom), or four
// times the compressed size if that is more, and doubles as needed.
// `progress` hears of the bytes as they are produced and may stop the record
// (see bzip2_decompress).
DecodeResult<ByteBuffer> decompress_ldm_record(const LdmRecord& record,
                                               std::size_t max_output = kMaxDecompressedRecordBytes,
                                               Bzip2Progress progress = {});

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

// The order in which a record stage starts its records: largest first, so
// that no long record is left to the end while the other workers sit idle;
// equal sizes in record order.
std::vector<std::size_t> largest_first_order(const std::vector<LdmRecord>& records);

}  // namespace vardle::nexrad
