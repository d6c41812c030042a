// Frames, the decoder under hostile input, and the platform conversions.
#include "quelt/link/message.h"

#include <gtest/gtest.h>

#include <string>

#include "quelt/cu/error.h"
#include "quelt/cu/owned_value.h"

namespace {

using quelt_link::Array;
using quelt_link::Bytes;
using quelt_link::FrameDecoder;
using quelt_link::Map;
using quelt_link::ProtocolError;
using quelt_link::Value;

// A message touching every kind of value, in the form decoding gives back
// (non-negative integers come back unsigned).
Value sampleMessage() {
  Value message = quelt_link::newMessage("request");
  message["id"] = Value(uint64_t{18446744073709551615ULL});
  message["neg"] = Value(int64_t{-5});
  message["pi"] = Value(3.25);
  message["flag"] = Value(true);
  message["nothing"] = Value();
  // The length 3 is given because the bytes start with a NUL: built from the bare literal, the
  // string would stop there and be empty.
  message["bytes"] = Value(Bytes{std::string("\0\x01\xff", 3)});
  Value inner(Map{});
  inner["list"] = Value(Array{Value("a"), Value(uint64_t{1}), Value(Array{}), Value(Map{})});
  message["args"] = inner;
  return message;
}

// Builds the four-byte length prefix, most significant byte first: for 258 the shifts by 24, 16, 8
// and 0 give 00 00 01 02.
std::string header(uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (8 * (3 - i)));
  return out;
}

std::string framed(const std::string& payload) {
  return header(static_cast<uint32_t>(payload.size())) + payload;
}

// Two frames back to back, fed one byte at a time, make the decoder keep a partial frame between
// calls and find where the second one starts.
TEST(Frame, NestedMessageSurvivesFeedingByteByByte) {
  Value message = sampleMessage();
  std::string stream = quelt_link::encodeFrame(message) + quelt_link::encodeFrame(message);
  FrameDecoder decoder;
  Value got;
  int taken = 0;
  for (char byte : stream) {
    decoder.feed(&byte, 1);
    // got is read again after the loops, so a next that returns false has to leave the last
    // message in place.
    while (decoder.next(got)) {
      EXPECT_EQ(got, message);
      ++taken;
    }
  }
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(quelt_link::messageType(got), "request");
}

TEST(Frame, HostileInputIsAProtocolError) {
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += '\x91';  // arrays of one element, 65 deep
  deep += '\xc0';
  std::string map_in_limit = "\x81\xa1k";  // {"k": [[...]]} with 63 arrays: depth 64 in all
  for (int i = 0; i < 63; ++i) map_in_limit += '\x91';
  map_in_limit += '\xc0';
  // The first two streams are a prefix without any payload, so the length itself has to be
  // refused; a decoder that waited for the payload would return false and not throw.
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"oversized length", header(quelt_link::kMaxFramePayload + 1)},
      {"huge length", header(0xffffffffu)},
      {"empty payload", framed("")},
      {"not a map", framed("\x93\x01\x02\x03")},
      {"truncated map", framed("\x82\xa1v\x01")},
      {"reserved byte", framed("\xc1")},
      {"trailing bytes", framed(std::string("\x80\x80"))},
      {"non-text key", framed("\x81\x01\x02")},
      {"container key", framed("\x81\x90\x02")},
      {"duplicate key", framed("\x82\xa1k\x01\xa1k\x02")},
      {"array announcing 2^32-1 items", framed("\x81\xa1k\xdd\xff\xff\xff\xff")},
      {"string longer than the payload", framed("\x81\xa1k\xdb\x00\xff\xff\xff")},
      {"extension type", framed("\x81\xa1k\xd4\x01\x00")},
      {"nesting deeper than 64", framed("\x81\xa1k" + deep)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    Value got;
    EXPECT_THROW(
        {
          decoder.feed(c.stream.data(), c.stream.size());
          decoder.next(got);
        },
        ProtocolError);
    // A broken decoder stays broken.
    EXPECT_THROW(decoder.next(got), ProtocolError);
  }
  // The accepted side of the limit: one map around 63 arrays is 64 levels and decodes, while the
  // last case above, 65 arrays inside a map, is refused.
  FrameDecoder decoder;
  std::string at_limit = framed(map_in_limit);
  decoder.feed(at_limit.data(), at_limit.size());
  Value got;
  EXPECT_TRUE(decoder.next(got));
}

