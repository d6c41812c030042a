// A reply passed on as the bytes it came in: its id and whether it carries
// an error are read from the payload's top level without building its tree,
// the payload is checked as fully as decoding would check it, and its frame
// goes on under another id with only the id's bytes replaced.
#ifndef QUELT_LINK_REPLY_FRAME_H
#define QUELT_LINK_REPLY_FRAME_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt_link {

struct RawReply {
  uint64_t id = 0;
  bool has_error = false;    // an "error" that is not nil
  bool has_answers = false;  // an "answers" field
  bool has_error_field = false;
  size_t id_begin = 0;  // the id value's bytes in the payload
  size_t id_end = 0;
};

// The reply a payload holds. Nothing when the payload is not a reply of
// this protocol version with an unsigned id, or is a map too wide to scan
// this way (decodePayload then serves it, with its own errors). Throws
// ProtocolError for a payload that decodePayload would refuse.
std::optional<RawReply> scanReply(std::string_view payload);

// The reply's frame (length and payload) with its id replaced. Throws
// ProtocolError when the frame would pass the frame limit.
std::string reframeWithId(std::string_view payload, const RawReply& reply, uint64_t id);

}  // namespace quelt_link

#endif
