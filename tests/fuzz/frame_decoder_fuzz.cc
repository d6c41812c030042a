// libFuzzer target: arbitrary bytes into the frame decoder (fed in pieces
// whose sizes the input chooses) and straight into the payload decoder;
// what decodes is converted as a receiver would and encoded again. The same
// payload goes to the reply scanner, which must refuse what the decoder
// refuses, accept what it accepts, and patch a reply into the message the
// decoder reads with only the id changed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelt/cu/error.h"
#include "quelt/link/message.h"
#include "quelt/link/reply_frame.h"

namespace {

// Tries each conversion a receiver applies to the members of a message.
void convertMembers(const quelt_link::Value& message) {
  for (const auto& [key, member] : message.asMap()) {
    try {
      quelt_link::toOwned(member);
    } catch (const quelt_link::ProtocolError&) {
    }
    try {
      quelt_link::toHandle(member);
    } catch (const quelt_link::ProtocolError&) {
    }
    try {
      quelt_cu::ErrorPtr error(quelt_link::errorFromValue(member));
      quelt_cu::errorMessage(error.get());
    } catch (const quelt_link::ProtocolError&) {
    }
  }
  try {
    quelt_link::messageType(message);
  } catch (const quelt_link::ProtocolError&) {
  }
}

void roundTrip(const quelt_link::Value& message) {
  std::string frame = quelt_link::encodeFrame(message);
  // What decoded once decodes again from its own encoding.
  quelt_link::decodePayload(std::string_view(frame).substr(4));
}

// The scanner against the decoder's verdict on the same payload (nothing
// when the decoder refused it).
void compareScan(std::string_view payload, const std::optional<quelt_link::Value>& decoded) {
  std::optional<quelt_link::RawReply> reply;
  try {
    reply = quelt_link::scanReply(payload);
  } catch (const quelt_link::ProtocolError&) {
    if (decoded) __builtin_trap();  // refused what the decoder takes
    return;
  }
  if (!reply) return;
  if (!decoded) __builtin_trap();  // took what the decoder refuses
  if (decoded->at("id").asUint() != reply->id) __builtin_trap();
  quelt_link::Value renumbered = *decoded;
  renumbered["id"] = quelt_link::Value(reply->id ^ 0x5a5a);
  try {
    std::string frame = quelt_link::reframeWithId(payload, *reply, reply->id ^ 0x5a5a);
    // Compared through their encodings: a NaN in the reply is never equal
    // to itself as a value, but encodes to the same bytes.
    if (quelt_link::encodeFrame(quelt_link::decodePayload(std::string_view(frame).substr(4))) !=
        quelt_link::encodeFrame(renumbered))
      __builtin_trap();
  } catch (const quelt_link::ProtocolError&) {  // past the frame limit only
    if (payload.size() + 9 <= quelt_link::kMaxFramePayload) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::optional<quelt_link::Value> decoded;
  try {
    quelt_link::Value message = quelt_link::decodePayload(std::string_view(bytes, size));
    decoded = message;
    convertMembers(message);
    roundTrip(message);
  } catch (const quelt_link::ProtocolError&) {
  }
  compareScan(std::string_view(bytes, size), decoded);

  if (size == 0) return 0;
  // The first byte sets the piece size of the stream that follows.
  size_t piece = 1 + data[0] % 64;
  quelt_link::FrameDecoder decoder;
  try {
    for (size_t at = 1; at < size; at += piece) {
      size_t length = size - at < piece ? size - at : piece;
      decoder.feed(bytes + at, length);
      quelt_link::Value message;
      while (decoder.next(message)) {
        convertMembers(message);
        roundTrip(message);
      }
    }
  } catch (const quelt_link::ProtocolError&) {
  }
  return 0;
}
