#include "hw/svr/rm/HWNodeTableNotify.h"

#include <chrono>
#include <exception>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMDaemon.h"
#include "hw/svr/rm/HWReplication.h"
#include "hw/svr/rm/hw_manager.h"
#include "quelt/rmf/RMErrors.h"

namespace {

// How long after a node change the upkeep looks again: Vorda.PeerNode
// follows the domain's membership on its own, and may show the change a
// little after this observer hears of it.
constexpr std::chrono::seconds kSecondPassDelay{1};

void onePass(const char* function) {
  if (!hw_is_group_leader()) return;
  try {
    set_manager_configured();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
    bravikrm_trace_error(function, err.get());
  }
}

// The upkeep on the leader, and once more a moment later; a failure of a
// pass is traced and the next node change runs it again.
void upkeepOnLeader(const char* function) {
  onePass(function);
  if (!pRMDaemon || pRMDaemon->waitUntilExiting(kSecondPassDelay)) return;
  onePass(function);
}

}  // namespace

void HWNodeTableNotify::nodesAdded(const uint64_t*, uint32_t) {
  bravikrm_trace_point(9);
  upkeepOnLeader("HWNodeTableNotify::nodesAdded");
  bravikrm_trace_point(10);
}

void HWNodeTableNotify::nodesRemoved(const uint64_t*, uint32_t) {
  bravikrm_trace_point(11);
  upkeepOnLeader("HWNodeTableNotify::nodesRemoved");
  bravikrm_trace_point(12);
}
