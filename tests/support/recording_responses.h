// Test responses that keep every answer, so a test can check what a control
// point answered and that it completed the response exactly once.
#ifndef KELMO_TESTS_SUPPORT_RECORDING_RESPONSES_H
#define KELMO_TESTS_SUPPORT_RECORDING_RESPONSES_H

#include <string>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMResponses.h"

namespace kelmo_test {

// One answered error: its id and formatted text (empty when none).
struct AnsweredError {
  int32_t error_id = 0;
  int32_t msg_num = 0;
  std::string text;
};

inline AnsweredError describe(const cu_error_t* err) {
  AnsweredError answered;
  if (!err) return answered;
  answered.error_id = cu_error_id(err);
  answered.msg_num = cu_error_msg_num(err);
  char* text = nullptr;
  if (cu_get_errmsg_1(err, &text) == 0 && text) {
    answered.text = text;
    cu_rel_errmsg_1(text);
  }
  return answered;
}

struct AnsweredValue {
  int32_t id;
  quelt_cu::OwnedValue value;
};

struct AnsweredId {
  int32_t id;
  bool failed;
  AnsweredError error;
};

class RecordingValueResponse : public quelt_rmf2v::RMAttributeValueResponse {
 public:
  int attributeValueResponse(const rm_attribute_value_t* values, uint32_t count) override {
    value_calls++;
    for (uint32_t i = 0; i < count; ++i)
      values_.push_back({values[i].rm_attribute_id,
                         quelt_cu::OwnedValue::copyOf(values[i].rm_data_type, values[i].rm_value)});
    return 0;
  }
  int attributeErrorResponse(int32_t id, const cu_error_t* err) override {
    errors_.push_back({id, true, describe(err)});
    return 0;
  }
  int responseComplete() override { return ++completions, 0; }

  std::vector<AnsweredValue> values_;
  std::vector<AnsweredId> errors_;
  int value_calls = 0;
  int completions = 0;
};

class RecordingIdResponse : public quelt_rmf2v::RMAttributeIdResponse {
 public:
  int attributeIdResponse(int32_t id, const cu_error_t* err) override {
    ids_.push_back({id, err != nullptr, describe(err)});
    return 0;
  }
  int responseComplete() override { return ++completions, 0; }
  std::vector<AnsweredId> ids_;
  int completions = 0;
};

class RecordingActionResponse : public quelt_rmf2v::RMActionResponse {
 public:
  int actionResponse(int32_t action, const qz_structured_data_t* output) override {
    actions_.push_back(action);
    qz_value_t in;
    in.ptr_sd = const_cast<qz_structured_data_t*>(output);
    outputs_.push_back(quelt_cu::OwnedValue::copyOf(QZ_SD_PTR, in));
    return 0;
  }
  int actionErrorResponse(int32_t action, const cu_error_t* err) override {
    actions_.push_back(action);
    errors_.push_back(describe(err));
    return 0;
  }
  int responseComplete() override { return ++completions, 0; }
  std::vector<int32_t> actions_;
  std::vector<quelt_cu::OwnedValue> outputs_;
  std::vector<AnsweredError> errors_;
  int completions = 0;
};

class RecordingSimpleResponse : public quelt_rmf2v::RMSimpleResponse {
 public:
  int simpleResponse(const cu_error_t* err) override {
    answers++;
    failed = err != nullptr;
    error = describe(err);
    return 0;
  }
  int answers = 0;
  bool failed = false;
  AnsweredError error;
};

class RecordingHandleResponse : public quelt_rmf2v::RMValidateResourceHandlesResponse,
                                public quelt_rmf2v::RMUndefineResourcesResponse {
 public:
  int validateResourceHandleResponse(const qz_resource_handle_t* handle,
                                     const cu_error_t* err) override {
    return record(handle, err);
  }
  int undefineResourcesResponse(const qz_resource_handle_t* handle,
                                const cu_error_t* err) override {
    return record(handle, err);
  }
  int responseComplete() override { return ++completions, 0; }
  std::vector<qz_resource_handle_t> handles_;
  std::vector<AnsweredError> errors_;
  int completions = 0;

 private:
  int record(const qz_resource_handle_t* handle, const cu_error_t* err) {
    handles_.push_back(handle ? *handle : qz_resource_handle_t{});
    errors_.push_back(describe(err));
    return 0;
  }
};

class RecordingEnumResponse : public quelt_rmf2v::RMEnumResourcesResponse {
 public:
  int enumResourcesResponse(const qz_resource_handle_t* handles, uint32_t count) override {
    handles_.insert(handles_.end(), handles, handles + count);
    return 0;
  }
  int enumErrorResponse(const cu_error_t* err) override {
    errors_.push_back(describe(err));
    return 0;
  }
  int responseComplete() override { return ++completions, 0; }
  std::vector<qz_resource_handle_t> handles_;
  std::vector<AnsweredError> errors_;
  int completions = 0;
};

class RecordingDefineResponse : public quelt_rmf2v::RMDefineResourceResponse {
 public:
  int defineResourceResponse(const qz_resource_handle_t* handle, const cu_error_t* err) override {
    answers++;
    if (handle) handles_.push_back(*handle);
    error = describe(err);
    return 0;
  }
  std::vector<qz_resource_handle_t> handles_;
  AnsweredError error;
  int answers = 0;
};

class RecordingUndefineResponse : public quelt_rmf2v::RMUndefineResourcesResponse {
 public:
  struct Answer {
    qz_resource_handle_t handle;
    AnsweredError error;
  };
  int undefineResourcesResponse(const qz_resource_handle_t* handle,
                                const cu_error_t* err) override {
    answers_.push_back({*handle, describe(err)});
    return 0;
  }
  int responseComplete() override { return ++completions, 0; }
  std::vector<Answer> answers_;
  int completions = 0;
};

}  // namespace kelmo_test

#endif
