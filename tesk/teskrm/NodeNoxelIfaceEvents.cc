// The Noxel client's registration for the management server's configuration
// events.
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeNoxelIface.h"

namespace {

constexpr const char* kOperation = "NodeNoxelIface::regForMgmtSvrConfigChngEvnt";
constexpr uint32_t kRegistrationOptions = 2;

}  // namespace

// Returns 0 only once *registration holds the new id. Otherwise it returns the platform call's rc,
// MC_EPROTOCOL when the call succeeded without an answer, or the error number inside the answer,
// and *registration keeps its old value.
int NodeNoxelIface::regForMgmtSvrConfigChngEvnt(mc_sess_hndl_t session, mc_event_cb_t* callback,
                                                void* argument, mc_reg_id_t* registration,
                                                bool log_refusal) {
  const char* const names[] = {"Hostname"};
  // A raw pointer, so each return below that may hold an answer has to free it by hand.
  mc_reg_rsp_t* answer = nullptr;
  const int rc =
      mc_reg_event_select_bp_2(session, &answer, kRegistrationOptions, "Vorda.ManagementServer",
                               nullptr, names, 1, "ConfigChanged", nullptr, callback, argument);
  if (rc != 0) {
    cu_error_t* last = nullptr;
    cu_get_error_1(&last);
    quelt_cu::ErrorPtr err(last);
    teskrminfo_trace("%s: mc_reg_event_select_bp_2 rc %d: %s", kOperation, rc,
                     quelt_cu::errorMessage(err.get()).c_str());
    // With log_refusal false a failure, whether of the call or in the answer, reaches the trace
    // only.
    if (log_refusal) teskrmlog_error(kOperation, err.get());
    mc_free_response_1(answer);
    return rc;
  }
  if (!answer) {
    teskrminfo_trace("%s: the registration gave no answer", kOperation);
    return MC_EPROTOCOL;
  }
  const int refused = answer->mc_error.mc_errnum;
  if (refused != 0) {
    // An answer that carries an error registered nothing: the caller must
    // not wait for events on this session.
    const char* text = answer->mc_error.mc_error_msg ? answer->mc_error.mc_error_msg : "";
    // The temporary ErrorPtr releases the error object at the end of this statement; the caller
    // gets just the number.
    if (log_refusal)
      quelt_cu::ErrorPtr(pkg_error(kErrProcessing, TESKRM_MSG_RETURNED_BY_FUNCTION, kOperation,
                                   nullptr, "regForMgmtSvrConfigChngEvnt", text));
    else
      teskrminfo_trace("%s: the registration was refused: %s", kOperation, text);
    // Freed only now because text may point into the answer; refused is already a copy.
    mc_free_response_1(answer);
    return refused;
  }
  *registration = answer->mc_reg_id;
  mc_free_response_1(answer);
  return 0;
}
