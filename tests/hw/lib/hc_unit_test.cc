// Unit tests of liborlet_power's pieces on the static build: reply frames,
// the catalog and its maps, the command table, reply post-processing,
// settings, the services file, the trace file and control-point lists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/control_points.h"
#include "daemon/frame.h"
#include "daemon/library_state.h"
#include "daemon/lifecycle.h"
#include "daemon/listener_owner.h"
#include "daemon/messages.h"
#include "daemon/method.h"
#include "daemon/supervision.h"
#include "daemon/trace_log.h"
#include "quelt/cu/clock.h"
#include "support/temp_root.h"

// Calls the library's inner functions directly, without a host process or a daemon, and compares
// their results with tables of cases. Much of the library's state is global, such as the settings,
// the installed clock and the daemon's pid and port, so a test that changes what others read puts
// it back at its end. Files the library reads or writes are placed under a temporary root, and
// request nodes come from a small owner that also releases the errors and texts the library hangs
// on them.
int order_by_cecname(hc_point* request);

namespace {

using kelmo_test::TempRoot;

// Gives "-" for a node without an error and "?" when the catalog yields no text. The message text
// is allocated by the call and must be released, so it is copied first.
std::string message_of(const hc_node& node) {
  if (!node.error) return "-";
  char* text = nullptr;
  cu_get_errmsg_1(node.error, &text);
  std::string result = text ? text : "?";
  cu_rel_errmsg_1(text);
  return result;
}

// A node list owned by the test.
struct Nodes {
  std::vector<std::string> storage;
  std::vector<hc_node> nodes;
  explicit Nodes(const std::vector<std::pair<std::string, std::string>>& host_and_id) {
    // The nodes point into these strings, and a short string keeps its characters inside the
    // string object. Growing the vector would move them and leave the pointers dangling, so room
    // for two strings per node is made up front.
    storage.reserve(host_and_id.size() * 2);
    // Sized once, before the links are set, because next holds addresses of elements of this
    // vector.
    nodes.resize(host_and_id.size());
    for (size_t i = 0; i < host_and_id.size(); ++i) {
      storage.push_back(host_and_id[i].first);
      nodes[i].hostname = storage.back().data();
      if (!host_and_id[i].second.empty()) {
        storage.push_back(host_and_id[i].second);
        nodes[i].nodeid = storage.back().data();
      }
      if (i + 1 < host_and_id.size()) nodes[i].next = &nodes[i + 1];
    }
  }
  // Texts are released with free, so a test must set action_info with strdup or leave it to the
  // library. A copy of this struct would release them twice.
  ~Nodes() {
    for (auto& node : nodes) {
      if (node.error) cu_rel_error_1(node.error);
      free(node.action_info);
    }
  }
  hc_node* head() { return &nodes[0]; }
};

// Takes ints so that numbers and characters can stand in one list; each value is cut to its low
// byte.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(HcFrameTest, ReplyFramesAreCheckedByWalkingTheirRecords) {
  struct Case {
    std::vector<uint8_t> frame;
    int expected;
  };
  // A good frame returns its full size: the length field counts what follows the first three
  // bytes, so 10 gives 13. A length below 4 gives -12, a nonzero fourth byte -13, and records that
  // do not fill the frame exactly -14. The record count is in the sixth and seventh bytes. A
  // record is a return code, a one-byte id length, the id, a two-byte text length and the text.
  const std::vector<Case> cases = {
      {bytes({0x29, 0, 10, 0, 0, 0, 1, 0, 1, 'a', 0, 1, 'x'}), 13},
      {bytes({0x29, 0, 11, 0, 0, 0, 1, 0, 1, 'a', 0, 1, 'x', 0}), -14},  // one byte left over
      {bytes({0x29, 0, 9, 0, 0, 0, 1, 0, 1, 'a', 0, 1}), -14},           // text past the end
      {bytes({0x29, 0, 10, 0, 0, 0, 2, 0, 1, 'a', 0, 1, 'x'}), -14},     // a record missing
      {bytes({0x29, 0, 4, 0, 0, 0, 0}), 7},
      {bytes({0x29, 0, 3, 0, 0, 0}), -12},
      {bytes({0x29, 0, 4, 1, 0, 0, 0}), -13},
      {bytes({0x29, 0, 5, 0, 0, 0, 1, 7}), -14},                      // length byte outside
      {bytes({0x29, 0, 8, 0, 0, 0, 1, 0, 200, 'a', 'b', 'c'}), -14},  // id runs past
  };
  for (const Case& c : cases) {
    size_t reached = 0;
    EXPECT_EQ(check_reply_frame(c.frame.data(), c.frame.size(), &reached), c.expected)
        << testing::PrintToString(c.frame);
  }
  // The second record has return code 63, an empty id and the two-byte text 'h', 0. Its zero byte
  // belongs to the text, so the reader must go by the length and not stop there.
  auto good = bytes({0x29, 0, 16, 0, 1, 0, 2, 0, 1, 'a', 0, 1, 'x', 63, 0, 0, 2, 'h', 0});
  size_t reached = 0;
  ASSERT_EQ(check_reply_frame(good.data(), good.size(), &reached), 19);
  ReplyRecordReader reader(good.data(), good.size());
  ReplyRecord record;
  ASSERT_TRUE(reader.next(&record));
  EXPECT_EQ(record.node_id, "a");
  EXPECT_EQ(record.text, "x");
  ASSERT_TRUE(reader.next(&record));
  EXPECT_EQ(record.return_code, 63);
  EXPECT_EQ(record.node_id, "");
  // The explicit length is needed: built from the literal alone, the string would end before the
  // zero byte.
  EXPECT_EQ(record.text, std::string("h\0", 2));
  EXPECT_FALSE(reader.next(&record));
}

