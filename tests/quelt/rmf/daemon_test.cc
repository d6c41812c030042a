#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "quelt/rmf/RMDaemon.h"
#include "quelt/tr/trace.h"
#include "support/temp_root.h"

namespace {

using quelt_rmf2v::RMControlRequest;

class CountingDaemon : public quelt_rmf2v::RMDaemon {
 public:
  using RMDaemon::RMDaemon;
  void refresh() override { refreshes++; }
  void stopNormal() override { stops++; }
  int refreshes = 0;
  int stops = 0;
};

TEST(DaemonTest, ServesRequestsUntilStopAndSwitchesTraceLevels) {
  kelmo_test::TempRoot root;
  static const tr_category_t categories[] = {{0, "Errors"}, {1, "Info"}};
  auto* component = quelt_base::CTraceManager::newComponent("_DTT", categories, 2);
  ASSERT_NE(component, nullptr);
  CountingDaemon daemon("Test.Daemon", 262144, 5242880, "*:Errors=255,_DTT:Info=1", "*:*=255", 0);
  EXPECT_EQ(quelt_rmf2v::RMDaemon::instance(), &daemon);
  EXPECT_EQ(component->getCategoryLevel(1), 1);
  // The two sizes are where the trace file rotates, normally and with detail on.
  EXPECT_EQ(quelt_base::CTraceManager::getTraceFileLimit(), 262144u);

  daemon.request(RMControlRequest::kRefresh);
  daemon.request(RMControlRequest::kTraceOn);
  // A trace request holds as soon as it is made, before the loop runs.
  EXPECT_EQ(component->getCategoryLevel(1), 255);
  daemon.request(RMControlRequest::kStop);
  daemon.request(RMControlRequest::kRefresh);  // after the stop: not served by this loop
  EXPECT_EQ(daemon.handleSRC(0), 0);
  EXPECT_EQ(daemon.refreshes, 1);
  EXPECT_EQ(daemon.stops, 1);
  EXPECT_EQ(component->getCategoryLevel(1), 255);
  EXPECT_EQ(quelt_base::CTraceManager::getTraceFileLimit(), 5242880u);

  daemon.request(RMControlRequest::kTraceOff);
  EXPECT_EQ(component->getCategoryLevel(1), 1);
  daemon.request(RMControlRequest::kFatal);
  EXPECT_NE(daemon.handleSRC(0), 0);
  EXPECT_EQ(component->getCategoryLevel(1), 1);
  EXPECT_EQ(quelt_base::CTraceManager::getTraceFileLimit(), 262144u);
  EXPECT_EQ(daemon.refreshes, 2);
}

TEST(DaemonTest, MalformedTraceSpecificationIsRefused) {
  kelmo_test::TempRoot root;
  EXPECT_THROW(CountingDaemon("Test.Daemon", 1, 1, "*:Errors=255", "*:*", 0),
               std::invalid_argument);
}

// The name makes the trace file's name: a path would leave the state root.
TEST(DaemonTest, NameThatIsNotAPlainNameIsRefused) {
  kelmo_test::TempRoot root;
  for (const char* name : {"../../escape", "a/b", "", ".."})
    EXPECT_THROW(CountingDaemon(name, 1, 1, "*:Errors=255", "*:*=255", 0), std::invalid_argument)
        << name;
}

}  // namespace