TEST(Frame, MessageFieldsAreChecked) {
  Value other_version = quelt_link::newMessage("hello");
  other_version["v"] = Value(2);
  EXPECT_THROW(quelt_link::messageType(other_version), ProtocolError);
  Value no_type(Map{});
  no_type["v"] = Value(1);
  EXPECT_THROW(quelt_link::messageType(no_type), ProtocolError);
  Value message = sampleMessage();
  // A field that is present but nil differs from an absent one: at returns the nil, while for a
  // missing key find gives a null pointer and at throws.
  EXPECT_EQ(message.at("nothing"), Value());
  EXPECT_EQ(message.find("absent"), nullptr);
  EXPECT_THROW(message.at("absent"), ProtocolError);
  // Integers are range-checked, not wrapped: -5 has no unsigned form, and 2^64-1 is above the
  // int64 maximum.
  EXPECT_THROW(message.at("neg").asUint(), ProtocolError);
  EXPECT_THROW(message.at("id").asInt(), ProtocolError);
  EXPECT_EQ(message.at("flag").asBool(), true);
}

TEST(Conversions, ValuesHandlesAndErrorsRoundTrip) {
  auto array = quelt_cu::OwnedValue::ofStringArray({"one", "two"});
  quelt_cu::OwnedValue back = quelt_link::toOwned(quelt_link::fromOwned(array));
  ASSERT_EQ(back.type(), QZ_CHAR_PTR_ARRAY);
  ASSERT_EQ(back.value().ptr_array->element_count, 2u);
  EXPECT_STREQ(back.value().ptr_array->elements[1].ptr_char, "two");

  qz_resource_handle_t handle{1, 77, 0x1122334455667788ULL, 9, 123456};
  qz_resource_handle_t got = quelt_link::toHandle(quelt_link::fromHandle(handle));
  EXPECT_EQ(got.class_id, 77u);
  EXPECT_EQ(got.node_id, handle.node_id);
  EXPECT_EQ(got.serial, 9u);
  EXPECT_EQ(got.stamp, 123456u);

  // An owned value travels as a pair of type code and content. Code 99 is refused, and so is the
  // lone byte 0xff as the content of a QZ_CHAR_PTR.
  EXPECT_THROW(quelt_link::toOwned(Value(Array{Value(99), Value(Bytes{})})), ProtocolError);
  EXPECT_THROW(
      quelt_link::toOwned(Value(Array{Value(uint64_t{QZ_CHAR_PTR}), Value(Bytes{"\xff"})})),
      ProtocolError);
  EXPECT_THROW(quelt_link::toHandle(Value(Bytes{"ab"})), ProtocolError);

  cu_error_t* raw = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&raw, 16, nullptr, "qzdi.cat", 1, 16, "address %1$s taken by %2$d\n",
                           "10.1.1.1", 7),
            0);
  quelt_cu::ErrorPtr original(raw);
  // Through a frame, as it travels.
  Value message = quelt_link::newMessage("reply");
  message["error"] = quelt_link::fromError(original.get());
  std::string frame = quelt_link::encodeFrame(message);
  // decodePayload takes the message without its length prefix, so the first four bytes are
  // skipped.
  Value decoded = quelt_link::decodePayload(std::string_view(frame).substr(4));
  quelt_cu::ErrorPtr copy(quelt_link::errorFromValue(decoded.at("error")));
  ASSERT_TRUE(copy);
  EXPECT_EQ(cu_error_id(copy.get()), 16);
  EXPECT_EQ(cu_error_ffdc_id(copy.get()), nullptr);
  EXPECT_STREQ(cu_error_catalog(copy.get()), "qzdi.cat");
  EXPECT_EQ(quelt_cu::errorMessage(copy.get()), "address 10.1.1.1 taken by 7\n");
  // Having no error is representable too: nil and a null pointer turn into each other.
  EXPECT_EQ(quelt_link::errorFromValue(Value()), nullptr);
  EXPECT_EQ(quelt_link::fromError(nullptr), Value());

  Value mismatched = quelt_link::fromError(original.get());
  // The message text uses two arguments, %1$s and %2$d; without the 7 the list no longer fits it,
  // and the error is refused instead of being rebuilt with a gap.
  mismatched["args"].asArray().pop_back();
  EXPECT_THROW(quelt_link::errorFromValue(mismatched), ProtocolError);
}

}  // namespace