TEST(HcMessagesTest, SocketCodesMapToTheirIndices) {
  // Several codes share one message: the frame errors -12 to -14 all lead to 48. A code without an
  // entry of its own, such as 37, leads to 6, and 0 stays 0.
  const std::vector<std::pair<int, int>> cases = {
      {-1, 4}, {-2, 1},   {-3, 1},   {-4, 5},   {-5, 46},  {-6, 64}, {-7, 43}, {-8, 2},
      {-9, 2}, {-11, 48}, {-12, 48}, {-13, 48}, {-14, 48}, {-10, 6}, {37, 6},  {0, 0}};
  for (auto [code, index] : cases) EXPECT_EQ(socket_code_index(code), index) << code;
}

TEST(HcMessagesTest, FirstErrorWinsAndTextsCarryHostAndArgument) {
  Nodes nodes({{"nodeA", "a"}, {"", "b"}});
  nodes.nodes[1].hostname = nullptr;
  // 43 is a return code, not a message index; it leads to message 50. The next call changes
  // nothing, because the node already has an error.
  set_error_from_rc("cpA", nodes.head(), 43);
  set_error(kMsgNoMemory, nodes.head(), nullptr);
  set_error(75, &nodes.nodes[1], nullptr);
  EXPECT_EQ(message_of(nodes.nodes[0]),
            "2651-675 [nodeA] Error connecting to Hardware Control Point \"cpA\"\n");
  EXPECT_EQ(cu_error_id(nodes.nodes[0].error), 50);
  EXPECT_STREQ(cu_error_catalog(nodes.nodes[0].error), "HCdaemon.cat");
  EXPECT_EQ(cu_error_set(nodes.nodes[0].error), 1);
  EXPECT_EQ(message_of(nodes.nodes[1]), "Bad message id for message set HCdaemon_set");
  for (int index = 1; index < kMessageCount; ++index) {
    std::string text = cu_mesgtbl_HCdaemon_set[index];
    // Messages 1 to 70 print as 626 to 695, so message 50 above prints 675. Message 71 prints 665,
    // the number message 40 also has, and from 72 on the count goes on at 696.
    int printed = index <= 70 ? 625 + index : index == 71 ? 665 : 624 + index;
    EXPECT_EQ(text.substr(0, 8), "2651-" + std::to_string(printed)) << index;
    EXPECT_EQ(text.back(), '\n') << index;
  }
}

