// The daemon's trace component "_NXD" and its two trace specifications.
#ifndef QUELT_NOXEL_NOXEL_TRACE_H
#define QUELT_NOXEL_NOXEL_TRACE_H

#include "quelt/tr/trace.h"

namespace qznoxel {

enum TraceCategory { kTraceErrors = 1, kTraceInfo = 2, kTraceDetail = 3 };

// What the daemon traces normally, and with trace_on.
constexpr const char* kNormalTraceSpec = "_NXD:Errors=255,_NXD:Info=1";
constexpr const char* kDetailTraceSpec = "_NXD:*=255";
// Sizes at which the trace file rotates, under each specification.
constexpr size_t kTraceFileLimit = 1 << 20;
constexpr size_t kDetailTraceFileLimit = 8 << 20;

// The component, made on first use.
quelt_base::CTraceComponent& trace();
// Directs the records to "/var/qz/log/trace/qznoxeld.trace" under the root
// and applies the normal specification and its file size.
void startTrace();

}  // namespace qznoxel

#endif
