/*
 * Turns the callbacks of the control points into the answer entries of a reply message. A response
 * object converts what it is given into a map whose "a" field names the kind, and adds it to the
 * Reply it shares with its request. Completion sends that Reply, while the define and simple
 * responses send it right after their answer. Reply guards its answers and its sent flag with a
 * mutex, and a callback that comes after the reply went returns -1.
 */
#include "link_responses.h"

#include "link_trace.h"

namespace quelt_rmf_link {

namespace {

using quelt_link::Map;
using quelt_link::Value;

// The kind is written last, so it replaces an "a" that the fields may already hold.
Value answer(const char* kind, Map fields) {
  fields["a"] = kind;
  return fields;
}

Value handleOrNil(const qz_resource_handle_t* handle) {
  return handle ? quelt_link::fromHandle(*handle) : Value();
}

}  // namespace

// An "args" that is not a map is passed over. A key found in "args" wins even if its value is nil.
// The result points into the message, so it must not be used after the message is gone.
const Value* messageField(const Value& message, const char* key) {
  if (const Value* args = message.find("args"); args && args->isMap())
    if (const Value* inside = args->find(key)) return inside;
  return message.find(key);
}

// A missing id, a nil one and one that asUint() refuses all become 0, so a malformed id makes the
// message one without an answer and raises no error. The "args" map is not searched.
uint64_t answerId(const Value& message) {
  const Value* id = message.find("id");
  if (!id || id->isNil()) return 0;
  try {
    return id->asUint();
  } catch (const quelt_link::ProtocolError&) {
    return 0;
  }
}

bool Reply::add(Value answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (sent_) return false;
  answers_.push_back(std::move(answer));
  return true;
}

// The sent flag is set under the lock before the message leaves, so of two threads that finish at
// once one sends and the other gets false. After that add() refuses, which is why the answers can
// be moved out.
bool Reply::send(const cu_error_t* error) {
  Value message = quelt_link::newMessage("reply");
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (sent_) return false;
    sent_ = true;
    message["id"] = id_;
    message["answers"] = std::move(answers_);
    message["error"] = quelt_link::fromError(error);
  }
  // The sending runs without the lock, so a slow connection does not hold up add() or sent(). The
  // result of send_ is not passed on: true means that this call was the one to send, not that the
  // daemon received the reply.
  try {
    send_(message);
  } catch (const quelt_link::FrameLimitError& e) {
    // The answers cannot reach the client in one frame: it gets the error
    // that names the limit at once, instead of waiting for them in vain.
    linkTrace()->recordString(kTraceErrors, "reply %llu answered with the frame-limit error: %s",
                              static_cast<unsigned long long>(id_), e.what());
    Value refused = quelt_link::newMessage("reply");
    refused["id"] = id_;
    refused["answers"] = quelt_link::Array{};
    refused["error"] = quelt_link::frameLimitError(quelt_link::OverLimit::kAnswer);
    send_(refused);
  }
  return true;
}

// Answers collected here so far are left out. The reply goes under this request's own id, not
// under the one in the node's reply, and a missing "answers" field becomes an empty array.
bool Reply::sendForwarded(const Value& node_reply) {
  Value message = quelt_link::newMessage("reply");
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (sent_) return false;
    sent_ = true;
    message["id"] = id_;
    const Value* answers = node_reply.find("answers");
    const Value* error = node_reply.find("error");
    message["answers"] = answers ? *answers : Value(quelt_link::Array{});
    message["error"] = error ? *error : Value();
  }
  send_(message);
  return true;
}

bool Reply::sent() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sent_;
}

// Each call adds one "values" entry of name and value pairs. Two calls with 3 and 2 values give
// two entries with 3 and 2 pairs, not one with 5.
int LinkValueResponse::attributeValueResponse(const rm_attribute_value_t* values, uint32_t count) {
  quelt_link::Array list;
  for (uint32_t i = 0; i < count; ++i)
    list.push_back(
        quelt_link::Array{naming_(values[i].rm_attribute_id),
                          quelt_link::fromQzValue(values[i].rm_data_type, values[i].rm_value)});
  return reply_->add(answer("values", {{"vals", std::move(list)}})) ? 0 : -1;
}