TEST(HcCommandTableTest, NamesMapToCodesWithThePollingRemap) {
  int count = 0;
  for (const cmd_code* row = cmd_codes; row->name; ++row) ++count;
  EXPECT_EQ(count, 49);
  settings.polling = 0;
  EXPECT_EQ(getcmd("query"), 1);
  EXPECT_EQ(getcmd("query_poll"), 78);
  EXPECT_EQ(getcmd("Query"), -10);
  EXPECT_EQ(getcmd("register_cec_power_status"), 121);
  // With polling on, the query names are sent as their polling codes, so "query" gives the 78 of
  // "query_poll". Commands that are not queries, such as "on", keep their code.
  settings.polling = 1;
  EXPECT_EQ(getcmd("query"), 78);
  EXPECT_EQ(getcmd("cec_query"), 103);
  EXPECT_EQ(getcmd("query_lcds"), 77);
  EXPECT_EQ(getcmd("cec_query_lcds"), 104);
  EXPECT_EQ(getcmd("on"), 2);
  // The settings are shared by the whole process; left on, polling would change the codes in later
  // tests.
  settings.polling = 0;
}

TEST(HcPostprocessTest, GetlistTriplesAreReorderedWithTheirHostNames) {
  Nodes nodes({{"nodeB", "b"}, {"other", "q"}});
  // Each triple comes out as host, second, first and third field. The second field is looked up
  // among the node ids: "b" finds nodeB, while "e" finds none and leaves the host empty. The "x"
  // begins a triple that is not complete and is dropped.
  nodes.nodes[0].action_info = strdup("a|b|c|d|e|f|x");
  hc_point request = {};
  request.cmd_node = nodes.head();
  postprocess_reply(31, "", &request);
  EXPECT_STREQ(nodes.nodes[0].action_info, "nodeB|b|a|c||e|d|f|");
}

TEST(HcPostprocessTest, CecRepliesAreGroupedByTheirKey) {
  Nodes nodes({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}, {"6", "f"}});
  const char* texts[] = {"CECA on", "CECB off", nullptr, "CECA off", "CECB on", "CECA1 x"};
  for (int i = 0; i < 6; ++i)
    if (texts[i]) nodes.nodes[i].action_info = strdup(texts[i]);
  set_error(kMsgNoMemory, &nodes.nodes[2], nullptr);
  // Its text would fit the CECA group, so its place behind both groups shows that the error
  // decides, not the text.
  nodes.nodes[2].action_info = strdup("CECA err");  // with an error: not moved
  hc_point request = {};
  request.cmd_node = nodes.head();
  order_by_cecname(&request);
  std::vector<std::string> order;
  // The nodes are relinked, not copied, so the new order shows only along next, starting from the
  // request's own head. The host names 1 to 6 tell the places they had before.
  for (hc_node* node = request.cmd_node; node; node = node->next) order.push_back(node->hostname);
  // 6 (CECA1 x) begins with "CECA", the key of 4 (CECA off).
  EXPECT_EQ(order, (std::vector<std::string>{"1", "4", "6", "2", "5", "3"}));
}

