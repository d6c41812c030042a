#include "tesk/teskrm/TESKRMDaemon.h"

#include "tesk/teskrm/Common.h"

namespace {

void tracePoint(uint32_t point) {
  if (pTrace) pTrace->recordId(TESKRM_TRACE_INFO, point);
}

}  // namespace

// Both trace points are recorded in the body: the base constructor applies
// the trace specification that enables them, so a record made before it
// (while the base arguments are evaluated) would be dropped.
TESKRMDaemon::TESKRMDaemon(const char* rm_name, int size_a, int size_b, const char* trace_spec,
                           const char* detail_trace_spec, int option)
    : quelt_rmf2v::RMDaemon(rm_name, size_a, size_b, trace_spec, detail_trace_spec, option) {
  tracePoint(2);
  tracePoint(3);
}
