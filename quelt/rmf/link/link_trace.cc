/*
 * Builds the link's trace component on first use and wraps the framework's common errors in an
 * owning pointer.
 */
#include "link_trace.h"

#include "quelt/rmf/RMErrors.h"

namespace quelt_rmf_link {

quelt_base::CTraceComponent* linkTrace() {
  static const tr_category_t categories[] = {{kTraceErrors, "Errors"}, {kTraceInfo, "Info"}};
  // Static, so later calls return the component that the first one made.
  static quelt_base::CTraceComponent* component =
      quelt_base::CTraceManager::newComponent("_RMF", categories, 2);
  return component;
}

quelt_cu::ErrorPtr commonError(int common_id, const char* function) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(common_id, function, &err);
  return quelt_cu::ErrorPtr(err);
}

}  // namespace quelt_rmf_link