TEST(HcSettingsTest, NumbersAreReadInSourceNotationAndBadValuesRefused) {
  // Hexadecimal 0x3c and octal 074 are both 60. A leading blank or plus sign is accepted; trailing
  // letters, zero, negative numbers and the empty text are refused. The largest value taken is one
  // below the largest 32-bit int.
  const std::vector<std::pair<const char*, long>> cases = {{"0x3c", 60},
                                                           {"074", 60},
                                                           {" 60", 60},
                                                           {"+7", 7},
                                                           {"60s", -1},
                                                           {"-5", -1},
                                                           {"0", -1},
                                                           {"2147483647", -1},
                                                           {"99999999999", -1},
                                                           {"2147483646", 2147483646},
                                                           {"", -1}};
  for (auto [text, expected] : cases) {
    long value = -1;
    bool ok = parse_setting(text, &value);
    EXPECT_EQ(ok ? value : -1, expected) << text;
  }
  TempRoot root;
  setenv("HC_SOCKET_TIMEOUT", "60s", 1);
  setenv("HC_POWER_STATUS_MODE", "4", 1);
  // "60s" is refused, and a refused value leaves the setting as it was, so this 120 must survive
  // the call below. Mode 4 is refused in the same way, while mode 3 also switches polling on.
  settings.socket_timeout = 120;
  get_env_variables();
  EXPECT_EQ(settings.socket_timeout.load(), 120);
  EXPECT_EQ(settings.updatemode.load(), 0);
  EXPECT_EQ(settings.polling.load(), 0);
  setenv("HC_POWER_STATUS_MODE", "3", 1);
  get_env_variables();
  EXPECT_EQ(settings.updatemode.load(), 3);
  EXPECT_EQ(settings.polling.load(), 1);
  unsetenv("HC_SOCKET_TIMEOUT");
  unsetenv("HC_POWER_STATUS_MODE");
  settings.updatemode = 0;
  settings.polling = 0;
}

TEST(HcSettingsTest, ServicePortIsTheFirstCompleteLineOfTheService) {
  TempRoot root;
  EXPECT_EQ(read_port_number("vorda_hcdh"), -1);
  // Skipped in turn are a comment, an empty line, the name without a port and a longer name that
  // merely begins with the service. That leaves 9901; the udp line comes too late to count.
  root.write("/etc/services",
             "# vorda_hcdh 1/tcp\n\nvorda_hcdh\nvorda_hcdhx 9900/tcp\nvorda_hcdh 9901/tcp\n"
             "vorda_hcdh 9902/udp\n");
  EXPECT_EQ(read_port_number("vorda_hcdh"), 9901);
  // The first line of the service decides; a port outside 1 to 65535 is none.
  const std::vector<std::pair<std::string, int>> ports = {
      {"1", 1}, {"65535", 65535}, {"0", -1}, {"65536", -1}, {"70000", -1}, {"-5", -1}};
  for (const auto& [text, expected] : ports) {
    root.write("/etc/services", "vorda_hcdh " + text + "/tcp\nvorda_hcdh 9901/tcp\n");
    EXPECT_EQ(read_port_number("vorda_hcdh"), expected) << text;
  }
}

TEST(HcSettingsTest, VerboseFileGetsTheMethodBeforeItsFirstDot) {
  EXPECT_EQ(verbose_file_name("/tmp/hc.err", "orlet"), "/tmp/hc[orlet].err");
  // Without a dot the method goes to the end of the name.
  EXPECT_EQ(verbose_file_name("/tmp/hcerr", "orlet"), "/tmp/hcerr[orlet]");
  EXPECT_EQ(verbose_file_name("/tmp/jni.txt", "orlet"), "/tmp/jni[orlet].txt");
}

TEST(HcSupervisionTest, HeapFollowsTheRuntimeVersionUnlessSet) {
  TempRoot root;
  settings.java_heap = 0;
  // The temporary root stands in front of this path, and the 1.4.1 version is recognised all the
  // same. A heap setting of 0 means not set.
  EXPECT_EQ(heap_size(root.at("/usr/lib/VordaJava2-1.4.1/jre/bin/java")), "-Xmx900m");
  EXPECT_EQ(heap_size("/opt/VordaJava2-131/jre/bin/java"), "-Xmx256m");
  settings.java_heap = 512;
  EXPECT_EQ(heap_size("/opt/VordaJava2-131/jre/bin/java"), "-Xmx512m");
  settings.java_heap = 0;
}

