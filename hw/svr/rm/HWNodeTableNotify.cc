#include "hw/svr/rm/HWNodeTableNotify.h"

#include <exception>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/HWReplication.h"
#include "hw/svr/rm/hw_manager.h"
#include "quelt/rmf/RMErrors.h"

namespace {

// The upkeep on the leader; a failure of one pass is traced and the next
// node change runs it again.
void upkeepOnLeader(const char* function) {
  if (!hw_is_group_leader()) return;
  try {
    set_manager_configured();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
    bravikrm_trace_error(function, err.get());
  }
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
