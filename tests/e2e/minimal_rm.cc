// A small resource manager on the framework, for end-to-end tests of the
// daemon life cycle: it publishes one class, serves scheduled work on its
// worker threads, and answers the subsystem controller's requests.
#include <fstream>
#include <string>

#include "quelt/cu/root.h"
#include "quelt/rmf/RMDaemon.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/RMSchedule.h"
#include "quelt/tr/trace.h"

namespace {

const tr_category_t kCategories[] = {{0, "Errors"}, {1, "Info"}};
quelt_base::CTraceComponent* trace_component = nullptr;

class MinimalDaemon : public quelt_rmf2v::RMDaemon {
 public:
  using RMDaemon::RMDaemon;
  void refresh() override { trace_component->recordString(0, "refresh request served"); }
  void stopNormal() override { trace_component->recordString(0, "stop request served"); }
};

struct Ticker {
  quelt_rmf2v::RMRmcp* rmcp;
  static void tick(void* arg) {
    // Hands the work to a worker thread, as client requests arrive.
    static_cast<Ticker*>(arg)->rmcp->post(
        [] { trace_component->recordString(1, "scheduled work served"); });
  }
};

}  // namespace

int main() {
  trace_component = quelt_base::CTraceManager::newComponent("_TRM", kCategories, 2);
  MinimalDaemon daemon("Test.MinimalRM", 262144, 5242880, "*:Errors=255,_TRM:Info=1", "*:*=255", 0);
  auto* rmcp = new quelt_rmf2v::RMRmcp("Test.MinimalRM", 1, nullptr, 0, 1);
  new quelt_rmf2v::RMRccp("Test.Minimal", 0, rmcp);
  for (int i = 0; i < 2; ++i) rmcp->start(nullptr);
  Ticker ticker{rmcp};
  int status = 0;
  {
    quelt_rmf2v::RMSchedule schedule;
    schedule.addOperation("tick", &Ticker::tick, &ticker, 1000u);
    const std::string ready = quelt_cu::rootPath("/var/qz/run/Test.MinimalRM.ready");
    quelt_cu::makeParentDirectories(ready);
    std::ofstream(ready) << "ready\n";
    status = daemon.handleSRC(0);
  }
  delete rmcp;
  trace_component->recordString(0, "exiting with %d", status);
  quelt_base::CTraceManager::flush();
  return status;
}
