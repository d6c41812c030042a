// liborlet_power's control-point objects and event threads end to end: the
// stand-in daemon sends events on the subscription connection and the test
// host prints what its callbacks receive.
#include <gtest/gtest.h>

#include "hw/hc_root.h"

namespace kelmo_test {
namespace {

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(HcEventsE2eTest, EventsReachTheirCallbacksWithTheUserDataOfTheirGroup) {
  HcRoot hc("127.0.0.41");
  auto host = hc.startHost(
      {"init", "on_event query 127.0.0.2 x:n1",
       "register registerNodePowerChanged 127.0.0.2 5 h:n1",
       "register register_add 127.0.0.2 9 h:n1", "register registerConnectionLost 127.0.0.2 3 h:n1",
       "wait query=0 4 20000", "cleanup"},
      {{"HC_JAVA_VERBOSE", "/tmp/v.txt"}});
  // An event sent before this result could arrive while a callback is still unregistered, and the
  // list of events below would come out short.
  ASSERT_TRUE(waitFor([&] { return has(hc.hostOutput(), "result registerConnectionLost="); },
                      std::chrono::seconds(20)))
      << hc.hostOutput();
  // A count of 0 brings no callback: this event and the next carry the same text, yet a single
  // line with info=on is expected.
  hc.event(R"({"cp": "127.0.0.2", "type": 28, "nodeid": "n1", "text": "on", "count": 0})");
  hc.event(R"({"cp": "127.0.0.2", "type": 28, "nodeid": "n1", "text": "on"})");
  hc.event(R"({"cp": "127.0.0.2", "type": 28, "text": "off"})");
  hc.event(R"({"cp": "127.0.0.2", "type": 28, "nodeid": "n1", "text": "sixteen-bytes-xx"})");
  hc.event(R"({"cp": "127.0.0.2", "type": 111, "nodeid": "sys7", "text": "user7"})");
  hc.event(R"({"cp": "127.0.0.2", "type": 67})");
  hc.event(R"({"cp": "127.0.0.2", "type": 112, "nodeid": "sys8", "text": "user8"})");
  hc.event(R"({"cp": "127.0.0.2", "type": 99})");
  hc.event(R"({"cp": "127.0.0.2", "type": 66})");  // the last one the host waits for
  ASSERT_TRUE(host->wait(std::chrono::seconds(30)).has_value()) << hc.hostOutput();
  std::string out = hc.hostOutput();
  std::vector<std::string> events = lines_with(out, "event cp=");
  // The second registration, with user data 9, replaces the 5 of the first for power and node-add
  // events alike, while the connection-lost callback keeps its own 3. The sixteen-character text
  // has no line here, so that event is dropped.
  std::vector<std::string> expected = {
      "event cp=127.0.0.2 data=9 host= nodeid=n1 info=on",
      "event cp=127.0.0.2 data=9 host= nodeid=- info=off",
      "event cp=127.0.0.2 data=9 host= nodeid=sys7 info=user7",
      "event cp=127.0.0.2 data=3 host= nodeid=- info=-",
  };
  EXPECT_EQ(events, expected) << out;
  // Each callback ran a command of its own on the event thread.
  EXPECT_EQ(lines_with(out, "result query=0").size(), 4u) << out;
  // One subscription for the control point, however many commands.
  EXPECT_EQ(lines_with(hc.requests(), "code=69 ").size(), 1u) << hc.requests();
  std::string traces = hc.traces();
  EXPECT_TRUE(has(traces, "reconnectCB() undefined")) << traces;
  EXPECT_TRUE(has(traces, "nodeDeletedCB() undefined")) << traces;
  EXPECT_TRUE(has(traces, "\tEvent: UNKNOWN (99)")) << traces;
  EXPECT_TRUE(has(traces, "\ttype        = NODE_ADD")) << traces;
}

TEST(HcEventsE2eTest, ACallbackThatStopsTheLibraryDoesNotWaitForItself) {
  HcRoot hc("127.0.0.42");
  auto host = hc.startHost({"init", "on_event cleanup",
                            "register registerNodePowerChanged 127.0.0.2 5 h:n1",
                            "wait cleanup= 1 20000", "action query 127.0.0.2 a:n1"});
  ASSERT_TRUE(waitFor([&] { return has(hc.hostOutput(), "result registerNodePowerChanged="); },
                      std::chrono::seconds(20)))
      << hc.hostOutput();
  // The callback runs cleanup on the event thread itself. A cleanup that joined this thread would
  // never return, and the wait below would run out.
  hc.event(R"({"cp": "127.0.0.2", "type": 28, "nodeid": "n1", "text": "on"})");
  ASSERT_TRUE(host->wait(std::chrono::seconds(30)).has_value()) << hc.hostOutput();
  std::string out = hc.hostOutput();
  EXPECT_TRUE(has(out, "event cleanup=0")) << out;
  EXPECT_TRUE(has(out,
                  "node a info=- error=2651-658 [a] Hardware Control library not "
                  "initialized"))
      << out;
  EXPECT_TRUE(has(hc.requests(), "shutdown pid=")) << hc.requests();
}

}  // namespace
}  // namespace kelmo_test