// Puts the library on a clock of the test's own for as long as the object lives. The library is
// given the address of the member, so the object must stay in place until its destructor takes the
// clock out again.
struct ManualTime {
  explicit ManualTime(int day_of_year) : clock(at_day(day_of_year)) {
    quelt_cu::installClock(&clock);
  }
  ~ManualTime() { quelt_cu::installClock(nullptr); }
  static quelt_cu::TimePoint at_day(int day) {
    struct tm date = {};
    date.tm_year = 126;
    date.tm_mon = 0;
    // The day of the year is passed as a day of January, and mktime carries it over: day 44
    // becomes 13 February 2026.
    date.tm_mday = day;
    // Noon keeps a step of 24 hours on the next calendar day even if the clocks change in between.
    date.tm_hour = 12;
    date.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&date));
  }
  quelt_cu::ManualClock clock;
};

TEST(HcTraceTest, NewDayStartsItsFileWithAHeaderAndPrunesOldFiles) {
  TempRoot root;
  for (int day : {3, 39, 40, 41, 43, 362, 363})
    root.write("/var/log/kelmo/orlet_logfile." +
                   std::string(day < 10    ? "00"
                               : day < 100 ? "0"
                                           : "") +
                   std::to_string(day),
               "old\n");
  // The suffix is not a plain day number, so this file must stay although it begins like an
  // expired one.
  root.write("/var/log/kelmo/orlet_logfile.040x", "other\n");
  {
    ManualTime time(44);
    write_trace("line of day %d", 44);
    // The next write falls on day 45 and must open a new file. On that day the file of day 40 goes
    // and that of day 41 stays.
    time.clock.advance(std::chrono::hours(24));
    write_trace("line of day %d", 45);
    write_trace("second line");
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root.at("/var/log/kelmo")))
    left.push_back(entry.path().filename().string());
  // A directory is listed in no particular order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"orlet_logfile.040x", "orlet_logfile.041",
                                            "orlet_logfile.043", "orlet_logfile.044",
                                            "orlet_logfile.045"}));
  std::string day45 = root.read("/var/log/kelmo/orlet_logfile.045");
  ASSERT_EQ(day45.rfind("\n--------  ", 0), 0u) << day45;
  EXPECT_NE(day45.find(" 2026\n  Time    PID\n"), std::string::npos) << day45;
  EXPECT_NE(day45.find("  line of day 45\n"), std::string::npos) << day45;
  // The search starts inside the first run of dashes, where too few are left to match, so it can
  // hit nothing but a second header.
  EXPECT_EQ(day45.find("--------", 5), std::string::npos) << "one header per day";
  struct stat info;
  ASSERT_EQ(stat(root.at("/var/log/kelmo/orlet_logfile.045").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Turn of the year: on day 3 the file of day 362 goes, that of day 363 stays.
  root.write("/var/log/kelmo/orlet_logfile.362", "old\n");
  // The writes above have pruned the files of days 362 and 363, so both are made again.
  root.write("/var/log/kelmo/orlet_logfile.363", "old\n");
  remove_old_logs(3);
  EXPECT_FALSE(std::filesystem::exists(root.at("/var/log/kelmo/orlet_logfile.362")));
  EXPECT_TRUE(std::filesystem::exists(root.at("/var/log/kelmo/orlet_logfile.363")));
}

TEST(HcTraceTest, ALinkInPlaceOfTheTraceFileIsNotFollowed) {
  TempRoot root;
  root.write("/victim", "keep\n");
  ManualTime time(50);
  std::filesystem::create_directories(root.at("/var/log/kelmo"));
  // The name must be that of the day the manual clock shows; otherwise the write would go to
  // another file and the test would prove nothing.
  std::filesystem::create_symlink(root.at("/victim"), root.at("/var/log/kelmo/orlet_logfile.050"));
  write_trace("through the link");
  EXPECT_EQ(root.read("/victim"), "keep\n");
}

TEST(HcControlPointTest, EntriesAreConvertedAndBadListsRefused) {
  TempRoot root;
  // Fifteen names of 90 characters: the text is far longer than an address
  // list may be, the list of their addresses is not.
  std::string hosts = "127.0.0.21 cpA\n127.0.0.22 cpB\n";
  std::string fifteen_long, fifteen_addresses;
  for (int i = 1; i <= 15; ++i) {
    // 88 letters and two digits make 90 characters. Fifteen such names with their commas take 1364
    // characters, their addresses just 155.
    std::string name = std::string(88, 'n') + (i < 10 ? "0" : "") + std::to_string(i);
    hosts += "127.0.1." + std::to_string(i) + " " + name + "\n";
    fifteen_long += (i > 1 ? "," : "") + name;
    fifteen_addresses += (i > 1 ? ",127.0.1." : "127.0.1.") + std::to_string(i);
  }
  std::string ninety_one = std::string(91, 'm');
  hosts += "127.0.0.23 " + ninety_one + "\n";
  root.write("/etc/hosts", hosts);
  struct Case {
    std::string text;
    std::string addresses;  // empty: refused
    std::string message;
  };
  std::string sixteen = "cpA";
  for (int i = 0; i < 15; ++i) sixteen += ",cpA";
  // Fifteen entries and names of 91 characters pass; sixteen entries or a name of 92 are refused
  // as an overflow. An entry that does not convert is left out silently, as "cpA " with its
  // trailing blank is, and an error is set only when none converts.
  const std::vector<Case> cases = {
      {"cpA, cpB", "127.0.0.21,127.0.0.22", "-"},
      {"cpA ,cpB", "127.0.0.22", "-"},
      {"10.1.2.3,cpA", "10.1.2.3,127.0.0.21", "-"},
      {sixteen, "", "2651-672 [h] Communications buffer overflow\n"},
      {"cpA," + std::string(92, 'x'), "", "2651-672 [h] Communications buffer overflow\n"},
      {fifteen_long, fifteen_addresses, "-"},
      {"cpA," + ninety_one, "127.0.0.21,127.0.0.23", "-"},
      // Blanks after a comma are skipped: the empty entries do not convert.
      {"cpA," + std::string(90, ' ') + "," + std::string(90, ' ') + "," + std::string(90, ' '),
       "127.0.0.21", "-"},
      {"nowhere", "",
       "2651-636 [h] Invalid hardware control point address specified "
       "\"nowhere\"\n"},
  };
  for (const Case& c : cases) {
    // Each case needs fresh nodes, since the first error on a node stays.
    Nodes nodes({{std::string("h"), std::string("1")}});
    char* list = parse_hwctrl_point(c.text.c_str(), nodes.head());
    EXPECT_EQ(list ? std::string(list) : "", c.addresses) << c.text;
    EXPECT_EQ(message_of(nodes.nodes[0]), c.message) << c.text;
    free(list);
  }
}

TEST(HcSupervisionTest, CredentialsGoOnlyToAListenerHeldByTheDaemonsProcess) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.61", &address.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was left at 0, so the system chose one at bind; it is read back here for the library
  // to look up.
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  daemon_port = ntohs(address.sin_port);
  set_local_ip("127.0.0.61");
  // The test process plays the daemon, since it holds the listener itself.
  daemon_pid = getpid();
  EXPECT_TRUE(daemon_owns_listener());
  daemon_pid = 1;  // some other process
  EXPECT_FALSE(daemon_owns_listener());
  // A child of the daemon's process that serves the port counts too.
  pid_t child = fork();
  // The child inherits the listener and merely keeps it open. Once the parent closes its copy, the
  // port is held by a child of the daemon's process alone.
  if (child == 0) {
    pause();
    _exit(0);
  }
  ::close(listener);
  daemon_pid = getpid();
  EXPECT_TRUE(daemon_owns_listener());
  kill(child, SIGKILL);
  // Once the child is reaped, its copy of the listener is surely closed, so the check below finds
  // no holder.
  waitpid(child, nullptr, 0);
  daemon_pid = getpid();
  EXPECT_FALSE(daemon_owns_listener());
  // These are globals of the library; they go back to their unset values for whatever runs next.
  daemon_pid = -1;
  daemon_port = -1;
  set_local_ip("");
}

}  // namespace
