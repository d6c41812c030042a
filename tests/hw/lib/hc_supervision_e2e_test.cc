// liborlet_power's daemon supervision end to end: restarts, shutdown, the
// start-up probe, the runtime search and leftover daemons.
#include <gtest/gtest.h>
#include <signal.h>

#include "hw/hc_root.h"
#include "support/child_process.h"

namespace kelmo_test {
namespace {

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// One pid per daemon start, in the order of the log. The offset 10 is the length of "start pid=",
// so the mark must stand at the very start of the line; atol stops at the first character after
// the digits.
std::vector<pid_t> daemon_pids(const std::string& requests) {
  std::vector<pid_t> pids;
  for (const auto& line : lines_with(requests, "start pid="))
    pids.push_back(static_cast<pid_t>(atol(line.c_str() + 10)));
  return pids;
}

// Signal 0 checks for existence and delivers nothing. A process that has ended but has not been
// reaped still counts as alive.
bool alive(pid_t pid) {
  return kill(pid, 0) == 0;
}

TEST(HcSupervisionE2eTest, ThreeExitsGiveThreeRestartsThenCommandsFailToConnect) {
  HcRoot hc("127.0.0.31");
  // The daemon exits after one answer, so each round's registration is answered and then costs a
  // daemon.
  hc.fixture(R"({"exit_after": 1})");
  std::vector<std::string> steps = {"init", "on_lost query 127.0.0.2 x:n1"};
  for (int round = 1; round <= 4; ++round) {
    steps.push_back("register registerConnectionLost 127.0.0.2 " + std::to_string(round) + " h:n1");
    steps.push_back("wait restart" + std::string(round <= 3 ? "" : "-none") + " 1 10");
    steps.push_back("sleep 300");
  }
  steps.push_back("action query 127.0.0.2 a:n1");
  steps.push_back("cleanup");
  auto run = hc.host(steps, {{"HC_JAVA_VERBOSE", "/tmp/v.txt"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  // One lost-connection call per restart, with the user data of its round.
  for (int round = 1; round <= 3; ++round)
    EXPECT_TRUE(has(run.out,
                    "event cp=127.0.0.2 data=" + std::to_string(round) + " host=- nodeid=- info=-"))
        << run.out;
  // The fourth exit finds the three restarts used up: nothing is started and no callback is told.
  EXPECT_FALSE(has(run.out, "data=4 host=-")) << run.out;
  // The callback's own command ran while the daemon was away.
  EXPECT_EQ(lines_with(run.out, "result query=1").size(), 4u) << run.out;
  // This last query and the three made by the callbacks are the four results of 1 counted above.
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-630 [a] Error connecting to hardware "
                  "control daemon"))
      << run.out;
  std::string traces = hc.traces();
  EXPECT_TRUE(has(traces, "daemon restart count = 3 of 3")) << traces;
  EXPECT_TRUE(has(traces, "daemon restart count (3) exceeded")) << traces;
  // One first start and three restarts.
  EXPECT_EQ(daemon_pids(hc.requests()).size(), 4u) << hc.requests();
}

TEST(HcSupervisionE2eTest, ShutdownIsSentAndADaemonThatIgnoresItIsKilledAfterItsGrace) {
  HcRoot hc("127.0.0.32");
  hc.fixture(R"({"ignore_shutdown": true})");
  auto run = hc.host({"init", "action query 127.0.0.2 a:n1", "cleanup"},
                     {{"HC_JAVA_VERBOSE", "/tmp/v.txt"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  std::string traces = hc.traces();
  EXPECT_TRUE(has(hc.requests(), "shutdown pid=")) << hc.requests();
  EXPECT_TRUE(has(traces, "daemon not responding to shutdown")) << traces;
  auto pids = daemon_pids(hc.requests());
  ASSERT_EQ(pids.size(), 1u);
  // Cleanup has returned and the host has ended, so a daemon still alive here would have been left
  // behind.
  EXPECT_FALSE(alive(pids[0]));

  // Two inits raise the count to 2. The first cleanup brings it to 1 and the second to 0, and only
  // then is the one shutdown sent.
  HcRoot polite("127.0.0.33");
  run = polite.host({"init", "init", "cleanup", "action query 127.0.0.2 a:n1", "cleanup"},
                    {{"HC_JAVA_VERBOSE", "/tmp/v.txt"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  // The first cleanup only lowers the count: the command still runs.
  EXPECT_TRUE(has(run.out, "result query=0")) << run.out;
  EXPECT_EQ(lines_with(polite.requests(), "shutdown pid=").size(), 1u);
  pids = daemon_pids(polite.requests());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(alive(pids[0]));
}

TEST(HcSupervisionE2eTest, ADaemonThatNeverAnswersNoopIsKilledAndStartUpFails) {
  HcRoot hc("127.0.0.34");
  // The daemon runs and takes connections but leaves code 0, the start-up probe, unanswered. The
  // short timeout below keeps the test from waiting long for that answer.
  hc.fixture(R"({"silent_codes": [0]})");
  auto run = hc.host({"init", "action query 127.0.0.2 a:n1", "cleanup"},
                     {{"HC_SOCKET_CONNECT_TIMEOUT", "1"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "hc_init=1")) << run.out;
  // The text is the same as that of error 630 in the restart test; the number 670 is what marks a
  // failed start-up. The failure of init is kept and reported on the node of the later query.
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-670 [a] Error connecting to hardware "
                  "control daemon"))
      << run.out;
  auto pids = daemon_pids(hc.requests());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(alive(pids[0]));
}

TEST(HcSupervisionE2eTest, RuntimeIsFoundInTheSearchListOrRefused) {
  HcRoot later("127.0.0.35", "/usr/lib/VordaJava2-1.4.1/jre/bin");
  auto run = later.host({"init", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "hc_init=0")) << run.out;
  EXPECT_TRUE(has(later.requests(), "/usr/lib/VordaJava2-1.4.1/jre/bin/java|-Dhcdaemon|"))
      << later.requests();
  // The heap follows the version in the path: 900 MB for this 1.4.1 directory, 256 MB for the last
  // case below, whose path shows no version.
  EXPECT_TRUE(has(later.requests(), "|-Xmx900m|")) << later.requests();

  HcRoot none("127.0.0.36", "");
  run = none.host({"init", "action query 127.0.0.2 a:n1", "cleanup"});
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-635 [a] Cannot find "
                  "\"/opt/VordaJava2-142/jre/bin\""))
      << run.out;

  HcRoot too_long("127.0.0.37");
  // One slash and 242 letters make a path of 243 characters. It is refused for its length, so the
  // error names the monitor thread and not a directory that cannot be found.
  run = too_long.host({"init", "action query 127.0.0.2 a:n1", "cleanup"},
                      {{"HC_JAVA_PATH", "/" + std::string(242, 'j')}});
  EXPECT_TRUE(has(run.out, "node a info=- error=2651-669 [a] Error starting \"monitor\" thread"))
      << run.out;

  HcRoot own("127.0.0.38", "");
  own.installJava("/srv/runtime/jre/bin");
  // The variable names the directory above jre/bin; the library itself adds the rest of the way to
  // the java file.
  run = own.host({"init", "cleanup"}, {{"HC_JAVA_PATH", own.root().at("/srv/runtime")}});
  EXPECT_TRUE(has(run.out, "hc_init=0")) << run.out;
  EXPECT_TRUE(has(own.requests(), "|-Xmx256m|")) << own.requests();
}

TEST(HcSupervisionE2eTest, StartUpFailsOnAPortInUseOrARuntimeThatCannotRun) {
  HcRoot busy("127.0.0.40");
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(busy.port()));
  inet_pton(AF_INET, busy.address().c_str(), &address.sin_addr);
  // The test holds the port before the host starts, so init meets a listener that is not its
  // daemon.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto run =
      busy.host({"init", "action query 127.0.0.2 a:n1"}, {{"HC_SOCKET_CONNECT_TIMEOUT", "10"}});
  ::close(listener);
  EXPECT_TRUE(has(run.out, "node a info=- error=2651-695 [a] Port " + std::to_string(busy.port()) +
                               " is currently in use by another program"))
      << run.out;

  // The java file exists, so the search succeeds and the failure comes later, when the file cannot
  // be executed. The host sees just a daemon that never accepts a connection.
  HcRoot broken("127.0.0.43", "");
  broken.root().write("/opt/VordaJava2-142/jre/bin/java", "not a program");
  // Traced by the presence of the switch file.
  broken.root().write("/tmp/HC_JAVA_VERBOSE", "");
  run = broken.host({"init", "action query 127.0.0.2 a:n1"});
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-670 [a] Error connecting to hardware "
                  "control daemon"))
      << run.out;
  EXPECT_TRUE(has(broken.traces(), "child process: ")) << broken.traces();
  // With the switch file and no name in the environment, the output goes to jni.txt with the
  // method put before the dot.
  EXPECT_TRUE(std::filesystem::exists(broken.root().at("/tmp/jni[orlet].txt")));
}

TEST(HcSupervisionE2eTest, LeftoverDaemonOfAnEarlierRunIsKilledButAnUnrelatedOneSurvives) {
  HcRoot hc("127.0.0.39");
  // An unrelated process with the daemon's name and marks.
  std::string java = hc.root().at("/opt/VordaJava2-142/jre/bin/java");
  // It runs the same java file with the same marks, but its arguments stop at the class name,
  // without the port that follows it in a real daemon's start.
  ChildProcess unrelated(java, {"-Dhcdaemon", "-Dorlet", "com.vorda.kelmo.hcdaemon.HW"},
                         {{"HC_STANDIN_IDLE", "1"}}, hc.root().path() + "/unrelated");
  // The first host ends without cleanup: its daemon is left behind.
  auto run = hc.host({"init"});
  ASSERT_EQ(run.exit, 0) << run.err;
  auto pids = daemon_pids(hc.requests());
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(alive(pids[0]));
  run = hc.host({"init", "action query 127.0.0.2 a:n1", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "result query=0")) << run.out;
  // The second init kills the leftover daemon, but its pid disappears only once it has been
  // reaped, hence the short wait.
  EXPECT_TRUE(waitFor([&] { return !alive(pids[0]); }, std::chrono::seconds(5)));
  EXPECT_TRUE(alive(unrelated.pid()));
  // A killed child that is not yet reaped would still pass the check above; an empty result here
  // shows that it is really running.
  EXPECT_FALSE(unrelated.wait(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace kelmo_test
