// liborlet_power end to end: the dlopen test host loads the library, which
// starts the stand-in daemon under a temporary state root and talks to it.
#include <gtest/gtest.h>

#include "hw/hc_root.h"

namespace kelmo_test {
namespace {

// Splits the host's output at newlines and drops them, keeping blank lines as empty strings. The
// loop ends when at reaches the size, so a closing newline adds no extra element: "a\nb\n" gives
// "a" and "b", with at going 0, 2, 4.
std::vector<std::string> output_lines(const ProgramOutcome& run) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < run.out.size()) {
    size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A root whose host file also names the control point cp.example.
HcRoot& with_control_point(HcRoot& hc) {
  // The host's own line is written again beside the new one, because the library needs this host's
  // 127.0.0.N address as well. Call this before host(), so that the library finds both names.
  hc.root().write("/etc/hosts", hc.address() + " " + this_host_name() + "\n127.0.0.9 cp.example\n");
  return hc;
}

// Follows one command from node list to callbacks, final node texts and logged request. The return
// code 63 of n3 becomes an error on c alone, yet it makes the result of the whole query 1.
TEST(HcCommandE2eTest, ThreeNodeQueryWithMoreFlagRepliesGivesEachNodeItsTextInOrder) {
  HcRoot hc("127.0.0.7");
  with_control_point(hc);
  // Two records per message spread the three answers over two messages. The record of b arrives
  // twice, so its callback runs twice, but b still ends with a single text.
  hc.fixture(R"({"records_per_message": 2,
                 "answers": {"1": {"n1": {"text": "on"}, "1234": {"text": "off"},
                                   "n3": {"rc": 63, "text": "gone"}}}})");
  auto run = hc.host({"init", "action query cp.example a:n1 b:000*1234 c:n3:x d:-", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  std::vector<std::string> expected = {
      "hc_init=0",
      "resp_cb a info=on error=-",
      "resp_cb b info=off error=-",
      "resp_cb b info=off error=-",  // repeated at the head of the second message
      "resp_cb c info=gone error=2651-653 [c] Node not found",
      "result query=1",
      "node a info=on error=-",
      "node b info=off error=-",
      "node c info=gone error=2651-653 [c] Node not found",
      "node d info=- error=-",  // no node id: not sent, no error
      "hc_cleanup=0",
  };
  EXPECT_EQ(output_lines(run), expected) << run.out;
  std::string requests = hc.requests();
  // The request shows how nodes are rewritten: 000*1234 is sent as the part after the star, the x
  // of c travels behind its id, and d is absent. The control point appears as the address that
  // /etc/hosts gives for cp.example.
  EXPECT_TRUE(has(requests, "code=1 flag=0 hwtype=0 cp=127.0.0.9 nodes=n1:,1234:,n3:x\n"))
      << requests;
  EXPECT_TRUE(has(requests, "code=68 ")) << requests;
}

// Sends one command with a node per return code, so a single reply has to give each node its own
// message. The label h<rc> comes back in the brackets of the message, which ties each text to the
// code that caused it.
TEST(HcCommandE2eTest, DaemonReturnCodesMapToTheirMessages) {
  struct Case {
    int rc;
    std::string text;
  };
  // The text for 43 quotes the control point as the caller wrote it, not its address, which is why
  // this test needs the cp.example entry. The last row, 37, stands for codes without a message of
  // their own.
  const std::vector<Case> cases = {
      {12, "2651-692 [h12] Power status event registration failed"},
      {13, "2651-691 [h13] Initializing node"},
      {14, "2651-665 [h14] Command not supported on node or device of this hardware type"},
      {30, "2651-664 [h30] CIMException"},
      {31, "2651-641 [h31] Exception"},
      {32, "2651-642 [h32] IOException"},
      {35, "2651-674 [h35] Orlet event subscription exception"},
      {40, "2651-643 [h40] Unable to create a CIMNameSpace object"},
      {48, "2651-644 [h48] Unable to create a CIMClient object"},
      {42, "2651-666 [h42] userid/password not found"},
      {43, "2651-675 [h43] Error connecting to Hardware Control Point \"cp.example\""},
      {44, "2651-647 [h44] java.net.NoRouteToHostException"},
      {45, "2651-648 [h45] java.net.TimeoutException"},
      {46, "2651-650 [h46] java.net.ProtocolException: authorization failure"},
      {47,
       "2651-663 [h47] WendraCIMExceptionID=0FA2: all available Virtual Terminal Sessions "
       "have been opened and are in use"},
      {62, "2651-651 [h62] CEC is not configured"},
      {61, "2651-698 [h61] No lpars are configured on the Orlet."},
      {63, "2651-653 [h63] Node not found"},
      {64, "2651-656 [h64] Partition has no profile to activate"},
      {65, "2651-694 [h65] The CEC is not powered on"},
      {66, "2651-696 [h66] autostart or standby are not valid modes for Kelda systems."},
      {67, "2651-697 [h67] lpar or full are not valid modes for Sorva systems."},
      {37, "2651-631 [h37] Received unknown return code from daemon"},
  };
  HcRoot hc("127.0.0.10");
  with_control_point(hc);
  std::string answers, nodes;
  // Builds the fixture and the node list together, so that ids match. For code 12 this adds
  // "id12": {"rc": 12} to the answers and " h12:id12" to the nodes; the comma goes in front of
  // each answer but the first.
  for (const Case& c : cases) {
    std::string id = "id" + std::to_string(c.rc);
    answers += (answers.empty() ? "" : ",") + std::string("\"") + id +
               "\": {\"rc\": " + std::to_string(c.rc) + "}";
    nodes += " h" + std::to_string(c.rc) + ":" + id;
  }
  hc.fixture(R"({"answers": {"2": {)" + answers + "}}}");
  auto run = hc.host({"init", "action on cp.example" + nodes, "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "result on=1")) << run.out;
  // These answers carry no text, hence info=-. The newline at the end of the searched string makes
  // the message match in full, not just as the start of a longer one.
  for (const Case& c : cases)
    EXPECT_TRUE(has(run.out, "node h" + std::to_string(c.rc) + " info=- error=" + c.text + "\n"))
        << c.rc << "\n"
        << run.out;
}

// Failures of the exchange itself, as opposed to codes reported for one node: here both nodes of
// the command must end with the same message, each under its own label.
TEST(HcCommandE2eTest, SocketAndFrameFailuresMapToTheirMessages) {
  struct Case {
    std::string fixture;
    std::map<std::string, std::string> env;
    std::string text;
  };
  // A reply frame is 29, a two-byte length, the ack byte, the more flag, a two-byte record count
  // and the records. The length counts what follows it, so 4 is the least possible and 00 03 is
  // too short. In the frame with 00 0b the eleven bytes are all there, but the record announces a
  // text of 2 and only 6f follows.
  const std::vector<Case> cases = {
      {R"({"drop_codes": [1]})", {}, "2651-689 [a] Daemon socket unexpectedly closed"},
      {R"({"delay_ms": {"1": 3000}})",
       {{"HC_SOCKET_TIMEOUT", "1"}},
       "2651-627 [a] Daemon socket read/write timeout"},
      // wrong start byte, ack byte set, too short, records one byte short
      {R"({"hostile": {"1": ["2a 00 04 00 00 00 00"]}})",
       {},
       "2651-673 [a] Invalid communication protocol data"},
      {R"({"hostile": {"1": ["29 00 04 01 00 00 00"]}})",
       {},
       "2651-673 [a] Invalid communication protocol data"},
      {R"({"hostile": {"1": ["29 00 03 00 00 00"]}})",
       {},
       "2651-673 [a] Invalid communication protocol data"},
      {R"({"hostile": {"1": ["29 00 0b 00 00 00 01 00 02 6e 31 00 02 6f"]}})",
       {},
       "2651-673 [a] Invalid communication protocol data"},
      // a record for an id nobody asked about: the node sent gets no answer
      {R"({"answers": {"1": {"*": {"id": "zz", "text": "x"}}}})",
       {},
       "2651-673 [a] Invalid communication protocol data"},
  };
  for (const Case& c : cases) {
    // Each case gets a new root, so no daemon, fixture or log is carried over from the case
    // before.
    HcRoot hc("127.0.0.11");
    hc.fixture(c.fixture);
    auto run = hc.host({"init", "action query 127.0.0.2 a:n1 b:n2", "cleanup"}, c.env);
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_TRUE(has(run.out, "result query=1")) << c.fixture << "\n" << run.out;
    EXPECT_TRUE(has(run.out, "node a info=- error=" + c.text + "\n")) << c.fixture << "\n"
                                                                      << run.out;
    // The expected text is written for node a. A copy with [a] changed to [b] serves for the
    // second node, since the case itself is const.
    EXPECT_TRUE(has(run.out, "node b info=- error=" +
                                 std::string(c.text).replace(c.text.find("[a]"), 3, "[b]")))
        << c.fixture << "\n"
        << run.out;
  }
}

// Each step meets a different refusal: no init yet, an action name in the wrong case, no control
// point, too many control points, and a host name that does not resolve. All use node a, so the
// messages alone tell them apart.
TEST(HcCommandE2eTest, RefusedRequestsAttachTheirMessagesWithoutContactingTheDaemon) {
  HcRoot hc("127.0.0.12");
  // One address and fifteen more make the sixteen that overflow the buffer.
  std::string sixteen = "1.1.1.1";
  for (int i = 0; i < 15; ++i) sixteen += ",1.1.1.1";
  auto run = hc.host({"action query 127.0.0.2 a:n1", "init", "action Query 127.0.0.2 a:n1",
                      "action query - a:n1", "action query " + sixteen + " a:n1",
                      "action query nosuch.host a:n1", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  std::vector<std::string> lines = output_lines(run);
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-658 [a] Hardware Control library not "
                  "initialized"))
      << run.out;
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-665 [a] Command not supported on node or "
                  "device of this hardware type"))
      << run.out;
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-633 [a] No hardware control point "
                  "specified"))
      << run.out;
  EXPECT_TRUE(has(run.out, "node a info=- error=2651-672 [a] Communications buffer overflow"))
      << run.out;
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-636 [a] Invalid hardware control point "
                  "address specified \"nosuch.host\""))
      << run.out;
  // Only requests with the query code are counted, because init may cause requests of its own.
  EXPECT_EQ(lines_with(hc.requests(), "code=1 ").size(), 0u) << hc.requests();
}

