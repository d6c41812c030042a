// What the managed-node benchmarks share: the node id of their state roots,
// host names that are dotted addresses (so nothing waits on a resolver),
// and timing by the median of runs.
#ifndef KELMO_BENCH_MANAGED_NODE_BENCH_SUPPORT_H
#define KELMO_BENCH_MANAGED_NODE_BENCH_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quelt/tr/trace.h"
#include "tesk/teskrm/Common.h"

namespace kelmo_bench {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kNodeId = 0x1234567890abcdefULL;

// The i-th node's host name and address: 10.x.y.z.
inline std::string addressOf(uint32_t i) {
  return "10." + std::to_string(1 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256);
}

inline double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double timeOnce(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return seconds(Clock::now() - start);
}

// The daemon's trace component under its own trace specification (its trace
// points are part of what the daemon costs); BENCH_TRACE_SPEC sets another.
inline void startDaemonTrace() {
  static const tr_category_t categories[] = {{TESKRM_TRACE_ERRORS, "Errors"},
                                             {TESKRM_TRACE_INFO, "Info"}};
  pTrace = quelt_base::CTraceManager::newComponent(TESKRM_TRACE_COMPONENT, categories, 2);
  const char* spec = std::getenv("BENCH_TRACE_SPEC");
  quelt_base::CTraceManager::setTraceSpec(spec ? spec : "*:Errors=255,_RMF:Info=2,_TKD:Info=1");
}

}  // namespace kelmo_bench

#endif
