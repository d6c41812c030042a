/*
 * Keeps one trace component for the whole process and sets where its records go, what is recorded
 * and how large the file may grow.
 */
#include "noxel_trace.h"

#include "quelt/cu/root.h"

namespace qznoxel {

quelt_base::CTraceComponent& trace() {
  static const tr_category_t kCategories[] = {
      {kTraceErrors, "Errors"}, {kTraceInfo, "Info"}, {kTraceDetail, "Detail"}};
  static quelt_base::CTraceComponent* component =
      quelt_base::CTraceManager::newComponent("_NXD", kCategories, 3);
  return *component;
}

void startTrace() {
  quelt_base::CTraceManager::setTraceFile(quelt_cu::rootPath("/var/qz/log/trace/qznoxeld.trace"));
  quelt_base::CTraceManager::setTraceSpec(kNormalTraceSpec);
  quelt_base::CTraceManager::setTraceFileLimit(kTraceFileLimit);
  // Called only for its side effect: the component exists from here on.
  trace();
}

}  // namespace qznoxel
