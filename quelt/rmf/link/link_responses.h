// The responses the link hands to the control points: each collects what the
// control point answers into the one reply of its request, and the
// collecting responses the link uses for its own calls (event values,
// monitoring).
#ifndef QUELT_RMF_LINK_LINK_RESPONSES_H
#define QUELT_RMF_LINK_LINK_RESPONSES_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "class_names.h"
#include "quelt/cu/owned_value.h"
#include "quelt/link/message.h"
#include "quelt/rmf/RMResponses.h"

namespace quelt_rmf_link {

// Sends one message to the Noxel daemon; false when it could not be sent.
using SendMessage = std::function<bool(const quelt_link::Value&)>;

// A field of a message, looked up first in its "args" map (where clients put
// their arguments) and then among the message's own fields; nullptr when
// neither has it.
const quelt_link::Value* messageField(const quelt_link::Value& message, const char* key);

// The id a message asks to be answered under; 0 when it carries none.
uint64_t answerId(const quelt_link::Value& message);

// The answers of one request and its single "reply" message.
class Reply {
 public:
  Reply(uint64_t id, SendMessage send) : id_(id), send_(std::move(send)) {}

  // Adds an answer; false (and dropped) once the reply went.
  bool add(quelt_link::Value answer);
  // Sends the reply with the answers so far and the error (nullptr: none).
  // Only the first call sends; it returns false afterwards.
  bool send(const cu_error_t* error = nullptr);
  // Sends another node's reply to the same request as it came: its answers
  // and its error, unchanged. Only as the first send.
  bool sendForwarded(const quelt_link::Value& node_reply);
  bool sent() const;

 private:
  uint64_t id_;
  SendMessage send_;
  mutable std::mutex mutex_;
  quelt_link::Array answers_;
  bool sent_ = false;
};

// How an attribute id of an answer is named in the reply.
struct AttributeNaming {
  const ClassNames* names;
  Scope scope;
  bool persistent;
  std::string operator()(int32_t id) const { return names->attributeName(scope, persistent, id); }
};

class LinkValueResponse : public quelt_rmf2v::RMAttributeValueResponse {
 public:
  LinkValueResponse(std::shared_ptr<Reply> reply, AttributeNaming naming)
      : reply_(std::move(reply)), naming_(naming) {}
  int attributeValueResponse(const rm_attribute_value_t* values, uint32_t count) override;
  int attributeErrorResponse(int32_t attribute_id, const cu_error_t* err) override;
  int responseComplete() override;

 private:
  std::shared_ptr<Reply> reply_;
  AttributeNaming naming_;
};

class LinkIdResponse : public quelt_rmf2v::RMAttributeIdResponse {
 public:
  LinkIdResponse(std::shared_ptr<Reply> reply, AttributeNaming naming)
      : reply_(std::move(reply)), naming_(naming) {}
  int attributeIdResponse(int32_t attribute_id, const cu_error_t* err) override;
  int responseComplete() override;

 private:
  std::shared_ptr<Reply> reply_;
  AttributeNaming naming_;
};

class LinkActionResponse : public quelt_rmf2v::RMActionResponse {
 public:
  explicit LinkActionResponse(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  int actionResponse(int32_t action, const qz_structured_data_t* output) override;
  int actionErrorResponse(int32_t action, const cu_error_t* err) override;
  int responseComplete() override;

 private:
  std::shared_ptr<Reply> reply_;
};

class LinkEnumResponse : public quelt_rmf2v::RMEnumResourcesResponse {
 public:
  explicit LinkEnumResponse(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  int enumResourcesResponse(const qz_resource_handle_t* handles, uint32_t count) override;
  int enumErrorResponse(const cu_error_t* err) override;
  int responseComplete() override;

 private:
  std::shared_ptr<Reply> reply_;
};

// Per-handle answers of validate and undefine.
class LinkHandleResponse : public quelt_rmf2v::RMValidateResourceHandlesResponse,
                           public quelt_rmf2v::RMUndefineResourcesResponse {
 public:
  explicit LinkHandleResponse(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  int validateResourceHandleResponse(const qz_resource_handle_t* handle,
                                     const cu_error_t* err) override;
  int undefineResourcesResponse(const qz_resource_handle_t* handle, const cu_error_t* err) override;
  int responseComplete() override;

 private:
  int answer(const qz_resource_handle_t* handle, const cu_error_t* err);
  std::shared_ptr<Reply> reply_;
};

// Define and the simple operations answer once; that answer completes them.
class LinkDefineResponse : public quelt_rmf2v::RMDefineResourceResponse {
 public:
  explicit LinkDefineResponse(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  int defineResourceResponse(const qz_resource_handle_t* handle, const cu_error_t* err) override;

 private:
  std::shared_ptr<Reply> reply_;
};

class LinkSimpleResponse : public quelt_rmf2v::RMSimpleResponse {
 public:
  explicit LinkSimpleResponse(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  int simpleResponse(const cu_error_t* err) override;

 private:
  std::shared_ptr<Reply> reply_;
};

// Keeps the values a control point answers by id (the last one wins) and
// ignores its errors: the link's own reads of current values.
class CollectingValueResponse : public quelt_rmf2v::RMAttributeValueResponse {
 public:
  int attributeValueResponse(const rm_attribute_value_t* values, uint32_t count) override;
  int attributeErrorResponse(int32_t, const cu_error_t*) override { return 0; }
  int responseComplete() override { return 0; }
  const std::map<int32_t, quelt_cu::OwnedValue>& values() const { return values_; }

 private:
  std::map<int32_t, quelt_cu::OwnedValue> values_;
};

// Ignores every answer: stopping monitoring is best effort.
class DiscardingIdResponse : public quelt_rmf2v::RMAttributeIdResponse {
 public:
  int attributeIdResponse(int32_t, const cu_error_t*) override { return 0; }
  int responseComplete() override { return 0; }
};

}  // namespace quelt_rmf_link

#endif
