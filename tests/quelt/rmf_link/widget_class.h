// A small resource class for the link tests: widgets with a name and a size,
// dynamic attributes X and Y and an event-like ConfigChanged, one resource
// action and one class attribute. Some operations misbehave on purpose, as
// faulty control points do.
#ifndef KELMO_TESTS_QUELT_RMF_LINK_WIDGET_CLASS_H
#define KELMO_TESTS_QUELT_RMF_LINK_WIDGET_CLASS_H

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMTable.h"

namespace widget_test {

// Defines a small widget resource class in two layers: constant tables that describe its
// attributes and action, and the two control point classes that serve them. The class object
// creates, finds and removes widgets, while each widget answers requests through the response
// object it is given and pushes changes of its dynamic attributes. Tests steer a widget from
// outside by holding its actions or pushing values, and read back counters and logs of what was
// asked of it.
constexpr const char* kClassName = "Test.Widget";
enum PersistentResourceId { kName = 0, kSize = 1 };
// Each id equals the row of its attribute in the table below, so Y is 2 because it stands in the
// third row. Reordering a table means renumbering its enum.
enum DynamicResourceId { kX = 0, kConfigChanged = 1, kY = 2 };

inline const qz_value_t kSizeDefault = {.val_uint32 = 7};
// Size points to a default of 7, while Name has none.
inline const quelt_rmf::RMPersAttrDefs kPersistentResource[] = {
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, 1, 0},
    {"Size", QZ_UINT32, 0, &kSizeDefault, 1, 0x0b, 1, 0},
};
inline const quelt_rmf::RMDynAttrDefs kDynamicResource[] = {
    {"X", QZ_INT32, nullptr, 2, 1, 1, 0},
    {"ConfigChanged", QZ_NONE, nullptr, 2, 1, 1, 0},
    {"Y", QZ_INT32, nullptr, 2, 1, 1, 0},
};
inline const quelt_rmf::RMPersAttrDefs kPersistentClass[] = {
    {"Version", QZ_UINT32, 0, nullptr, 0, 0, 1, 0},
};
inline const quelt_rmf::RMActionDefs kResourceActions[] = {{"poke", nullptr, nullptr, 1, 2, 0}};

// The counts are written by hand and must follow the tables: a row added without raising its count
// is left out. The tables have static storage, so the pointers stay valid after the return.
inline quelt_rmf2v::RMClassDefinition widgetDefinition() {
  quelt_rmf2v::RMClassDefinition d;
  d.persistent_resource = kPersistentResource;
  d.persistent_resource_count = 2;
  d.dynamic_resource = kDynamicResource;
  d.dynamic_resource_count = 3;
  d.persistent_class = kPersistentClass;
  d.persistent_class_count = 1;
  d.resource_actions = kResourceActions;
  d.resource_action_count = 1;
  return d;
}

// The returned pointer owns the error. Callers pass get() of the temporary, which lives until the
// end of the full call expression.
inline quelt_cu::ErrorPtr commonError(int id) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(id, nullptr, &err);
  return quelt_cu::ErrorPtr(err);
}

class WidgetRcp : public quelt_rmf2v::RMRcp {
 public:
  WidgetRcp(const qz_resource_handle_t* handle, quelt_rmf2v::RMRccp* rccp, std::string name)
      : RMRcp(handle, rccp, 1), name_(std::move(name)) {}

