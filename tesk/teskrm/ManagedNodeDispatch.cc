// The dispatch threads of the managed-node class's event sessions, and what
// the class does when a dispatch ends.
#include "tesk/teskrm/ManagedNodeDispatch.h"

#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

// Passed to scheduleLocalNoxelEventReg when the local session is lost.
constexpr uint32_t kPowerStatusRetrySeconds = 30;

}  // namespace

// Stays in mc_dispatch_1 until the session ends or fails. With a control point, each pass through
// here ends in one dispatchEnded call, which balances the count raised by startDispatchThread.
void EventDispatchThread::run() {
  teskrminfo_trace("%s: Entered", name_);
  // The argument is the address of the class's session member, not the handle itself, so that
  // dispatchEnded can clear the member.
  auto* member = static_cast<mc_sess_hndl_t*>(getArgument());
  if (!control_point_) {
    if (!member || !*member) return;
    const int code = mc_dispatch_1(*member, MC_DISPATCH_OPTS_WAIT);
    teskrminfo_trace("%s: mc_dispatch rc %d", name_, code);
    return;
  }
  // A session ended before this thread got to it counts as ended here.
  const mc_sess_hndl_t session = control_point_->dispatchedSession(member);
  // With no session left, the code for an ended session is passed on, which keeps dispatchEnded
  // from scheduling a new registration.
  const int code = session ? mc_dispatch_1(session, MC_DISPATCH_OPTS_WAIT) : MC_ESESSION_ENDED;
  teskrminfo_trace("%s: mc_dispatch rc %d", name_, code);
  // Has to be the last use of control_point_, as the object may be destroyed once its dispatcher
  // count has dropped.
  control_point_->dispatchEnded(member, code);
}

void EventDispatchThread::stop() {
  // Ending the session is what makes the waiting mc_dispatch_1 in run return.
  if (control_point_) control_point_->stopDispatch(static_cast<mc_sess_hndl_t*>(getArgument()));
}

void ManagedNodeRccp::createNoxelCBThread(mc_sess_hndl_t* sessionMember) {
  startDispatchThread(new NoxelCBThread(this), sessionMember);
}

void ManagedNodeRccp::createLocalNoxelCBThread(mc_sess_hndl_t* sessionMember) {
  startDispatchThread(new LocalNoxelCBThread(this), sessionMember);
}

void ManagedNodeRccp::startDispatchThread(quelt_rmf2v::RMRunnable* thread,
                                          mc_sess_hndl_t* sessionMember) {
  thread->start(sessionMember);
  {
    // Counted before the thread is started, because it could otherwise finish and lower the count
    // before it was raised.
    std::lock_guard<std::mutex> hold(session_mutex_);
    ++dispatchers_;
  }
  // The framework owns the thread from here on, also when it cannot start.
  if (getRmcp() && getRmcp()->startCallbackThread(nullptr, thread) == 0) return;
  teskrminfo_trace("ManagedNodeRccp: the dispatch thread could not be started");
  // The run method will not get to report the end, so it is done here. The lost-connection code
  // lowers the count and also schedules another try.
  dispatchEnded(sessionMember, MC_ECONNLOST);
}

mc_sess_hndl_t ManagedNodeRccp::dispatchedSession(const mc_sess_hndl_t* sessionMember) {
  std::lock_guard<std::mutex> hold(session_mutex_);
  return sessionMember ? *sessionMember : nullptr;
}

void ManagedNodeRccp::dispatchEnded(mc_sess_hndl_t* sessionMember, int code) {
  const bool distributed = isDistributed(sessionMember);
  mc_sess_hndl_t to_end = nullptr;
  {
    std::lock_guard<std::mutex> hold(session_mutex_);
    // The handle is taken and the member cleared under one lock, so of several threads that end
    // this session only one gets the handle.
    to_end = *sessionMember;
    *sessionMember = nullptr;
    (distributed ? mgmt_server_registration_ : power_status_registration_).reset();
  }
  // An ended session was closed on purpose and needs no retry. Any other code means it was lost:
  // what is left of it is ended and a new registration is scheduled.
  if (code != MC_ESESSION_ENDED) {
    if (to_end) {
      if (distributed)
        noxel_client_->endSession(to_end);
      else
        mc_end_session_1(to_end);
    }
    if (distributed) {
      node_tables_pushed_ = false;
      scheduleDNoxelUpdate();
    } else {
      scheduleLocalNoxelEventReg(kPowerStatusRetrySeconds);
    }
  }
  // Last: once the count drops, the destructor may go on.
  std::lock_guard<std::mutex> hold(session_mutex_);
  --dispatchers_;
  // Notified with the mutex still held, so the waiter in endEventSessions cannot go on and destroy
  // the condition variable during this call.
  dispatchers_done_.notify_all();
}

void ManagedNodeRccp::stopDispatch(mc_sess_hndl_t* sessionMember) {
  if (!sessionMember) return;
  mc_sess_hndl_t session = nullptr;
  {
    std::lock_guard<std::mutex> hold(session_mutex_);
    session = *sessionMember;
    *sessionMember = nullptr;
    (isDistributed(sessionMember) ? mgmt_server_registration_ : power_status_registration_).reset();
  }
  // Called after the lock is released, since the dispatch thread takes the same mutex in
  // dispatchEnded once its session ends.
  if (session) mc_end_session_1(session);
}

// Handles and registrations are moved out under the lock, so other threads find them empty. Each
// event is then unregistered while its session is still open, the session is ended, and the call
// waits for the dispatch threads.
void ManagedNodeRccp::endEventSessions() {
  mc_sess_hndl_t distributed = nullptr;
  mc_sess_hndl_t local = nullptr;
  std::optional<mc_reg_id_t> mgmt_server, power_status;
  {
    std::lock_guard<std::mutex> hold(session_mutex_);
    std::swap(distributed, distributed_session_);
    std::swap(local, local_session_);
    std::swap(mgmt_server, mgmt_server_registration_);
    std::swap(power_status, power_status_registration_);
  }
  auto unregister = [](mc_sess_hndl_t session, const std::optional<mc_reg_id_t>& registration) {
    if (!session || !registration) return;
    mc_simple_rsp_t* answer = nullptr;
    mc_unreg_event_bp_1(session, &answer, *registration);
    mc_free_response_1(answer);
  };
  unregister(distributed, mgmt_server);
  if (distributed) noxel_client_->endSession(distributed);
  unregister(local, power_status);
  if (local) mc_end_session_1(local);
  // Ending the sessions ends their dispatches; wait until the threads are
  // done with this object.
  std::unique_lock<std::mutex> hold(session_mutex_);
  // The wait gives up the mutex, which dispatchEnded needs to lower the count; with no dispatcher
  // running it returns at once.
  dispatchers_done_.wait(hold, [this] { return dispatchers_ == 0; });
}

// A session alone is not enough: its event must be registered too, and both are read under one
// lock so that they belong together.
bool ManagedNodeRccp::hasMgmtServerRegistration() {
  std::lock_guard<std::mutex> hold(session_mutex_);
  return distributed_session_ && mgmt_server_registration_;
}

bool ManagedNodeRccp::hasPowerStatusRegistration() {
  std::lock_guard<std::mutex> hold(session_mutex_);
  return local_session_ && power_status_registration_;
}
