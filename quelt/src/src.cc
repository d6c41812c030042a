/*
 * Asks a subsystem, by way of qznoxeld, to stop, refresh or switch its tracing. The two C entry
 * points accept either a binary request with a numeric code or a request name, translate it to the
 * same enum and call sendRequest. That function opens a local connection, exchanges hello and
 * welcome, then sends the request and waits for its reply, all against one deadline. Standard
 * exceptions raised on the way end there as a message, and the entry points reduce the result to 0
 * or -1.
 */
#include "quelt/src/src.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "quelt/cu/error.h"
#include "quelt/link/connection.h"

namespace quelt_src {

namespace {

using quelt_link::Value;

// A connection carries a single request, so a constant id is enough to recognise its reply.
constexpr uint64_t kRequestId = 1;

std::string errorText(const Value& error) {
  quelt_cu::ErrorPtr err(quelt_link::errorFromValue(error));
  return err ? quelt_cu::errorMessage(err.get()) : std::string("error");
}

// Waits for the next message of that type, or nothing when the connection
// closes or the deadline passes.
std::optional<Value> awaitMessage(quelt_link::Connection& connection, const char* type,
                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The cast drops fractions, so less than one whole millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<Value> message = connection.receive(left);
    if (!message) {
      // An empty result may also mean that the wait ended without a message. Only a closed
      // connection gives up here; otherwise the loop checks the deadline again.
      if (connection.closed()) return std::nullopt;
      continue;
    }
    const std::string& got = quelt_link::messageType(*message);
    if (got == type) return message;
    // An error message ends the wait at once through an exception that sendRequest catches.
    // Messages of other types are dropped and the wait goes on.
    if (got == "error") throw quelt_link::ProtocolError("qznoxeld refused: " + errorText(*message));
  }
}

std::optional<Request> requestOfCode(int code) {
  switch (code) {
    case TROSK_STOP:
      return Request::kStop;
    case TROSK_TRACE_ON:
      return Request::kTraceOn;
    case TROSK_TRACE_OFF:
      return Request::kTraceOff;
    case TROSK_REFRESH:
      return Request::kRefresh;
    default:
      return std::nullopt;
  }
}

std::optional<Request> requestNamed(const char* name) {
  if (!name) return std::nullopt;
  // Compares with the texts of requestName, so both directions share one spelling. The match is
  // exact, including case.
  for (Request r : {Request::kStop, Request::kRefresh, Request::kTraceOn, Request::kTraceOff})
    if (std::strcmp(name, requestName(r)) == 0) return r;
  return std::nullopt;
}

}  // namespace

const char* requestName(Request request) {
  switch (request) {
    case Request::kStop:
      return "stop";
    case Request::kRefresh:
      return "refresh";
    case Request::kTraceOn:
      return "trace_on";
    case Request::kTraceOff:
      return "trace_off";
  }
  return "";
}

Result sendRequest(const std::string& subsystem, Request request, std::chrono::milliseconds limit) {
  Result result;
  if (subsystem.empty()) {
    result.message = "no subsystem named";
    return result;
  }
  // Taken before connecting, so every step uses up the same limit: with 5 seconds, a welcome after
  // 2 leaves 3 for the reply.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    std::unique_ptr<quelt_link::Connection> connection = quelt_link::Connection::connectLocal();
    Value hello = quelt_link::newMessage("hello");
    hello["role"] = "control";
    hello["name"] = program_invocation_short_name;
    if (!connection->send(hello) || !awaitMessage(*connection, "welcome", deadline)) {
      result.message = "qznoxeld did not answer";
      return result;
    }
    Value message = quelt_link::newMessage("request");
    message["id"] = kRequestId;
    message["class"] = "";
    message["op"] = "control";
    message["args"] = quelt_link::Map{{"target", subsystem}, {"request", requestName(request)}};
    if (!connection->send(message)) {
      result.message = "request not sent";
      return result;
    }
    for (;;) {
      std::optional<Value> reply = awaitMessage(*connection, "reply", deadline);
      if (!reply) {
        result.message = "qznoxeld did not answer the request";
        return result;
      }
      // Replies to other ids are skipped without extending the deadline.
      if (reply->at("id").asUint() != kRequestId) continue;
      if (const Value* error = reply->find("error"); error && !error->isNil()) {
        result.message = errorText(*error);
        return result;
      }
      // A reply can be free of an error of its own and still carry one in an answer's "e". The
      // first such error fails the whole request; missing or empty answers count as delivered.
      if (const Value* answers = reply->find("answers"); answers && !answers->isNil()) {
        for (const Value& answer : answers->asArray()) {
          if (const Value* error = answer.find("e"); error && !error->isNil()) {
            result.message = errorText(*error);
            return result;
          }
        }
      }
      result.delivered = true;
      return result;
    }
  } catch (const std::exception& e) {
    // Connection failures, protocol errors and malformed replies thrown as standard exceptions
    // become text here, which keeps them from passing through the C entry points.
    result.message = e.what();
  }
  return result;
}

}  // namespace quelt_src

namespace {

// Writes the reply text into the caller's buffer, as much as fits.
void writeReply(const std::string& text, uint16_t* reply_length, void* reply, int* continuation) {
  if (continuation) *continuation = 0;
  if (!reply_length) return;
  // reply_length is the room on entry and the bytes written on return, without a terminating zero.
  // With room for 10, "malformed request" is cut to its first 10 characters. A null reply counts
  // as no room.
  const size_t room = reply ? *reply_length : 0;
  const size_t length = std::min(room, text.size());
  if (length) std::memcpy(reply, text.data(), length);
  *reply_length = static_cast<uint16_t>(length);
}

}  // namespace

extern "C" int trosksrqt(const char* host, const char* subsystem, int flags, int request_length,
                         const void* request, uint16_t* reply_length, void* reply, void* reserved,
                         int* continuation) {
  (void)flags;
  (void)reserved;
  auto refuse = [&](const std::string& why) {
    writeReply(why, reply_length, reply, continuation);
    return -1;
  };
  if (host && host[0] != '\0') return refuse("requests for another host are not supported");
  // At least 8 bytes are demanded, although only the first four, class and code, are read.
  if (!subsystem || !request || request_length < 8) return refuse("malformed request");
  uint16_t numbers[2];
  // Copied because the caller's buffer need not be aligned for 16-bit access. The numbers are in
  // the machine's own byte order.
  std::memcpy(numbers, request, sizeof numbers);
  if (numbers[0] != TROSK_REQUEST_CLASS) return refuse("not a subsystem request");
  std::optional<quelt_src::Request> what = quelt_src::requestOfCode(numbers[1]);
  if (!what) return refuse("unknown request code");
  // The name may fill its field without a terminating zero, so the search for the end stops at the
  // field size.
  const std::string name(subsystem, strnlen(subsystem, TROSK_SUBSYSTEM_SIZE));
  quelt_src::Result result = quelt_src::sendRequest(name, *what);
  if (!result.delivered) return refuse(result.message);
  writeReply("", reply_length, reply, continuation);
  return 0;
}

extern "C" int trosksrqt_named(const char* subsystem, const char* request) {
  std::optional<quelt_src::Request> what = quelt_src::requestNamed(request);
  // Null must be ruled out before the call, which builds a string from the pointer. The reason for
  // a failure is not passed on here.
  if (!subsystem || !what) return -1;
  return quelt_src::sendRequest(subsystem, *what).delivered ? 0 : -1;
}
