// Subsystem-controller requests through a real qznoxeld: to the daemon itself
// and to a resource manager's daemon loop.
#include "quelt/src/src.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "quelt/cu/clock.h"
#include "quelt/noxel/noxel_fixture.h"
#include "quelt/rmf/RMDaemon.h"
#include "quelt/rmf_link/observed_rmcp.h"
#include "quelt/tr/trace.h"

namespace {

// Stands in for a resource manager's daemon and only counts the calls that reach it. The counters
// are atomic because handleSRC runs on its own thread while the test thread polls them.
class CountingDaemon : public quelt_rmf2v::RMDaemon {
 public:
  CountingDaemon() : RMDaemon("Test.RM", 0, 0, "*:Errors=255", "*:*=255", 0) {}
  void refresh() override { refreshes++; }
  void stopNormal() override { stops++; }
  std::atomic<int> refreshes{0};
  std::atomic<int> stops{0};
};

// A request record as the product builds it: four 16-bit numbers and an
// empty object name.
std::vector<unsigned char> requestRecord(uint16_t code) {
  // Zero filled, so the part after the four numbers reads as an empty object name.
  std::vector<unsigned char> record(TROSK_REQUEST_SIZE, 0);
  const uint16_t numbers[4] = {TROSK_REQUEST_CLASS, code, 0, 0};
  // The numbers are copied in the machine's own byte order.
  std::memcpy(record.data(), numbers, sizeof numbers);
  return record;
}

// Sends one raw record and returns the call's status; the reply text goes to reply_text if the
// caller wants it.
int sendRecord(const char* subsystem, const std::vector<unsigned char>& record,
               std::string* reply_text = nullptr) {
  char host[TROSK_HOST_SIZE] = {};
  char name[TROSK_SUBSYSTEM_SIZE] = {};
  std::snprintf(name, sizeof name, "%s", subsystem);
  // Carries the buffer's size into the call and the reply's length out of it.
  uint16_t reply_length = 474;
  char reply[474];
  // Starts at a value other than zero, so that the check below shows the call has set it.
  int continuation = 3;
  int rc = trosksrqt(host, name, 0, static_cast<int>(record.size()), record.data(), &reply_length,
                     reply, nullptr, &continuation);
  EXPECT_EQ(continuation, 0);
  // Cut by length, so the reply need not end in a zero byte.
  if (reply_text) *reply_text = std::string(reply, reply_length);
  return rc;
}

class SubsystemRequestTest : public ::testing::Test {
 protected:
  // The root comes first because the daemon process is built from it, and members are destroyed in
  // reverse order.
  kelmo_test::TempRoot root_;
  kelmo_test::NoxelProcess noxel_{root_};
  quelt_cu::ScaledClock fast_clock_{0.01};

  void SetUp() override { quelt_cu::installClock(&fast_clock_); }
  void TearDown() override {
    // The installed clock is a member of this fixture, so it must be taken out before the fixture
    // is destroyed.
    quelt_cu::installClock(nullptr);
    quelt_base::CTraceManager::setTraceFile("");
  }
};

TEST_F(SubsystemRequestTest, RequestsReachTheResourceManagersDaemonLoop) {
  CountingDaemon daemon;
  rmf_link_test::ObservedRmcp rmcp;
  ASSERT_EQ(rmcp.start(nullptr), 0);
  // Waits for the first change to be reported before the daemon loop starts and requests are sent.
  ASSERT_TRUE(kelmo_test::waitFor([&] { return rmcp.changes() == std::vector<int>{1}; }));
  std::thread loop([&] { daemon.handleSRC(0); });

  EXPECT_EQ(trosksrqt_named("Test.RM", "refresh"), 0);
  EXPECT_EQ(sendRecord("Test.RM", requestRecord(TROSK_REFRESH)), 0);
  // Two, because the same request went out once by name and once as a raw record. Delivery happens
  // on the other thread, hence the wait.
  EXPECT_TRUE(kelmo_test::waitFor([&] { return daemon.refreshes == 2; }));

  EXPECT_EQ(trosksrqt_named("Test.RM", "stop"), 0);
  // Returns only if the stop request ended the loop, and makes the stop count final before it is
  // read.
  loop.join();
  EXPECT_EQ(daemon.stops, 1);
}

TEST_F(SubsystemRequestTest, RefreshOfTheNoxelSubsystemRereadsItsAccessFile) {
  // One class with one entry below it, which the daemon reports as 1 stanzas.
  root_.write("/var/qz/cfg/qznoxel.acls", "Vorda.ManagedNode\n\troot@n1\t*\trw\n");
  EXPECT_EQ(sendRecord("qznoxel", requestRecord(TROSK_REFRESH)), 0);
  EXPECT_TRUE(kelmo_test::waitFor(
      [&] { return noxel_.traceText().find("acl file reread: 1 stanzas") != std::string::npos; }));
}

TEST_F(SubsystemRequestTest, RequestsThatCannotBeDeliveredFail) {
  std::string why;
  EXPECT_EQ(sendRecord("Test.Nobody", requestRecord(TROSK_REFRESH), &why), -1);
  EXPECT_NE(why.find("Test.Nobody"), std::string::npos) << why;
  // An unknown request code and an unknown request name both fail, although the daemon is there to
  // answer.
  EXPECT_EQ(sendRecord("qznoxel", requestRecord(99)), -1);
  EXPECT_EQ(trosksrqt_named("qznoxel", "reboot"), -1);

  // With the daemon gone the request must fail quickly instead of waiting for it. The time is
  // taken from steady_clock, which the installed clock does not change.
  noxel_.kill();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(trosksrqt_named("qznoxel", "refresh"), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

}  // namespace
