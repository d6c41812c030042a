// The scheduled operations of the managed-node class. Each is a one-shot
// operation added with an absolute due time; one that repeats adds itself
// again at the end of its run.
#include <time.h>

#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace {

constexpr uint32_t kDNoxelRetrySeconds = 20;
constexpr uint32_t kSecondsPerMinute = 60;

struct timespec dueIn(uint32_t seconds) {
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += seconds;
  return due;
}

ManagedNodeRccp* controlPointOf(void* argument) {
  return static_cast<ManagedNodeRccp*>(argument);
}

}  // namespace

// "InitDNoxelInfo": runs once while the class is built, then 20 s after a
// failed run or after the management-server event session ended. It makes
// the local Noxel daemon the distinguished daemon of the node tables, sends
// the whole node tables and registers for the management server's events;
// that work comes with the management-server event session.
void ManagedNodeRccp::initializeDistributedNoxelInfo(void* controlPoint) {
  (void)controlPoint;
}

// "PowerStatusEventReg": 15 s after start when not on a console, then 30 s
// after a failed registration or after the power-status event session
// ended. It opens the local session and registers for the power-status
// events of Vorda.NodeHwCtrl; that work comes with the power-status event
// session.
void ManagedNodeRccp::regLocalNoxelEvent(void* controlPoint) {
  (void)controlPoint;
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
