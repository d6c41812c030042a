// libFuzzer target: arbitrary bytes into the frame decoder (fed in pieces
// whose sizes the input chooses) and straight into the payload decoder;
// what decodes is converted as a receiver would and encoded again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quelt/cu/error.h"
#include "quelt/link/message.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  try {
    quelt_link::Value message = quelt_link::decodePayload(std::string_view(bytes, size));
    convertMembers(message);
    roundTrip(message);
  } catch (const quelt_link::ProtocolError&) {
  }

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
