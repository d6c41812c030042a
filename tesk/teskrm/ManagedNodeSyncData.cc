// The resource action SyncData of a managed node: the management server's
// identity goes to the node's Vorda.ManagementServer resource, and the
// attribute values that the node answers come back into the node's row.
//
// The node is reached over the network, so the resource lock is held only
// while the node's row is read and while the answer is applied, never
// while the node is asked: requests for this node do not wait on another
// node's answer time.
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/HostNameUtils.h"
#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMRmcp.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeAuthenticate.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace {

using quelt_cu::OwnedValue;

constexpr int32_t kSyncDataAction = 0;
constexpr int kErrMalformedInput = 0x10a;
constexpr int kMsgInvalidActionInput = 50;
constexpr int kMsgNoNodeOrServerName = 60;
constexpr int32_t kTagSyncPrimaryHostnames = 8;
constexpr const char* kFunction = "syncData";
// What the primary host names are fetched with.
constexpr uint64_t kPrimaryHostnameFlags = 1;
constexpr int kCommonNoMemory = 0x10002;

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// The attribute values syncNodeData handed over, freed as it asks.
class SyncedValues {
 public:
  SyncedValues(rm_attribute_value_t* values, uint32_t count) : values_(values), count_(count) {}
  ~SyncedValues() {
    if (!values_) return;
    for (uint32_t i = 0; i < count_; ++i)
      if (cu_dtc_flags(values_[i].rm_data_type) & CU_DTC_POINTER)
        std::free(values_[i].rm_value.ptr);
    std::free(values_);
  }
  SyncedValues(const SyncedValues&) = delete;
  SyncedValues& operator=(const SyncedValues&) = delete;
  const rm_attribute_value_t* get() const { return values_; }
  uint32_t count() const { return values_ ? count_ : 0; }

 private:
  rm_attribute_value_t* values_;
  uint32_t count_;
};

// The input must be one element of value 0, whatever its data type.
bool isValidInput(const qz_structured_data_t* input) {
  if (!input || input->element_count != 1) return false;
  const qz_sd_element_t& flag = input->elements[0];
  switch (flag.data_type) {
    case QZ_INT64:
    case QZ_UINT64:
    case QZ_FLOAT64:
      return flag.value.val_uint64 == 0;
    default:
      return flag.value.val_uint32 == 0;
  }
}

// A string array of the texts that a host-name utility handed back (one
// block, freed here); an empty array when it gave none.
template <typename Fetch>
OwnedValue fetchedNameArray(Fetch fetch, uint64_t flags, const char* failure_trace) {
  qz_array_t* array = nullptr;
  const int rc = fetch(&array, flags);
  if (rc != 0) teskrminfo_trace(failure_trace, rc);
  std::vector<std::string> names;
  if (array)
    for (uint32_t i = 0; i < array->element_count; ++i)
      if (array->elements[i].ptr_char) names.emplace_back(array->elements[i].ptr_char);
  std::free(array);
  return OwnedValue::ofStringArray(names);
}

void answerError(quelt_rmf2v::RMActionResponse* response, int32_t action, cu_error_t* raw) {
  quelt_cu::ErrorPtr err(raw);
  if (err) response->actionErrorResponse(action, err.get());
}

}  // namespace

void ManagedNodeRcp::invokeAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                                  const qz_structured_data_t* input) {
  if (action != kSyncDataAction) {
    response->actionErrorResponse(action, commonError(kCommonUnknownAction, "invokeAction").get());
  } else {
    // A registry failure while the row is read still answers the client.
    try {
      syncData(response, kSyncDataAction, input);
    } catch (const std::exception& e) {
      response->actionErrorResponse(action, mappedError(e, logName("invokeAction")).get());
    }
  }
  response->responseComplete();
}

