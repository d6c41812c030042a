// A resource manager for end-to-end tests of the node-management daemon's
// classes: the daemon's own connection object and class table on the real
// framework and link, started the way the daemon starts them, under the
// name "Test.TeskClasses" so that it stops on its own control requests.
#include <cstdio>
#include <fstream>

#include "quelt/cu/root.h"
#include "quelt/tr/trace.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/PartitionStatus.h"
#include "tesk/teskrm/ResourceClasses.h"
#include "tesk/teskrm/TESKRMDaemon.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

constexpr const char* kRmName = "Test.TeskClasses";
constexpr int kWorkerThreads = 5;
const tr_category_t kCategories[] = {{TESKRM_TRACE_ERRORS, "Errors"}, {TESKRM_TRACE_INFO, "Info"}};

}  // namespace

int main() {
  pTrace = quelt_base::CTraceManager::newComponent(TESKRM_TRACE_COMPONENT, kCategories, 2);
  TESKRMDaemon daemon(kRmName, 262144, 5242880, "*:*=255", "*:*=255", 0);
  auto* rmcp = new TESKRMRmcp(kRmName, 1);
  for (const ResourceClassEntry& entry : resourceClasses()) {
    cu_error_t* raw = nullptr;
    quelt_rmf2v::RMRccp* rccp = rmcp->createRCCP(entry.name, &raw);
    quelt_cu::ErrorPtr err(raw);
    if (!rccp) {
      std::fprintf(stderr, "class %s cannot be created: %s\n", entry.name,
                   quelt_cu::errorMessage(err.get()).c_str());
      return 1;
    }
  }
  // On a console the managed-node class reads the partition status once
  // while it is created, which hands the CEC list to the node-authentication
  // class; a test that places the console status command gets that pass.
  if (std::ifstream(quelt_cu::rootPath(PartitionStatus::kStatusCommand))) {
    PartitionStatus partitions;
    partitions.updateStatus();
  }
  for (int i = 0; i < kWorkerThreads; ++i) rmcp->start(nullptr);
  const std::string ready = quelt_cu::rootPath("/var/qz/run/Test.TeskClasses.ready");
  quelt_cu::makeParentDirectories(ready);
  std::ofstream(ready) << "ready\n";
  const int status = daemon.handleSRC(0);
  delete rmcp;
  quelt_base::CTraceManager::flush();
  return status;
}
