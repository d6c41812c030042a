// The device class Vorda.DeviceHwCtrl on this node: asked whether it will
// manage a host that the server refused as a node, and handed the device
// when it will. Both calls block on a session with this node's Noxel daemon
// for as long as the device class takes.
#include <memory>
#include <utility>
#include <vector>

#include "quelt/cu/owned_value.h"
#include "quelt/mc/mc.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NodeAuthenticate.h"

namespace {

constexpr const char* kDeviceClass = "Vorda.DeviceHwCtrl";
constexpr const char* kDeviceAction = "ReqDeviceManagement";
constexpr int kErrProcessing = 0x10b;
constexpr int kMsgReturnedByFunction = 49;

// A failed platform call: its error (the thread's last) goes to the Errors
// trace and the product log under the function name, then is handed to
// *handed_to when given, else released.
void platformFailure(const char* function, cu_error_t** handed_to) {
  cu_error_t* last = nullptr;
  cu_get_error_1(&last);
  quelt_cu::ErrorPtr err(last);
  if (pTrace)
    pTrace->recordString(TESKRM_TRACE_ERRORS, "%s: %s", function,
                         quelt_cu::errorMessage(err.get()).c_str());
  teskrmlog_error(function, err.get());
  if (handed_to) *handed_to = err.release();
}

// The answer of one action call, freed when it goes.
struct ActionAnswer {
  mc_action_rsp_t* response = nullptr;
  uint32_t count = 0;
  ActionAnswer() = default;
  ActionAnswer(const ActionAnswer&) = delete;
  ActionAnswer& operator=(const ActionAnswer&) = delete;
  ~ActionAnswer() {
    if (response) mc_free_response_1(response);
  }
};

// A structured data of the values, each moved into it.
quelt_cu::OwnedValue structureOf(std::vector<quelt_cu::OwnedValue> values) {
  quelt_cu::OwnedValue structure(QZ_SD_PTR, {});
  structure.value().ptr_sd = cu_new_sd(static_cast<uint32_t>(values.size()));
  if (!structure.value().ptr_sd) throw std::bad_alloc();
  for (size_t i = 0; i < values.size(); ++i) {
    structure.value().ptr_sd->elements[i].data_type = values[i].type();
    structure.value().ptr_sd->elements[i].value = values[i].release();
  }
  return structure;
}

// Invokes ReqDeviceManagement with the input on a session with this node's
// Noxel daemon, ended before it returns. 0 with the answer in *answer; -1
// when the session or the call failed (traced and logged under the
// function's name, the platform error handed to *err when given).
int invokeDeviceClass(const char* function, const char* trace_line,
                      const quelt_cu::OwnedValue& input, cu_error_t** err, ActionAnswer* answer) {
  mc_sess_hndl_t session = nullptr;
  if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &session) != 0) {
    platformFailure(function, err);
    return -1;
  }
  teskrminfo_trace("%s", trace_line);
  const int rc =
      mc_invoke_class_action_bp_2(session, &answer->response, &answer->count, kDeviceClass,
                                  kDeviceAction, nullptr, 0, input.value().ptr_sd);
  if (rc != 0) platformFailure(function, err);
  mc_end_session_1(session);
  return rc == 0 ? 0 : -1;
}

// The error the device class answered, or nullptr when none.
const mc_error_t* answeredError(const ActionAnswer& answer) {
  if (!answer.response || answer.count == 0 || answer.response[0].mc_error.mc_errnum == 0)
    return nullptr;
  const mc_error_t* error = &answer.response[0].mc_error;
  teskrminfo_trace(
      "Error code from Noxel when invoking ReqDeviceManagement was %d, message is [%s]",
      error->mc_errnum, error->mc_error_msg ? error->mc_error_msg : "");
  return error;
}

}  // namespace

int NodeAuthenticateRccp::checkIfCanManageDevice(const char* host) {
  ActionAnswer answer;
  std::vector<quelt_cu::OwnedValue> values;
  values.push_back(quelt_cu::OwnedValue::ofUint32(0));
  values.push_back(quelt_cu::OwnedValue::ofString(host ? host : ""));
  if (invokeDeviceClass("NodeAuthenticateRccp::checkIfCanManageDevice",
                        "NodeAuthenticateRccp::checkIfCanManageDevice Invoking ReqDeviceManagement",
                        structureOf(std::move(values)), nullptr, &answer) != 0)
    return -1;
  if (!answer.response || answer.count == 0) return 0;
  if (answeredError(answer)) return -1;
  const mc_action_rsp_t& first = answer.response[0];
  int result = 0;
  if (first.mc_data_count > 0 && first.mc_data && first.mc_data[0] &&
      first.mc_data[0]->element_count > 0) {
    const qz_sd_element_t& element = first.mc_data[0]->elements[0];
    // An integer answer of any width; anything else is no.
    switch (element.data_type) {
      case QZ_INT32:
      case QZ_UINT32:
        result = element.value.val_int32;
        break;
      case QZ_INT64:
      case QZ_UINT64:
        result = static_cast<int>(element.value.val_int64);
        break;
      default:
        break;
    }
  }
  teskrminfo_trace("rc from ReqDeviceManagement(SetToManage = 0) was %d", result);
  return result;
}

int NodeAuthenticateRccp::reqDeviceManagement(const char* host, uint64_t node_id,
                                              const qz_array_t* names, cu_error_t** err) {
  ActionAnswer answer;
  std::vector<quelt_cu::OwnedValue> values;
  values.push_back(quelt_cu::OwnedValue::ofUint32(1));
  values.push_back(quelt_cu::OwnedValue::ofString(host ? host : ""));
  values.push_back(quelt_cu::OwnedValue::ofUint64(node_id));
  qz_value_t source;
  source.ptr_array = const_cast<qz_array_t*>(names);
  values.push_back(names ? quelt_cu::OwnedValue::copyOf(QZ_CHAR_PTR_ARRAY, source)
                         : quelt_cu::OwnedValue(QZ_CHAR_PTR_ARRAY, {}));
  if (invokeDeviceClass("NodeAuthenticateRccp::reqDeviceManagement",
                        "NodeAuthenticateRccp::reqDeviceManagement Invoking ReqDeviceManagement",
                        structureOf(std::move(values)), err, &answer) != 0)
    return -1;
  if (const mc_error_t* error = answeredError(answer)) {
    if (err)
      *err =
          pkg_error(kErrProcessing, kMsgReturnedByFunction, "NodeAuthenticate::reqDeviceManagement",
                    nullptr, "reqDeviceManagement", error->mc_error_msg ? error->mc_error_msg : "");
    return -1;
  }
  return 0;
}