  void getAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids,
                          uint32_t count) override {
    // Values go out one per response call, and an unknown id is passed over without an answer.
    // Completion follows once after the loop, even for a count of 0.
    for (uint32_t i = 0; i < count; ++i) {
      if (ids[i] == kName) {
        rm_attribute_value_t value{kName, QZ_CHAR_PTR, {}};
        value.rm_value.ptr_char = const_cast<char*>(name_.c_str());
        response->attributeValueResponse(&value, 1);
      } else if (ids[i] == kSize) {
        rm_attribute_value_t value{kSize, QZ_UINT32, {}};
        value.rm_value.val_uint32 = size_;
        response->attributeValueResponse(&value, 1);
      }
    }
    response->responseComplete();
  }
  // Answers each attribute but never completes the response.
  void setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                          const rm_attribute_value_t* values, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) {
      // Only Size is stored, yet every id is answered with a null error.
      if (values[i].rm_attribute_id == kSize) size_ = values[i].rm_value.val_uint32;
      response->attributeIdResponse(values[i].rm_attribute_id, nullptr);
    }
  }
  // From now on each action waits until the future is ready, as a control
  // point that takes its time; actions_entered counts the actions begun.
  void holdActionsUntil(std::shared_future<void> release) {
    // An action that already waits holds its own copy of the earlier future, so a new one affects
    // only actions that read it afterwards.
    std::lock_guard<std::mutex> guard(hold_mutex_);
    release_ = std::move(release);
  }
  int actionsEntered() const { return actions_entered_; }

  void invokeAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                    const qz_structured_data_t*) override {
    // Counted before the wait, so a test can see that two actions are held while neither has
    // answered.
    ++actions_entered_;
    std::shared_future<void> release;
    {
      // The lock covers just the copy. Waiting under it would block holdActionsUntil() and every
      // other action on this widget.
      std::lock_guard<std::mutex> guard(hold_mutex_);
      release = release_;
    }
    // Without a hold the future is default-constructed and has no state to wait on, so the action
    // goes straight on.
    if (release.valid()) release.wait();
    qz_structured_data_t* out = cu_new_sd(1);
    out->elements[0].data_type = QZ_INT32;
    out->elements[0].value.val_int32 = 42;
    response->actionResponse(action, out);
    // The structure is owned here and freed once the response call has returned; the wrapper is
    // needed because cu_free_value takes a typed value.
    qz_value_t owner;
    owner.ptr_sd = out;
    cu_free_value(QZ_SD_PTR, &owner);
    response->responseComplete();
  }
  // Reports X only; Y has no value to report.
  void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                quelt_rmf2v::RMAttributeValueResponse* response) override {
    for (uint32_t i = 0; i < count; ++i) {
      if (ids[i] != kX) continue;
      rm_attribute_value_t value{kX, QZ_INT32, {}};
      value.rm_value.val_int32 = x_;
      if (response) response->attributeValueResponse(&value, 1);
    }
  }
  void startMonitoringResourceAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                    const rm_monitoring_data_t* entries, uint32_t count) override {
    // Entries are structures, but the report method takes plain ids, so they are passed one at a
    // time. For X and Y only X is answered, yet both ids are recorded below.
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t id = entries[i].rm_attribute_id;
      reportDynAttributeValues(&id, 1, response);
    }
    response->responseComplete();
    // Recorded last: a test that sees the attribute monitored knows the
    // starting values have been answered.
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t i = 0; i < count; ++i) monitored_.push_back(entries[i].rm_attribute_id);
  }
  void stopMonitoringResourceAttrs(quelt_rmf2v::RMAttributeIdResponse* response, const int32_t* ids,
                                   uint32_t count) override {
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t i = 0; i < count; ++i) stopped_.push_back(ids[i]);
    response->responseComplete();
  }
  // Throws with the response untouched, unlike reset(), which has answered by then.
  void online(quelt_rmf2v::RMSimpleResponse*) override {
    throw std::runtime_error("widget jammed");
  }
  // Answers, then throws: the answer stands.
  void reset(quelt_rmf2v::RMSimpleResponse* response) override {
    response->simpleResponse(nullptr);
    throw std::runtime_error("reset after the answer");
  }

  void pushX(int32_t x) {
    // Stored before the notification, so a report requested in response to it already reads the
    // new value.
    x_ = x;
    rm_attribute_value_t value{kX, QZ_INT32, {}};
    value.rm_value.val_int32 = x;
    notifyDynamicResourceAttrsModified(&value, 1);
  }
  void pushConfigChanged() {
    // There is no value to set for this type; the notification itself is the event.
    rm_attribute_value_t value{kConfigChanged, QZ_NONE, {}};
    notifyDynamicResourceAttrsModified(&value, 1);
  }
  std::vector<int32_t> monitored() {
    std::lock_guard<std::mutex> guard(mutex_);
    return monitored_;
  }
  std::vector<int32_t> stopped() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stopped_;
  }

 private:
  std::string name_;
  // A new widget starts at 1, not at the default of 7 in the attribute table, since nothing here
  // applies that default.
  uint32_t size_ = 1;
  int32_t x_ = 5;
  // Guards release_ alone; mutex_ guards the two logs below.
  std::mutex hold_mutex_;
  std::shared_future<void> release_;
  std::atomic<int> actions_entered_{0};
  std::mutex mutex_;
  // Both logs only grow: stopping an attribute adds it to stopped_ and leaves it in monitored_.
  std::vector<int32_t> monitored_;
  std::vector<int32_t> stopped_;
};

class WidgetRccp : public quelt_rmf2v::RMRccp {
 public:
  explicit WidgetRccp(quelt_rmf2v::RMRmcp* rmcp) : RMRccp(kClassName, 0, rmcp) {
    setClassDefinition(widgetDefinition());
  }

  WidgetRcp* addWidget(const std::string& name) {
    qz_resource_handle_t handle;
    makeResourceHandles(0, 1, 1, &handle);
    // The widget is built with its new handle before the definition is announced, so the object
    // exists by the time others hear of it.
    auto* rcp = new WidgetRcp(&handle, this, name);
    notifyResourcesDefined(&handle, 1);
    return rcp;
  }

  void defineResource(quelt_rmf2v::RMDefineResourceResponse* response, const qz_structured_data_t*,
                      const rm_attribute_value_t* values, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) {
      // The first Name of string type decides and ends the call. Given Size 3 and Name "b", the
      // widget "b" is made with its size still 1; without a usable Name the error below is the
      // answer.
      if (values[i].rm_attribute_id == kName && values[i].rm_data_type == QZ_CHAR_PTR) {
        WidgetRcp* rcp = addWidget(values[i].rm_value.ptr_char);
        response->defineResourceResponse(rcp->getResourceHandle(), nullptr);
        return;
      }
    }
    response->defineResourceResponse(nullptr, commonError(0x1000b).get());
  }
  void undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                         const qz_structured_data_t*, const qz_resource_handle_t* handles,
                         uint32_t count) override {
    // Each handle gets its own answer, so an unknown one yields an error and the loop goes on with
    // the rest.
    for (uint32_t i = 0; i < count; ++i) {
      if (quelt_rmf2v::RMRcp* rcp = findRcpByHandle(handles[i])) {
        rcp->deleteRcp();
        // Uses the caller's handle, not rcp, which has been told to delete itself.
        notifyResourcesUndefined(&handles[i], 1);
        response->undefineResourcesResponse(&handles[i], nullptr);
      } else {
        response->undefineResourcesResponse(&handles[i], commonError(0x10008).get());
      }
    }
    response->responseComplete();
  }
};

}  // namespace widget_test

#endif
