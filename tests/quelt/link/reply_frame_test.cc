// Replies passed on by patching their id: the id and error found without
// decoding, the patched frame the same message under the new id, and every
// payload the decoder refuses refused here too.
#include "quelt/link/reply_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "quelt/link/message.h"

namespace {

using quelt_link::Array;
using quelt_link::Map;
using quelt_link::ProtocolError;
using quelt_link::Value;

std::string payloadOf(const Value& message) {
  return quelt_link::encodeFrame(message).substr(4);
}

Value replyWith(uint64_t id, Value error) {
  Value answer(Map{});
  answer["a"] = Value("attributes");
  answer["values"] = Value(Array{Value("x"), Value(Map{{"k", Value(int64_t{-1})}})});
  Value reply = quelt_link::newMessage("reply");
  reply["id"] = Value(id);
  reply["answers"] = Value(Array{answer});
  reply["error"] = std::move(error);
  return reply;
}

TEST(ReplyFrame, IdIsReplacedAndTheRestKept) {
  Value error(Map{});
  error["eid"] = Value(65537);
  const uint64_t ids[] = {0, 1, 127, 128, 255, 256, 65535, 65536, uint64_t{1} << 40, ~uint64_t{0}};
  for (uint64_t from : ids) {
    for (uint64_t to : ids) {
      for (bool with_error : {false, true}) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        std::string payload = payloadOf(replyWith(from, with_error ? error : Value()));
        std::optional<quelt_link::RawReply> reply = quelt_link::scanReply(payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->id, from);
        EXPECT_EQ(reply->has_error, with_error);
        EXPECT_TRUE(reply->has_answers && reply->has_error_field);
        std::string frame = quelt_link::reframeWithId(payload, *reply, to);
        EXPECT_EQ(frame, quelt_link::encodeFrame(replyWith(to, with_error ? error : Value())));
      }
    }
  }
}

TEST(ReplyFrame, OtherMessagesAreLeftToTheDecoder) {
  Value request = quelt_link::newMessage("request");
  request["id"] = Value(1);
  Value other_version = replyWith(1, Value());
  other_version["v"] = Value(2);
  Value negative_id = replyWith(1, Value());
  negative_id["id"] = Value(int64_t{-1});
  Value text_id = replyWith(1, Value());
  text_id["id"] = Value("1");
  Value no_id = replyWith(1, Value());
  no_id.asMap().erase("id");
  for (const Value& message : {request, other_version, negative_id, text_id, no_id})
    EXPECT_FALSE(quelt_link::scanReply(payloadOf(message))) << payloadOf(message);
  Value bare = quelt_link::newMessage("reply");
  bare["id"] = Value(3);
  std::optional<quelt_link::RawReply> reply = quelt_link::scanReply(payloadOf(bare));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_answers || reply->has_error_field);
  EXPECT_FALSE(quelt_link::scanReply("\x93\x01\x02\x03"));  // not a map
}

TEST(ReplyFrame, WhatTheDecoderRefusesIsRefused) {
  // A reply whose "answers" holds the fault; the top-level faults as well.
  const std::string head = std::string("\x84\xa1v\x01\xa1t\xa5reply\xa2id\x05", 14) +
                           "\xa7"
                           "answers";
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += '\x91';
  deep += '\xc0';
  const std::string cases[] = {
      head + "\xc1",                             // reserved byte
      head + "\x81\x01\x02",                     // non-text key
      head + "\x81\x90\x02",                     // container key
      head + "\x82\xa1k\x01\xa1k\x02",           // duplicate key
      head + "\xdd\xff\xff\xff\xff",             // more items announced than present
      head + "\xdb\x00\xff\xff\xff",             // string longer than the payload
      head + std::string("\xd4\x01\x00", 3),     // extension type
      head + deep,                               // nesting deeper than the limit
      head + "\x90\x80",                         // trailing bytes
      head,                                      // truncated
      std::string("\x82\xa1v\x01\xa1v\x01", 7),  // duplicate top-level key
      std::string("\x81\x01\x02", 3),            // non-text top-level key
  };
  for (const std::string& payload : cases) {
    SCOPED_TRACE(testing::PrintToString(payload));
    EXPECT_THROW(quelt_link::decodePayload(payload), ProtocolError);
    EXPECT_THROW(quelt_link::scanReply(payload), ProtocolError);
  }
}

TEST(ReplyFrame, AFrameOverTheLimitIsRefused) {
  // A payload exactly at the limit with a one-byte id.
  auto payloadPadded = [](size_t pad) {
    Value reply = replyWith(1, Value());
    reply["answers"] = Value(Array{Value(std::string(pad, 'p'))});
    return payloadOf(reply);
  };
  size_t pad = quelt_link::kMaxFramePayload - 200;
  pad += quelt_link::kMaxFramePayload - payloadPadded(pad).size();
  std::string payload = payloadPadded(pad);
  ASSERT_EQ(payload.size(), quelt_link::kMaxFramePayload);
  std::optional<quelt_link::RawReply> scanned = quelt_link::scanReply(payload);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(quelt_link::reframeWithId(payload, *scanned, 9).size(), payload.size() + 4);
  EXPECT_THROW(quelt_link::reframeWithId(payload, *scanned, ~uint64_t{0}), ProtocolError);
}

}  // namespace
