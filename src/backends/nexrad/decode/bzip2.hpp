// The libbz2 wrapper behind decompress_ldm_record, with the output cap as a
// parameter (tests use a small one).
#pragma once

#include <string>

#include "backends/nexrad/decode/model.hpp"
#include "platform/file_io.hpp"

namespace vardle::nexrad {

// The cause text of a libbz2 status code ("bzip2: invalid data", ...).
std::string bzip2_error_text(int status);

DecodeResult<Bytes> decompress_ldm_record_capped(const LdmRecord& record, std::size_t max_output);

}  // namespace vardle::nexrad
