#include "tesk/teskrm/TESKRMDaemon.h"

#include "tesk/teskrm/Common.h"

namespace {

void tracePoint(uint32_t point) {
  if (pTrace) pTrace->recordId(TESKRM_TRACE_INFO, point);
}

// Traces the entry point before the base is constructed.
int tracedEntry(int size) {
  tracePoint(2);
  return size;
}

}  // namespace

TESKRMDaemon::TESKRMDaemon(const char* rm_name, int size_a, int size_b, const char* trace_spec,
                           const char* detail_trace_spec, int option)
    : quelt_rmf2v::RMDaemon(rm_name, tracedEntry(size_a), size_b, trace_spec, detail_trace_spec,
                            option) {
  tracePoint(3);
}
