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
//
// With StreamEnd::Input the stream ends where the whole input ends (an
// uncompressed volume), and a download cut short there is forgiven: a last
// message whose declared bytes are all present is passed on even when the
// padding of its fixed-size frame is cut, a message cut short is dropped,
// and the walk ends with WalkEnd::Cut. A cut before the first message is
// complete stays the error it is at the end of a record.
DecodeResult<WalkEnd> walk_messages(ByteView stream, const std::function<void(Message&&)>& sink,
                                    StreamEnd end = StreamEnd::Record);

}  // namespace vardle::nexrad
