// The scripted resource manager: a resource manager on the framework that
// serves the classes of a fixture file, so end-to-end tests can stand in for
// the outside classes the daemons reach.
//   scripted_rm FIXTURE.json
// Requests are logged as JSON lines to
// "/var/qz/log/scripted_rm/<rm name>.log" under the state root.
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "quelt/cu/clock.h"
#include "quelt/cu/root.h"
#include "quelt/rmf/RMDaemon.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/tr/trace.h"
#include "scripted_classes.h"

namespace {

const tr_category_t kCategories[] = {{0, "Errors"}, {1, "Info"}};

// Runs the fixture's timed changes on a thread of its own, until done or
// until the runner goes.
class ScriptRunner {
 public:
  ScriptRunner(std::vector<scripted_rm::ScriptStep> steps, quelt_rmf2v::RMRmcp& rmcp)
      : steps_(std::move(steps)), rmcp_(rmcp), thread_([this] { run(); }) {}
  ~ScriptRunner() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    const quelt_cu::Clock& clock = quelt_cu::processClock();
    const auto start = clock.now();
    for (const scripted_rm::ScriptStep& step : steps_) {
      const auto due = start + std::chrono::milliseconds(step.after_ms);
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_ && clock.now() < due) clock.waitUntil(wake_, lock, due);
      if (stopping_) return;
      lock.unlock();
      if (auto* rccp = dynamic_cast<scripted_rm::ScriptedRccp*>(
              rmcp_.findRccpByName(step.class_name.c_str())))
        rccp->applyStep(step);
    }
  }

  std::vector<scripted_rm::ScriptStep> steps_;
  quelt_rmf2v::RMRmcp& rmcp_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FIXTURE.json\n", argv[0]);
    return 2;
  }
  try {
    scripted_rm::Fixture fixture = scripted_rm::loadFixture(argv[1]);
    auto* trace = quelt_base::CTraceManager::newComponent("_SRM", kCategories, 2);
    quelt_rmf2v::RMDaemon daemon(fixture.rm_name.c_str(), 262144, 5242880,
                                 "*:Errors=255,_SRM:Info=1", "*:*=255", 0);
    scripted_rm::RequestLog log(
        quelt_cu::rootPath("/var/qz/log/scripted_rm/" + fixture.rm_name + ".log"));
    auto rmcp = std::make_unique<quelt_rmf2v::RMRmcp>(fixture.rm_name.c_str(), 1, nullptr, 0, 1);
    for (scripted_rm::ClassSpec& spec : fixture.classes)
      new scripted_rm::ScriptedRccp(std::move(spec), rmcp.get(), log);
    for (int i = 0; i < 3; ++i) rmcp->start(nullptr);
    int status = 0;
    {
      ScriptRunner script(std::move(fixture.script), *rmcp);
      trace->recordString(1, "scripted resource manager serving");
      status = daemon.handleSRC(0);
    }
    rmcp.reset();
    quelt_base::CTraceManager::flush();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scripted_rm: %s\n", e.what());
    return 1;
  }
}
