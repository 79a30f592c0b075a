// The message walk behind read_messages, handing each message to a sink as
// soon as it is framed, so that a caller that converts messages one by one
// never holds the whole message list.
#pragma once

#include <functional>

#include "backends/nexrad/decode/model.hpp"

namespace vardle::nexrad {

// Frames the stream exactly as read_messages does and passes the messages to
// `sink` in stream order. On failure the sink has seen the messages before
// the fault; callers that promise no partial result discard them.
DecodeStatus walk_messages(ByteView stream, const std::function<void(Message&&)>& sink);

}  // namespace vardle::nexrad
