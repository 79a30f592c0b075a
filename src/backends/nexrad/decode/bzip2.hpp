// What the record stage needs beside the decompression of one record
// (decompress_ldm_record in record.hpp, over the one libbz2 wrapper in
// platform/bzip2.hpp): the cause texts of libbz2's status codes, the volume
// cap's error, and the order a read starts its records in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "backends/nexrad/decode/model.hpp"

namespace vardle::nexrad {

// The cause text of a libbz2 status code ("bzip2: invalid data", ...).
std::string bzip2_error_text(int status);

// The error of the record (at its control word's offset) whose decompressed
// bytes take the volume, in stream order, past its summed cap.
NexradDecodeError volume_cap_error(std::size_t control_offset, std::size_t volume_cap);

// The order in which a record stage starts its records: largest first, so
// that no long record is left to the end while the other workers sit idle;
// equal sizes in record order.
std::vector<std::size_t> largest_first_order(const std::vector<LdmRecord>& records);

}  // namespace vardle::nexrad
