// The Level III product decoder: one NIDS digital radial product in, one
// volume with one sweep holding one moment out.
#pragma once

#include <functional>

#include "error.hpp"
#include "platform/bytes.hpp"
#include "platform/datetime.hpp"
#include "volume.hpp"

namespace vardle::backends::nexrad_level3::decode {

using vardle::ByteView;

// Source of the current UTC time for the future-scan-time check. Read once
// per product.
using Clock = std::function<UtcDateTime()>;

// Products stamped more than this far ahead of the clock are refused.
inline constexpr int64_t kMaxFutureSeconds = 86400;

// Every failure is Error::Decode. The bytes are borrowed; the result owns
// everything it holds.
Result<VolumeData> decode_product(ByteView bytes);
Result<VolumeData> decode_product(ByteView bytes, const Clock& now);

}  // namespace vardle::backends::nexrad_level3::decode