// The class file is removed before the host starts, so both init calls fail. The command after
// each one must still name the missing file, not merely say that the library is not initialized.
// Nodes a and b keep the two rounds apart in the output.
TEST(HcCommandE2eTest, StartUpFailureIsRememberedForLaterCommands) {
  HcRoot hc("127.0.0.13");
  std::filesystem::remove(hc.root().at("/opt/kelmo/codebase/com/vorda/kelmo/hcorlet/ORLET.class"));
  auto run = hc.host({"init", "action query 127.0.0.2 a:n1", "cleanup", "init",
                      "action query 127.0.0.2 b:n1", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(lines_with(run.out, "hc_init=1").size(), 2u) << run.out;
  const std::string missing =
      "error=2651-635 [%s] Cannot find \"/opt/kelmo/codebase/com/vorda/kelmo/hcorlet/ORLET.class\"";
  EXPECT_TRUE(
      has(run.out, "node a info=- " + std::string(missing).replace(missing.find("%s"), 2, "a")))
      << run.out;
  EXPECT_TRUE(
      has(run.out, "node b info=- " + std::string(missing).replace(missing.find("%s"), 2, "b")))
      << run.out;
}

// Credentials are set while tracing is on; otherwise their absence from the traces would prove
// nothing. The request log gives only a size for them: user=root,password=S3cr3tPass is 9 + 1 + 19
// = 29 bytes.
TEST(HcCommandE2eTest, TraceIsSwitchedOnBySetTraceAndCredentialsReachNoTrace) {
  HcRoot hc("127.0.0.14");
  auto run =
      hc.host({"init", "action set_trace 127.0.0.2 a:n1", "action query 127.0.0.2 a:n1",
               "action set_credentials 127.0.0.2 a:n1:user=root,password=S3cr3tPass "
               "b:n2:other",
               "action clear_trace 127.0.0.2 a:n1", "action query 127.0.0.2 a:n1", "cleanup"},
              {{"HC_TEST_SECRET", "EnvS3cret"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "result set_credentials=0")) << run.out;
  // Two identical queries run, one before clear_trace and one after it, so exactly one trace line
  // shows that both switches work.
  std::string traces = hc.traces();
  // Traced between set_trace and clear_trace only.
  EXPECT_EQ(lines_with(traces, ">>>>>>>> hc_action( query,127.0.0.2 ) returns 0").size(), 1u)
      << traces;
  EXPECT_FALSE(has(traces, "S3cr3tPass")) << traces;
  EXPECT_FALSE(has(traces, "EnvS3cret")) << traces;
  // Only the first node of set_credentials is sent.
  EXPECT_TRUE(has(hc.requests(), "code=108 flag=0 hwtype=0 cp=127.0.0.2 nodes=n1:<29 bytes>\n"))
      << hc.requests();
}

// Compares the daemon's command line as a whole, so the order of the arguments counts too. The
// time-out is given in hexadecimal and must arrive in decimal: 0x3c is 3 * 16 + 12 = 60.
TEST(HcCommandE2eTest, TracingAtStartUpPassesVerboseArgumentsAndTheStandardErrorFile) {
  HcRoot hc("127.0.0.15");
  auto run = hc.host({"init", "cleanup"}, {{"HC_JAVA_VERBOSE", "/tmp/hc.err"},
                                           {"HC_JAVA_HEAP", "512"},
                                           {"HC_POWER_STATUS_MODE", "2"},
                                           {"HC_SOCKET_TIMEOUT", "0x3c"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  std::string requests = hc.requests();
  // The program path carries the temporary root, while the paths inside the arguments are expected
  // without it.
  std::string java = hc.root().at("/opt/VordaJava2-142/jre/bin/java");
  EXPECT_TRUE(
      has(requests, "argv=" + java +
                        "|-Dhcdaemon|-Dorlet|-Djava.class.path=/opt/kelmo/codebase:/usr/trevo/"
                        "codebase/pluginjars/sniacimom.jar:/opt/kelmo/codebase/xerces.jar:/opt/"
                        "kelmo/codebase/wendra.jar|-Djava.library.path=/opt/kelmo/lib|-Djava."
                        "compiler=qarn|-verbose:jni,class,gc|-Dorg.snia.wbem.cimom.properties=/opt/"
                        "wendra/data/cim.properties|-Dcom.vorda.wendra.indication.properties=/opt/"
                        "wendra/data/ind.properties|-Xmx512m|-Xoss1024k|-Xss1024k|com.vorda.kelmo."
                        "hcdaemon.HW|" +
                        std::to_string(hc.port()) + "|1|60|2|4|1 LC_ALL=C\n"))
      << requests;
  // The file name is derived from HC_JAVA_VERBOSE, with [orlet] put before the extension:
  // /tmp/hc.err becomes /tmp/hc[orlet].err, below the root.
  EXPECT_TRUE(std::filesystem::exists(hc.root().at("/tmp/hc[orlet].err")));
}

}  // namespace
}  // namespace kelmo_test

namespace kelmo_test {
namespace {

// Covers a command too large for one message and a node too large for any. Ids of 255 characters
// pass in the bulk query, and one of 256 is refused.
TEST(HcCommandE2eTest, RequestsAreSplitAtTheBufferAndLimitsAreKeptPerNode) {
  HcRoot hc("127.0.0.16");
  hc.fixture(R"({"answers": {"1": {"*": {"text": "ok"}}, "31": {"*": {"text": "a|b|c|"}}}})");
  std::string long_id(256, 'L');
  auto run = hc.host({"init", "bulk query 127.0.0.2 300 255 255",
                      "action query 127.0.0.2 a:" + long_id + " b:n2",
                      "action getlist 127.0.0.2 a:- b:n2 c:n3", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  // infos=300 shows that the answers from the separate messages all reach their nodes.
  EXPECT_TRUE(has(run.out, "result query=0\nsummary query errors=0 infos=300\n")) << run.out;
  std::vector<std::string> bulk;
  // The space after code=1 keeps out longer codes that start with 1. The ii filter then leaves out
  // the later query for n2, which has the same code.
  for (const auto& line : lines_with(hc.requests(), "code=1 "))
    if (has(line, "nodes=ii")) bulk.push_back(line);
  EXPECT_EQ(bulk.size(), 3u);  // 300 entries of 512 bytes: three messages
  // The oversized id costs only its own node: b is still sent and answered.
  EXPECT_TRUE(has(run.out,
                  "node a info=- error=2651-672 [a] Communications buffer overflow\n"
                  "node b info=ok error=-\n"))
      << run.out;
  // Of the three getlist nodes only n2 is sent: a has no id, and c comes after the first node that
  // has one.
  EXPECT_TRUE(has(hc.requests(), "code=31 flag=0 hwtype=0 cp=127.0.0.2 nodes=n2:\n"))
      << hc.requests();
}

// The query is the control: its 200 ms delay is far beyond the 10 ms time-out, so it must fail.
// The wait commands get the same delay, which is longer than one 100 ms slice, so they succeed
// only if they go on waiting after the first slice.
TEST(HcCommandE2eTest, WaitCommandsWaitLongerThanTheSocketTimeout) {
  HcRoot hc("127.0.0.17");
  // At the test's clock scale a slice of the wait is 100 ms and the socket
  // time-out 10 ms; on_wait with four nodes waits 310 ms.
  hc.fixture(R"({"delay_ms": {"1": 200, "92": 200, "93": 200}})");
  auto run = hc.host(
      {"init", "action query 127.0.0.2 a:n1 b:n2 c:n3 d:n4",
       "action on_wait 127.0.0.2 a:n1 b:n2 c:n3 d:n4", "action off_wait 127.0.0.2 a:n1", "cleanup"},
      {{"HC_SOCKET_TIMEOUT", "1"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "result query=1")) << run.out;
  EXPECT_TRUE(has(run.out, "result on_wait=0")) << run.out;
  EXPECT_TRUE(has(run.out, "result off_wait=0")) << run.out;
}

// Plays one malformed frame per query against a single running host, so damage left by one frame
// would show in later commands or in cleanup. A callback may still report no error for a record
// that was readable; the closing node lines may not.
TEST(HcCommandE2eTest, HostileReplyFramesEndTheCommandWithAnErrorAndTheHostRuns) {
  // The lengths after the record count are two bytes each, first for the id and then for the text.
  // In 00 02 6e 31 00 03 61 00 62 the id is n1 and the text has three bytes with a NUL in the
  // middle. The frame with 00 16 is well formed but holds three records for two nodes.
  const std::vector<std::string> frames = {
      "29 ff ff 00 00 00 01",                    // declared far beyond what comes
      "29 00 04 00 00 ff ff",                    // 65535 records, none there
      "29 00 09 00 00 00 01 00 ff 41 41 41 41",  // id length past the end
      "29 00 0a 00 00 00 01 00 01 41 ff ff 41",  // text length past the end
      "29 00 04 00 01 00 00",                    // more flag, no records
      "29 00 0a 00 01 00 01 00 02 6e 31 00 00",  // more flag for ever
      "29 00 16 00 00 00 03 00 02 6e 31 00 00 00 02 6e 32 00 00 00 02 6e 33 00 00",
      "29 00 0f 00 00 00 01 00 04 25 73 25 6e 00 03 25 73 00",  // %s%n as id
      "29 00 0d 00 00 00 01 00 02 6e 31 00 03 61 00 62",        // NUL inside the text
      "29",
  };
  std::string list;
  for (const auto& frame : frames) list += (list.empty() ? "\"" : ",\"") + frame + "\"";
  HcRoot hc("127.0.0.18");
  hc.fixture(R"({"hostile": {"1": [)" + list + "]}}");
  std::vector<std::string> steps = {"init"};
  // One query for each frame, so that the whole list is played.
  for (size_t i = 0; i < frames.size(); ++i) steps.push_back("action query 127.0.0.2 a:n1 b:n2");
  steps.push_back("cleanup");
  auto run = hc.host(steps);
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(lines_with(run.out, "result query=1").size(), frames.size()) << run.out;
  EXPECT_TRUE(has(run.out, "hc_cleanup=0")) << run.out;
  // Every node ends with an error; the NUL cuts the text.
  for (const auto& line : lines_with(run.out, "error=-"))
    EXPECT_EQ(line.rfind("resp_cb ", 0), 0u) << line;
  // The text that came before the failure stays on the node beside the error: a keeps the part
  // before the NUL, although the command ended with a closed socket.
  EXPECT_TRUE(has(run.out, "node a info=a error=2651-689")) << run.out;
}

}  // namespace
}  // namespace kelmo_test

namespace kelmo_test {
namespace {

// Under the sanitizer build this also shows that a reply text replaced by a
// later record of the same command, before any callback saw it, is released.
TEST(HcCommandE2eTest, GroupedCecRepliesAreReorderedBeforeTheCallbacks) {
  HcRoot hc("127.0.0.19");
  // Two records per message put CECA off into the second message, behind CECB off. The callbacks
  // therefore have to wait for the last message before the order a, c, b is possible, and b is
  // reported only once.
  hc.fixture(R"({"records_per_message": 2,
                 "answers": {"73": {"c1": {"text": "CECA on"}, "c2": {"text": "CECB off"},
                                    "c3": {"text": "CECA off"}}}})");
  auto run = hc.host({"init", "action cec_query 127.0.0.2 a:c1 b:c2 c:c3", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out,
                  "resp_cb a info=CECA on error=-\nresp_cb c info=CECA off error=-\n"
                  "resp_cb b info=CECB off error=-\nresult cec_query=0\n"))
      << run.out;
}

}  // namespace
}  // namespace kelmo_test

namespace kelmo_test {
namespace {

// Only b is sent, since a has no id. The reply names no node, so its text lands on a, the first in
// the list, and b counts as answered: no error, but no text either.
TEST(HcCommandE2eTest, ARecordWithoutIdGoesToTheFirstNodeAndAnswersForTheNodeSent) {
  HcRoot hc("127.0.0.20");
  hc.fixture(R"({"answers": {"69": {"*": {"id": ""}}, "1": {"*": {"id": "", "text": "t"}}}})");
  auto run = hc.host({"init", "action query 127.0.0.2 a:- b:n2", "cleanup"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(has(run.out, "result query=0\nnode a info=t error=-\nnode b info=- error=-\n"))
      << run.out;
}

}  // namespace
}  // namespace kelmo_test
