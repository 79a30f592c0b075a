// The libbz2 wrapper behind decompress_ldm_record and the record stage, with
// their output caps as parameters (tests use small ones).
#pragma once

#include <string>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "platform/file_io.hpp"

namespace vardle::nexrad {

// The cause text of a libbz2 status code ("bzip2: invalid data", ...).
std::string bzip2_error_text(int status);

DecodeResult<Bytes> decompress_ldm_record_capped(const LdmRecord& record, std::size_t max_output);

// decode_records_parallel with the cap on the records' summed decompressed
// size as a parameter.
DecodeResult<std::vector<DecodedRecord>> decode_records_parallel_capped(const std::vector<LdmRecord>& records,
                                                                        std::size_t volume_cap);

}  // namespace vardle::nexrad
