#include "hw/svr/rm/BRAVIKRMDaemon.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/HWPeerDomain.h"
#include "hw/svr/rm/HWReplication.h"
#include "hw/svr/rm/get_encryption_key.h"
#include "hw/svr/rm/hw_manager.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"

namespace {

constexpr std::chrono::microseconds kReplicationPoll{10000};

}  // namespace

// The trace points are recorded in the body: the base constructor applies
// the trace specification that enables them.
BRAVIKRMDaemon::BRAVIKRMDaemon(const char* rm_name, int size_a, int size_b, const char* trace_spec,
                               const char* detail_trace_spec, int option)
    : quelt_rmf2v::RMDaemon(rm_name, size_a, size_b, trace_spec, detail_trace_spec, option) {
  bravikrm_trace_point(5);
  bravikrm_trace_point(6);
}

void BRAVIKRMDaemon::mainInitThread(void* argument) {
  try {
    pRmcp = static_cast<quelt_rmf2v::RMRmcp*>(argument);
    hw_connect_peer_domain(this);
    if (isExiting()) return;
    while (pReplication->isReady(-1) == 0)
      if (waitUntilExiting(kReplicationPoll)) return;
    hw_register_node_changes();
    if (isExiting()) return;
    if (hw_is_group_leader()) set_manager_configured();
    // The service-processor key fetch, unless NO_RMKEY is set (to any value).
    if (!std::getenv("NO_RMKEY")) fetch_encryption_key_until_done();
  } catch (const std::exception& e) {
    // Traced, and the daemon stops in order with a non-zero status; the
    // replication object stays until the process ends.
    quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
    bravikrm_trace_error("BRAVIKRMDaemon::mainInitThread", err.get());
    request(quelt_rmf2v::RMControlRequest::kFatal);
  }
}
