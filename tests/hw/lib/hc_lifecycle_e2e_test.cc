// liborlet_power's start-up and cleanup end to end, as a host drives them:
// init again on the same port right after a cleanup, init while the last
// cleanup is under way, a forked child of the host, cleanup from a
// connection-lost callback, and the replies the library must not misread.
#include <gtest/gtest.h>

#include "hw/hc_root.h"

namespace kelmo_test {
namespace {

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

size_t count_of(const std::string& text, const std::string& piece) {
  return lines_with(text, piece).size();
}

// The connections of the first daemon, closed by its exit, linger on the
// port (TIME_WAIT) while the second start-up looks at it.
TEST(HcLifecycleE2eTest, InitRightAfterCleanupOnTheSamePortStartsAtOnce) {
  HcRoot hc("127.0.0.70");
  hc.fixture(R"({"answers": {"69": {"*": {"text": "subscribed"}}, "1": {"*": {"text": "on"}}}})");
  const std::vector<std::string> steps = {"init", "action query 127.0.0.2 a:n1", "cleanup",
                                          "init", "action query 127.0.0.2 b:n1", "cleanup"};
  for (int host = 0; host < 2; ++host) {
    auto run = hc.host(steps);
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(count_of(run.out, "hc_init=0"), 2u) << run.out;
    EXPECT_TRUE(has(run.out, "node a info=on error=-")) << run.out;
    EXPECT_TRUE(has(run.out, "node b info=on error=-")) << run.out;
  }
  EXPECT_EQ(count_of(hc.requests(), "start pid="), 4u) << hc.requests();
}

TEST(HcLifecycleE2eTest, InitDuringTheLastCleanupWaitsForItAndStartsAFreshDaemon) {
  HcRoot hc("127.0.0.71");
  // The shutdown answer comes late (well within the 30 s grace, 1.5 s at
  // this clock), so that the second init lands inside the cleanup.
  hc.fixture(R"({"answers": {"69": {"*": {"text": "subscribed"}}, "1": {"*": {"text": "on"}}},
                 "delay_ms": {"68": 500}})");
  auto run = hc.host({"init", "action query 127.0.0.2 a:n1", "background cleanup", "sleep 150",
                      "init", "action query 127.0.0.2 b:n1", "cleanup"},
                     {{"HC_JAVA_VERBOSE", "/tmp/v.txt"}, {"QUELT_TIME_SCALE", "0.05"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  size_t cleaned = run.out.find("hc_cleanup=0");
  size_t second_init = run.out.find("hc_init=0", run.out.find("hc_init=0") + 1);
  ASSERT_NE(cleaned, std::string::npos) << run.out;
  ASSERT_NE(second_init, std::string::npos) << run.out;
  EXPECT_LT(cleaned, second_init) << run.out;
  EXPECT_TRUE(has(run.out, "node b info=on error=-")) << run.out;
  std::string requests = hc.requests();
  EXPECT_EQ(count_of(requests, "start pid="), 2u) << requests;
  EXPECT_EQ(count_of(requests, "shutdown pid="), 2u) << requests;
  std::string traces = hc.traces();
  EXPECT_FALSE(has(traces, "found zombie")) << traces;
  EXPECT_FALSE(has(traces, "daemon restart count")) << traces;
}

TEST(HcLifecycleE2eTest, AForkedChildHoldsNoShareInItsParentsDaemon) {
  HcRoot hc("127.0.0.72");
  hc.fixture(R"({"answers": {"69": {"*": {"text": "subscribed"}}, "1": {"*": {"text": "on"}}}})");
  // The child's own start-up finds the port held by the parent's daemon.
  auto run = hc.host({"init", "action query 127.0.0.2 a:n1",
                      "fork cleanup|action query 127.0.0.2 c:n1|init|action query 127.0.0.2 d:n1",
                      "sleep 200", "action query 127.0.0.2 b:n1", "cleanup"},
                     {{"HC_JAVA_VERBOSE", "/tmp/v.txt"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "child hc_cleanup=0\n")) << run.out;
  EXPECT_TRUE(has(run.out,
                  "child node c info=- error=2651-658 [c] Hardware Control library not "
                  "initialized\n"))
      << run.out;
  EXPECT_TRUE(has(run.out, "child hc_init=1\n")) << run.out;
  EXPECT_TRUE(has(run.out, "child node d info=- error=2651-695 [d] Port " +
                               std::to_string(hc.port()) +
                               " is currently in use by another program\n"))
      << run.out;
  EXPECT_TRUE(has(run.out, "fork child exit=0\n")) << run.out;
  EXPECT_TRUE(has(run.out, "node b info=on error=-")) << run.out;
  std::string requests = hc.requests();
  EXPECT_EQ(count_of(requests, "start pid="), 1u) << requests;
  EXPECT_EQ(count_of(requests, "shutdown pid="), 1u) << requests;
  EXPECT_FALSE(has(hc.traces(), "daemon restart count")) << hc.traces();
}

TEST(HcLifecycleE2eTest, CleanupFromAConnectionLostCallbackEndsTheLibraryInOrder) {
  HcRoot hc("127.0.0.73");
  // The daemon exits after the registration's answer; the restart tells
  // the callback, which stops the library.
  hc.fixture(R"({"answers": {"69": {"*": {"text": "subscribed"}}}, "exit_after": 1})");
  auto run = hc.host(
      {"init", "on_lost cleanup", "register registerConnectionLost 127.0.0.2 1 h:n1",
       "wait cleanup= 1 20000", "sleep 300", "action query 127.0.0.2 a:n1", "init", "cleanup"},
      {{"HC_JAVA_VERBOSE", "/tmp/v.txt"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "event cleanup=0\n")) << run.out;
  // Not started again, so no start-up failure is remembered.
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-658 [a] Hardware Control library not "
                  "initialized\n"))
      << run.out;
  EXPECT_EQ(count_of(run.out, "hc_init=0"), 2u) << run.out;
  std::vector<std::string> starts = lines_with(hc.requests(), "start pid=");
  EXPECT_EQ(starts.size(), 2u) << hc.requests();
  for (const auto& start : starts)
    EXPECT_TRUE(has(start, "|com.vorda.kelmo.hcdaemon.HW|" + std::to_string(hc.port()) + "|"))
        << start;
  EXPECT_EQ(count_of(hc.traces(), "daemon restart count = 1 of 3"), 1u) << hc.traces();
}

// Under the sanitizers this shows that the subscription's reply text, which
// the command's own reply replaces in the same node, is released.
TEST(HcLifecycleE2eTest, TheSubscriptionsReplyTextGoesToItsNodeLikeAnyReply) {
  HcRoot hc("127.0.0.74");
  hc.fixture(R"({"answers": {"69": {"*": {"text": "subscribed"}}, "1": {"*": {"text": "on"}}}})");
  auto run = hc.host({"init", "action query 127.0.0.2 a:n1",
                      "register registerNodePowerChanged 127.0.0.3 5 h:n1", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "node a info=on error=-\n")) << run.out;
  EXPECT_TRUE(has(run.out, "node h info=subscribed error=-\n")) << run.out;
}

TEST(HcLifecycleE2eTest, AServicePortOutsideOneTo65535IsRefused) {
  for (const char* port : {"0", "65536", "70000"}) {
    HcRoot hc("127.0.0.75");
    hc.root().write("/etc/services", std::string("vorda_hcdh ") + port + "/tcp\n");
    auto run = hc.host({"init", "action query 127.0.0.2 a:n1", "cleanup"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_TRUE(has(run.out, "hc_init=1\n")) << port << "\n" << run.out;
    EXPECT_TRUE(has(run.out,
                    "node a info=- error=2651-668 [a] Cannot determine hardware control "
                    "daemon port number\n"))
        << port << "\n"
        << run.out;
    EXPECT_EQ(count_of(hc.requests(), "start pid="), 0u) << hc.requests();
  }
}

TEST(HcLifecycleE2eTest, NodesSharingAnIdGetNoFalseProtocolError) {
  HcRoot hc("127.0.0.76");
  hc.fixture(R"({"answers": {"1": {"n1": {"text": "on"}, "n2": {"text": "off"}}}})");
  auto run = hc.host({"init", "action query 127.0.0.2 a:n1 b:n1 c:n2", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  // Both records of n1 go to the first node with that id.
  EXPECT_TRUE(has(run.out,
                  "result query=0\nnode a info=on error=-\nnode b info=- error=-\n"
                  "node c info=off error=-\n"))
      << run.out;
  EXPECT_TRUE(has(hc.requests(), "nodes=n1:,n1:,n2:\n")) << hc.requests();
}

}  // namespace
}  // namespace kelmo_test
