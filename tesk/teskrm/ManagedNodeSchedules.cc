// The scheduled operations of the managed-node class. Each is a one-shot
// operation added with an absolute due time; one that repeats adds itself
// again at the end of its run.
#include <time.h>

#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroup.h"
#include "tesk/teskrm/TESKRMRmcp.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace {

constexpr uint32_t kDNoxelRetrySeconds = 20;
constexpr uint32_t kPowerStatusRetrySeconds = 30;
constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kRegistrationOptions = 2;

struct timespec dueIn(uint32_t seconds) {
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += seconds;
  return due;
}

ManagedNodeRccp* controlPointOf(void* argument) {
  return static_cast<ManagedNodeRccp*>(argument);
}

// Traces the calling thread's last platform error after a failed call, and
// releases it.
void traceLastPlatformError(const char* call, int rc) {
  cu_error_t* last = nullptr;
  cu_get_error_1(&last);
  quelt_cu::ErrorPtr err(last);
  teskrminfo_trace("%s rc %d: %s", call, rc, quelt_cu::errorMessage(err.get()).c_str());
}

}  // namespace

// "InitDNoxelInfo": runs once while the class is built, then 20 s after a
// failed run or after the management-server dispatch ended with a code other
// than 4 (the Noxel daemon or the session was lost). The class lock is held while the node tables
// are read and pushed, but not across the session start and registration, which may wait on a
// daemon that does not answer.
void ManagedNodeRccp::initializeDistributedNoxelInfo(void* controlPoint) {
  ManagedNodeRccp* self = controlPointOf(controlPoint);
  if (!self) return;
  // After a refused registration only the registration is made again; the
  // claim and the tables stand until the Noxel daemon is lost.
  if (!self->node_tables_pushed_) {
    auto lock = self->lockRccp();
    const int rc = di_set_dd_1();
    if (rc != 0) {
      teskrminfo_trace(
          "Unable to set Noxel subsystem as a distinguished daemon. Return code is %1$d.", rc);
      self->scheduleDNoxelUpdate();
      return;
    }
    const int pushed = self->on_console_ ? self->sendAllManagedNodesNoxelD()
                                         : self->sendAllManagedNodesNoxelDforKelmo();
    if (pushed != 0) {
      self->scheduleDNoxelUpdate();
      return;
    }
    self->node_tables_pushed_ = true;
  }
  if (!self->registerMgmtServerEvents()) return;
  auto lock = self->lockRccp();
  if (auto* groups =
          dynamic_cast<NodeGroupRccp*>(self->getRmcp()->findRccpByName("Vorda.NodeGroup"))) {
    auto group_lock = groups->lockRccp();
    groups->sendAllNodeGroupsNoxelD();
  }
}

void ManagedNodeRccp::noxelDaemonLost() {
  node_tables_pushed_ = false;
}

bool ManagedNodeRccp::registerMgmtServerEvents() {
  {
    std::lock_guard<std::mutex> hold(session_mutex_);
    if (distributed_session_) return true;  // registered and dispatched already
  }
  mc_sess_hndl_t session = nullptr;
  const int rc = noxel_client_->startDistributedSession(nullptr, &session);
  if (rc != 0) {
    traceLastPlatformError("initializeDistributedNoxelInfo: startDistributedSession", rc);
    // No session to the Noxel daemon: when it answers again it may have
    // come back without the tables.
    node_tables_pushed_ = false;
    scheduleDNoxelUpdate();
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(session_mutex_);
    distributed_session_ = session;
  }
  mc_reg_id_t registration = 0;
  // A refusal is logged once per outage; every retry is traced.
  const int registered = noxel_client_->regForMgmtSvrConfigChngEvnt(
      session, &mgmtSvrCfgChngEvntCB, this, &registration, !mgmt_server_refusal_logged_.load());
  if (registered != 0) {
    // Nothing would dispatch the session: it is ended and the registration
    // made again on the schedule.
    teskrminfo_trace("initializeDistributedNoxelInfo: registration failed, code %d", registered);
    mgmt_server_refusal_logged_ = true;
    {
      std::lock_guard<std::mutex> hold(session_mutex_);
      distributed_session_ = nullptr;
      mgmt_server_registration_.reset();
    }
    noxel_client_->endSession(session);
    scheduleDNoxelUpdate();
    return false;
  }
  teskrminfo_trace("initializeDistributedNoxelInfo: Registration Successful");
  mgmt_server_refusal_logged_ = false;
  {
    std::lock_guard<std::mutex> hold(session_mutex_);
    mgmt_server_registration_ = registration;
  }
  createNoxelCBThread(&distributed_session_);
  return true;
}

