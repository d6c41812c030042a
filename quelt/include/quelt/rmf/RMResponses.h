// Response classes: how a control point answers one client request. Each
// request operation answers through the response it is given and completes
// it exactly once. The framework hands the control points concrete responses
// that carry the answers back to the client; a control point that calls a
// framework operation itself may pass its own subclass. Every answer call
// copies what it is given: error objects and values stay the caller's.
#ifndef QUELT_RMF_RMRESPONSES_H
#define QUELT_RMF_RMRESPONSES_H

#include <cstdint>

#include "quelt/cu/error.h"
#include "quelt/cu/values.h"

namespace quelt_rmf2v {

// What every response can do besides answering.
class RMResponse {
 public:
  virtual ~RMResponse() = default;
  // Tells the client that another node serves the request.
  virtual int redirectResponse(uint64_t node_id) {
    (void)node_id;
    return 0;
  }
  // The client's locale; sets *locale to nullptr when it is not known.
  virtual int getClientLocale(int locale_type, int flags, char** locale) {
    (void)locale_type;
    (void)flags;
    if (locale) *locale = nullptr;
    return 0;
  }
};

class RMSimpleResponse : public RMResponse {
 public:
  // The single answer: an error object, or nullptr for success.
  virtual int simpleResponse(const cu_error_t* err) = 0;
};

class RMAttributeValueResponse : public RMResponse {
 public:
  virtual int attributeValueResponse(const rm_attribute_value_t* values, uint32_t count) = 0;
  virtual int attributeErrorResponse(int32_t attribute_id, const cu_error_t* err) = 0;
  virtual int responseComplete() = 0;
};

class RMAttributeIdResponse : public RMResponse {
 public:
  // err nullptr: the attribute was handled successfully.
  virtual int attributeIdResponse(int32_t attribute_id, const cu_error_t* err) = 0;
  virtual int responseComplete() = 0;
};

class RMActionResponse : public RMResponse {
 public:
  virtual int actionResponse(int32_t action, const qz_structured_data_t* output) = 0;
  virtual int actionErrorResponse(int32_t action, const cu_error_t* err) = 0;
  // Progress of a long action; unused by the daemons.
  virtual int actionProgressResponse(int32_t action, uint32_t percent) {
    (void)action;
    (void)percent;
    return 0;
  }
  virtual int responseComplete() = 0;
};

class RMEnumResourcesResponse : public RMResponse {
 public:
  virtual int enumResourcesResponse(const qz_resource_handle_t* handles, uint32_t count) = 0;
  virtual int enumErrorResponse(const cu_error_t* err) = 0;
  virtual int responseComplete() = 0;
};

class RMValidateResourceHandlesResponse : public RMResponse {
 public:
  virtual int validateResourceHandleResponse(const qz_resource_handle_t* handle,
                                             const cu_error_t* err) = 0;
  virtual int responseComplete() = 0;
};

class RMDefineResourceResponse : public RMResponse {
 public:
  // handle nullptr when the define failed; the define completes with this call.
  virtual int defineResourceResponse(const qz_resource_handle_t* handle, const cu_error_t* err) = 0;
};

class RMUndefineResourcesResponse : public RMResponse {
 public:
  virtual int undefineResourcesResponse(const qz_resource_handle_t* handle,
                                        const cu_error_t* err) = 0;
  virtual int responseComplete() = 0;
};

}  // namespace quelt_rmf2v

#endif