void ManagedNodeRcp::syncData(quelt_rmf2v::RMActionResponse* response, int32_t action,
                              const qz_structured_data_t* input) {
  if (!isValidInput(input)) {
    answerError(response, action,
                pkg_error(kErrMalformedInput, kMsgInvalidActionInput, kFunction, nullptr));
    return;
  }
  ManagedNodeRccp* nodes = managedNodeRccp();
  OwnedText host_name;
  std::string server_name;
  {
    auto lock = lockRcp();
    host_name.reset(getHostName());
    OwnedValue server = getAttrValue(kMNManagementServer);
    if (server.type() == QZ_CHAR_PTR && server.value().ptr_char && *server.value().ptr_char) {
      server_name = server.value().ptr_char;
    } else {
      OwnedText primary(nodes->noxelClient().getPrimaryHostname(nullptr));
      if (primary) server_name = primary.get();
    }
  }
  if (!host_name || !*host_name || server_name.empty()) {
    answerError(response, action,
                pkg_error(kErrProcessing, kMsgNoNodeOrServerName, kFunction, nullptr));
    return;
  }

  // The request: uint32 1, then (tag, value) pairs.
  std::vector<OwnedValue> request;
  request.push_back(OwnedValue::ofUint32(1));
  auto* settings = dynamic_cast<TeskCtrlRccp*>(nodes->getRmcp()->findRccpByName("Vorda.TeskCtrl"));
  const bool on_console = settings ? settings->isRunningOnOrlet() != 0 : nodes->isOnConsole() != 0;
  if (!on_console) {
    OwnedText model(settings ? settings->getClusterTM() : nullptr);
    OwnedText serial(settings ? settings->getClusterSNum() : nullptr);
    request.push_back(OwnedValue::ofInt32(NodeAuthenticateRccp::TAG_CLUSTER_TM));
    request.push_back(OwnedValue::ofString(model ? model.get() : ""));
    request.push_back(OwnedValue::ofInt32(NodeAuthenticateRccp::TAG_CLUSTER_SNUM));
    request.push_back(OwnedValue::ofString(serial ? serial.get() : ""));
  }
  request.push_back(OwnedValue::ofInt32(kTagSyncPrimaryHostnames));
  request.push_back(fetchedNameArray(KELMO_COMMON::fetchLocalHostPrimaryHostnames,
                                     kPrimaryHostnameFlags,
                                     "syncData::fetchLocalHostPrimaryHostnames rc=%d"));
  const std::string target = host_name.get();
  auto towards_node = [&target](qz_array_t** out, uint64_t flags) {
    return KELMO_COMMON::fetchConnectivityNames(target.c_str(), out, flags);
  };
  request.push_back(OwnedValue::ofInt32(NodeAuthenticateRccp::TAG_CONNECTIVITY_NAMES));
  request.push_back(fetchedNameArray(towards_node, KELMO_COMMON::BOTH_NAMES_AND_IP,
                                     "reqNodeMgmt::fetchConnectivityNames rc=%d"));
  std::unique_ptr<qz_structured_data_t, decltype(&std::free)> sd(
      cu_new_sd(static_cast<uint32_t>(request.size())), &std::free);
  if (!sd) {
    answerError(response, action, commonError(kCommonNoMemory, kFunction).release());
    return;
  }
  // The elements point into request, which owns them.
  for (size_t i = 0; i < request.size(); ++i)
    sd->elements[i] = {request[i].type(), request[i].value()};

  uint32_t count = 0;
  cu_error_t* raw = nullptr;
  rm_attribute_value_t* returned = nodes->noxelClient().syncNodeData(
      host_name.get(), server_name.c_str(), sd.get(), &count, &raw);
  SyncedValues values(returned, count);
  if (raw) {
    answerError(response, action, raw);
    return;
  }
  if (values.count() == 0) return;  // the completion is the only reply

  cu_error_t* refused = nullptr;
  if (updateAttributeValues(values.get(), values.count(), &refused) != 0) {
    answerError(response, action, refused);
    return;
  }
  OwnedText new_host;
  {
    auto lock = lockRcp();
    new_host.reset(getHostName());
  }
  std::vector<OwnedValue> output;
  output.push_back(OwnedValue::ofUint32(0));
  output.push_back(OwnedValue::ofString(new_host ? new_host.get() : ""));
  std::unique_ptr<qz_structured_data_t, decltype(&std::free)> answer(cu_new_sd(2), &std::free);
  if (!answer) {
    answerError(response, action, commonError(kCommonNoMemory, kFunction).release());
    return;
  }
  for (size_t i = 0; i < output.size(); ++i)
    answer->elements[i] = {output[i].type(), output[i].value()};
  response->actionResponse(action, answer.get());
}