int LinkValueResponse::attributeErrorResponse(int32_t attribute_id, const cu_error_t* err) {
  return reply_->add(answer("attr_error",
                            {{"n", naming_(attribute_id)}, {"e", quelt_link::fromError(err)}}))
             ? 0
             : -1;
}

// Errors of single attributes are already among the answers, so the reply's own error stays empty.
int LinkValueResponse::responseComplete() {
  return reply_->send() ? 0 : -1;
}

int LinkIdResponse::attributeIdResponse(int32_t attribute_id, const cu_error_t* err) {
  return reply_->add(
             answer("attr", {{"n", naming_(attribute_id)}, {"e", quelt_link::fromError(err)}}))
             ? 0
             : -1;
}

int LinkIdResponse::responseComplete() {
  return reply_->send() ? 0 : -1;
}

int LinkActionResponse::actionResponse(int32_t, const qz_structured_data_t* output) {
  Value out;
  if (output) {
    // The union member is not const, so the cast is needed to pass the output through the general
    // conversion.
    qz_value_t value;
    value.ptr_sd = const_cast<qz_structured_data_t*>(output);
    out = quelt_link::fromQzValue(QZ_SD_PTR, value);
  }
  return reply_->add(answer("action", {{"out", std::move(out)}, {"e", Value()}})) ? 0 : -1;
}

// Success and failure use the same kind with the same two fields, so the receiver tells them apart
// by "e".
int LinkActionResponse::actionErrorResponse(int32_t, const cu_error_t* err) {
  return reply_->add(answer("action", {{"out", Value()}, {"e", quelt_link::fromError(err)}})) ? 0
                                                                                              : -1;
}

int LinkActionResponse::responseComplete() {
  return reply_->send() ? 0 : -1;
}

int LinkEnumResponse::enumResourcesResponse(const qz_resource_handle_t* handles, uint32_t count) {
  quelt_link::Array list;
  for (uint32_t i = 0; i < count; ++i) list.push_back(quelt_link::fromHandle(handles[i]));
  return reply_->add(answer("handles", {{"h", std::move(list)}})) ? 0 : -1;
}

// The error becomes an entry of its own beside the handles, so handles from earlier calls still
// reach the client.
int LinkEnumResponse::enumErrorResponse(const cu_error_t* err) {
  return reply_->add(answer("error", {{"e", quelt_link::fromError(err)}})) ? 0 : -1;
}

int LinkEnumResponse::responseComplete() {
  return reply_->send() ? 0 : -1;
}

int LinkHandleResponse::validateResourceHandleResponse(const qz_resource_handle_t* handle,
                                                       const cu_error_t* err) {
  return answer(handle, err);
}

int LinkHandleResponse::undefineResourcesResponse(const qz_resource_handle_t* handle,
                                                  const cu_error_t* err) {
  return answer(handle, err);
}

int LinkHandleResponse::responseComplete() {
  return reply_->send() ? 0 : -1;
}

// Inside the class this name hides the file's answer() helper, so the kind is written into the map
// by hand.
int LinkHandleResponse::answer(const qz_resource_handle_t* handle, const cu_error_t* err) {
  return reply_->add(quelt_link::Map{
             {"a", "handle"}, {"h", handleOrNil(handle)}, {"e", quelt_link::fromError(err)}})
             ? 0
             : -1;
}

// A second call finds the reply sent and returns -1. The result of send() is not looked at, so 0
// means that the answer was taken.
int LinkDefineResponse::defineResourceResponse(const qz_resource_handle_t* handle,
                                               const cu_error_t* err) {
  if (!reply_->add(
          answer("define", {{"h", handleOrNil(handle)}, {"e", quelt_link::fromError(err)}})))
    return -1;
  reply_->send();
  return 0;
}

int LinkSimpleResponse::simpleResponse(const cu_error_t* err) {
  if (!reply_->add(answer("simple", {{"e", quelt_link::fromError(err)}}))) return -1;
  reply_->send();
  return 0;
}

// The values are copied because the array belongs to the caller and the map is read after the
// call.
int CollectingValueResponse::attributeValueResponse(const rm_attribute_value_t* values,
                                                    uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    values_.insert_or_assign(
        values[i].rm_attribute_id,
        quelt_cu::OwnedValue::copyOf(values[i].rm_data_type, values[i].rm_value));
  return 0;
}

}  // namespace quelt_rmf_link