// "PowerStatusEventReg": 15 s after start when not on a console, then 30 s
// after a failed session start or registration or after the power-status
// dispatch ended with a code other than 4. It takes no lock of the class.
void ManagedNodeRccp::regLocalNoxelEvent(void* controlPoint) {
  ManagedNodeRccp* self = controlPointOf(controlPoint);
  if (!self) return;
  {
    std::lock_guard<std::mutex> hold(self->session_mutex_);
    if (self->local_session_) return;  // registered and dispatched already
  }
  mc_sess_hndl_t session = nullptr;
  const int rc = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &session);
  if (rc != 0) {
    traceLastPlatformError("regLocalNoxelEvent: mc_start_session_2", rc);
    self->scheduleLocalNoxelEventReg(kPowerStatusRetrySeconds);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(self->session_mutex_);
    self->local_session_ = session;
  }
  const char* const names[] = {"Hostname"};
  mc_reg_rsp_t* response = nullptr;
  const int registered = mc_reg_event_select_bp_2(
      session, &response, kRegistrationOptions, "Vorda.NodeHwCtrl", nullptr, names, 1,
      "PowerStatus!=PowerStatus@P", nullptr, &powerStatusEventCB, self);
  bool done = false;
  if (registered != 0) {
    cu_error_t* last = nullptr;
    cu_get_error_1(&last);
    quelt_cu::ErrorPtr err(last);
    teskrminfo_trace("regLocalNoxelEvent: mc_reg_event_select_bp_2 rc %d: %s", registered,
                     quelt_cu::errorMessage(err.get()).c_str());
    // A refusal is logged once per outage; every retry is traced.
    if (!self->power_status_refusal_logged_.exchange(true))
      teskrmlog_error("ManagedNodeRccp::regLocalNoxelEvent", err.get());
  } else if (!response || response->mc_error.mc_errnum != 0) {
    // An answer that carries an error registered nothing.
    const char* text = response && response->mc_error.mc_error_msg
                           ? response->mc_error.mc_error_msg
                           : "the registration gave no answer";
    if (!self->power_status_refusal_logged_.exchange(true))
      quelt_cu::ErrorPtr(pkg_error(kErrProcessing, TESKRM_MSG_RETURNED_BY_FUNCTION,
                                   "ManagedNodeRccp::regLocalNoxelEvent", nullptr,
                                   "regLocalNoxelEvent", text));
    else
      teskrminfo_trace("regLocalNoxelEvent: the registration was refused: %s", text);
  } else {
    teskrminfo_trace("regLocalNoxelEvent: Registration Successful");
    self->power_status_refusal_logged_ = false;
    std::lock_guard<std::mutex> hold(self->session_mutex_);
    self->power_status_registration_ = response->mc_reg_id;
    done = true;
  }
  mc_free_response_1(response);
  if (done) {
    self->createLocalNoxelCBThread(&self->local_session_);
    return;
  }
  teskrminfo_trace("regLocalNoxelEvent: registration failed");
  {
    std::lock_guard<std::mutex> hold(self->session_mutex_);
    self->local_session_ = nullptr;
    self->power_status_registration_.reset();
  }
  mc_end_session_1(session);
  self->scheduleLocalNoxelEventReg(kPowerStatusRetrySeconds);
}

// "NodeStatusUpdate": the ping cycle, every Frequency seconds. It takes no
// lock of the control point.
void ManagedNodeRccp::nodeStatusUpdate(void* controlPoint) {
  ManagedNodeRccp* self = controlPointOf(controlPoint);
  if (!self) return;
  if (strent* changed = self->fping_.updateStatusAndRetChanges()) {
    self->sendStatusChanges(changed);
    freestrlst(changed);
  }
  self->scheduleStatusUpdates();
}

// "NodePowerStatusUpdate": on a console, the partition status read again
// every power period.
void ManagedNodeRccp::nodePowerStatusUpdate(void* controlPoint) {
  ManagedNodeRccp* self = controlPointOf(controlPoint);
  if (!self) return;
  if (self->on_console_) self->partition_status_.updateStatus();
  self->schedulePowerStatusUpdates();
}

// "TableSync": writes the cached resource table to the registry.
void ManagedNodeRccp::tableSync(void* controlPoint) {
  ManagedNodeRccp* self = controlPointOf(controlPoint);
  if (!self) return;
  auto lock = self->lockRccp();
  try {
    self->resourceTable()->sync();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::tableSync");
  }
  self->pending_table_sync_ = 0;
}

quelt_rmf2v::RMOperationHandle ManagedNodeRccp::addOperation(bool power, const char* name,
                                                             quelt_rmf2v::RMScheduleFunc function,
                                                             uint32_t seconds) {
  std::lock_guard<std::mutex> hold(schedulers_mutex_);
  quelt_rmf2v::RMSchedule* scheduler = power ? power_scheduler_.get() : main_scheduler_.get();
  return scheduler ? scheduler->addOperation(name, function, this, dueIn(seconds)) : 0;
}

void ManagedNodeRccp::stopSchedulers() {
  std::unique_ptr<quelt_rmf2v::RMSchedule> power, main;
  {
    std::lock_guard<std::mutex> hold(schedulers_mutex_);
    power = std::move(power_scheduler_);
    main = std::move(main_scheduler_);
  }
  // Ending a scheduler waits for its running operation.
  power.reset();
  main.reset();
}

void ManagedNodeRccp::scheduleDNoxelUpdate() {
  addOperation(false, "InitDNoxelInfo", &initializeDistributedNoxelInfo, kDNoxelRetrySeconds);
}

void ManagedNodeRccp::scheduleLocalNoxelEventReg(uint32_t seconds) {
  addOperation(false, "PowerStatusEventReg", &regLocalNoxelEvent, seconds);
}

void ManagedNodeRccp::scheduleStatusUpdates() {
  addOperation(false, "NodeStatusUpdate", &nodeStatusUpdate, settings_->getHbFrequency());
}

void ManagedNodeRccp::schedulePowerStatusUpdates() {
  addOperation(true, "NodePowerStatusUpdate", &nodePowerStatusUpdate,
               power_period_ * kSecondsPerMinute);
}

void ManagedNodeRccp::scheduleTableSync() {
  const uint32_t delay = settings_->getRegSyncDelay();
  teskrminfo_trace("Delay Value %d", static_cast<int>(delay));
  if (const quelt_rmf2v::RMOperationHandle added =
          addOperation(false, "TableSync", &tableSync, delay))
    pending_table_sync_ = added;
}

void ManagedNodeRccp::cancelTableSync() {
  const quelt_rmf2v::RMOperationHandle pending = pending_table_sync_.exchange(0);
  if (!pending) return;
  std::lock_guard<std::mutex> hold(schedulers_mutex_);
  if (main_scheduler_) main_scheduler_->removeOperation(pending);
}
