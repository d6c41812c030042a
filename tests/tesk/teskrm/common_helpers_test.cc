/*
 * Checks the message catalog and the shared error, log, trace and time helpers of the resource
 * manager. The catalog tests read the message table directly and need no set-up. The others run in
 * a fixture that points the trace and the log into a temporary root, calls a helper, and then
 * reads both files back to see what was written where. The trace component, the log handle, an
 * environment variable and the process clock are global state, so the fixture puts them in a known
 * condition around each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/clock.h"
#include "quelt/rm/common_errors.h"
#include "support/temp_root.h"
#include "tesk/teskrm/Common.h"

namespace {

constexpr const char* kTracePath = "/var/qz/log/trace/teskrm_common_test.trace";
constexpr const char* kLogPath = "/var/log/kelmo/kelmo.server.log";

// Copies the formatted text before releasing the library's buffer, so callers have nothing to
// free. A failed or null result becomes an empty string.
std::string errorText(const cu_error_t* err) {
  char* text = nullptr;
  if (cu_get_errmsg_1(err, &text) != 0 || !text) return "";
  std::string copy = text;
  cu_rel_errmsg_1(text);
  return copy;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Both pTrace and clogHandle are globals used by the helpers under test, which is why they are
// prepared here and not passed to the calls.
class CommonHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const tr_category_t kCategories[] = {{TESKRM_TRACE_ERRORS, "Errors"},
                                                {TESKRM_TRACE_INFO, "Info"}};
    pTrace = quelt_base::CTraceManager::newComponent(TESKRM_TRACE_COMPONENT, kCategories, 2);
    ASSERT_NE(pTrace, nullptr);
    // Errors and Info both start enabled; tests that need a category silent set its level to 0
    // themselves.
    pTrace->setCategoryLevel(TESKRM_TRACE_ERRORS, 255);
    pTrace->setCategoryLevel(TESKRM_TRACE_INFO, 1);
    quelt_base::CTraceManager::setTraceFile(root_.at(kTracePath));
    // Starts each test with no log open, so the first helper that logs has to open it. The tests
    // of failed and concurrent opening depend on this.
    closeLog();
  }
  void TearDown() override {
    closeLog();
    // The variable and the installed clock belong to the whole process, so they are reset here
    // whichever test changed them.
    unsetenv("KELMO_CLOG_FAIL");
    quelt_cu::installClock(nullptr);
  }
  // The handle is set to null after closing because it is a global that would otherwise still name
  // the closed log.
  static void closeLog() {
    clog_fini(clogHandle);
    clogHandle = nullptr;
  }
  // Flushes first, so that records still held in memory are in the file when it is read.
  std::string trace() {
    quelt_base::CTraceManager::flush();
    return root_.read(kTracePath);
  }
  std::string log() { return root_.read(kLogPath); }

  kelmo_test::TempRoot root_;
};

using ErrorPtr = quelt_cu::ErrorPtr;

TEST(TeskrmCatalogTest, EveryTextCarriesItsPrintedNumber) {
  // The printed number of each index range, as the catalog documents it.
  struct Range {
    // Maps a run of table indexes to printed numbers: printed = printed_first + (index - first).
    // Index 88 lies in the run 75 to 88 that starts at 200, so it prints as 213.
    int first;
    int last;
    int printed_first;
  };
  // The runs join without gap or overlap from 1 to 130, though the printed numbers jump back and
  // forth: index 109 prints 235, index 110 prints 75 and index 130 prints 236.
  const Range ranges[] = {
      {1, 74, 1},     {75, 88, 200},  {89, 109, 215}, {110, 110, 75},  {111, 111, 78},
      {112, 112, 76}, {113, 113, 77}, {114, 129, 79}, {130, 130, 236},
  };
  int checked = 0;
  for (const Range& range : ranges) {
    for (int index = range.first; index <= range.last; ++index, ++checked) {
      SCOPED_TRACE(index);
      const int printed = range.printed_first + (index - range.first);
      char prefix[16];
      // Numbers are padded to three digits, as in "2655-001 ". The trailing space makes the
      // comparison cover the whole number and not just its beginning.
      snprintf(prefix, sizeof prefix, "2655-%03d ", printed);
      EXPECT_EQ(strncmp(cu_mesgtbl_TESKRM_set[index], prefix, strlen(prefix)), 0)
          << cu_mesgtbl_TESKRM_set[index];
      EXPECT_EQ(teskrm_printed_msg_num(index), printed);
      EXPECT_STREQ(teskrm_msg_text(index), cu_mesgtbl_TESKRM_set[index]);
    }
  }
  // Ties the runs to the table size: a text added to the table without a run here makes this count
  // fail. Index 0 is the one entry left out.
  EXPECT_EQ(checked, TESKRM_MSG_TABLE_SIZE - 1);
  EXPECT_EQ(teskrm_printed_msg_num(0), -1);
  EXPECT_EQ(teskrm_printed_msg_num(131), -1);
}

TEST(TeskrmCatalogTest, FixedTextsAndEndings) {
  EXPECT_STREQ(cu_mesgtbl_TESKRM_set[0], "Reserved: DO NOT USE!");
  EXPECT_STREQ(cu_badid_TESKRM_set, "Bad message id for message set TESKRM_set");
  // Index 0 has a text in the table, yet the lookup treats it like an index out of range and
  // answers the bad-id text.
  for (int index : {0, 131, -1, 100000}) EXPECT_STREQ(teskrm_msg_text(index), cu_badid_TESKRM_set);
  EXPECT_STREQ(cu_mesgtbl_TESKRM_set[49],
               "2655-049 The following error message was returned by function %1$s: %2$s.");
  EXPECT_STREQ(cu_mesgtbl_TESKRM_set[1],
               "2655-001 Attribute \"%1$s\" cannot be specified when defining a new resource.\n");
  EXPECT_STREQ(cu_mesgtbl_TESKRM_set[88],
               "2655-213 Input to Vorda.HwCtrlPoint resource class action, HAModeActive, is not "
               "valid.\nValid values are 0 or 1.\n");

  // Every text ends in a newline except these.
  const std::set<int> without_newline = {49, 70, 121, 122, 123, 124, 125, 126, 127};
  for (int index = 1; index < TESKRM_MSG_TABLE_SIZE; ++index) {
    SCOPED_TRACE(index);
    const std::string text = cu_mesgtbl_TESKRM_set[index];
    // Compares in both directions: a listed text that ends in a newline fails, and so does an
    // unlisted one that lacks it.
    EXPECT_EQ(text.back() != '\n', without_newline.count(index) == 1);
  }
}

TEST_F(CommonHelpersTest, PkgErrorBuildsTracesAndLogsTheMessage) {
  struct Case {
    int index;
    const char* message;  // the formatted text with the argument "arg-one"
  };
  // The last two indexes have no message. The error is still built and keeps the index as its
  // message number, but its text is the bad-id text and the argument goes unused.
  const Case cases[] = {
      {6, "2655-006 A node with the hostname arg-one already exists.\n"},
      {130,
       "2655-236 [arg-one] Could not perform action because one or more of the node attributes "
       "are not set. Hardware control requires the following attributes be set:  HWControlPoint, "
       "PowerMethod and either HWControlNodeId or the combination of HWModel, HWType, "
       "HWSerialNum and LParID.\n"},
      {131, "Bad message id for message set TESKRM_set"},
      {0, "Bad message id for message set TESKRM_set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ErrorPtr err(
        pkg_error(0x18000, c.index, "ManagedNodeRccp::defineResource", nullptr, "arg-one"));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(cu_error_id(err.get()), 0x18000);
    EXPECT_STREQ(cu_error_catalog(err.get()), "Vorda.TESKRM.cat");
    EXPECT_EQ(cu_error_set(err.get()), 1);
    EXPECT_EQ(cu_error_msg_num(err.get()), c.index);
    EXPECT_STREQ(cu_error_default_text(err.get()), teskrm_msg_text(c.index));
    EXPECT_EQ(errorText(err.get()), c.message);

    // Only the part before the first newline is looked for in the log and the trace. For the
    // bad-id text, which has no newline, strcspn returns the full length and the whole text is
    // compared.
    std::string first_line = std::string(c.message).substr(0, strcspn(c.message, "\n"));
    EXPECT_TRUE(contains(log(), first_line)) << log();
    EXPECT_TRUE(contains(trace(), first_line)) << trace();
    EXPECT_TRUE(contains(trace(), "ManagedNodeRccp::defineResource")) << trace();
  }
}

// Log and trace are independent outputs: at level 0 the trace record disappears, while the log
// entry and the returned error stay.
TEST_F(CommonHelpersTest, ErrorsLevelDecidesTheTraceRecordOnly) {
  for (int level : {0, 255}) {
    SCOPED_TRACE(level);
    pTrace->setCategoryLevel(TESKRM_TRACE_ERRORS, level);
    // The level is part of the text because both files grow across the loop; a fixed text from one
    // pass could be mistaken for that of the other.
    const std::string group = "group-at-level-" + std::to_string(level);
    ErrorPtr err(pkg_error(0x103, 13, "NodeGroupRccp::defineResource", nullptr, group.c_str()));
    ASSERT_NE(err, nullptr);
    ErrorPtr common(pkg_common_error(0x10005, ("level-" + std::to_string(level)).c_str(), nullptr));
    ASSERT_NE(common, nullptr);

    EXPECT_EQ(contains(trace(), group), level != 0) << trace();
    EXPECT_EQ(contains(trace(), "level-" + std::to_string(level)), level != 0) << trace();
    EXPECT_TRUE(contains(log(), group)) << log();
    // The word "function" picks out the entry of the common error, since the group name logged
    // before it also contains "level-" and the number.
    EXPECT_TRUE(contains(log(), "function level-" + std::to_string(level))) << log();
  }
}

// Two messages are involved: the returned error has the identity of the common error, while the
// log gets message 49 with that error's text inserted.
TEST_F(CommonHelpersTest, PkgCommonErrorLogsMessage49WithTheFullText) {
  const char* function = "ManagedNodeRcp::setAttributeValues";
  ErrorPtr err(pkg_common_error(0x10005, function, nullptr));
  ASSERT_NE(err, nullptr);

  const char* catalog = nullptr;
  int32_t set = 0, msg_num = 0;
  const char* text = nullptr;
  // Looks up the same id directly, so the expected catalog, set and number come from the library
  // and are not repeated here.
  ASSERT_EQ(rm_get_common_error(0x10005, &catalog, &set, &msg_num, &text), 0);
  EXPECT_EQ(cu_error_id(err.get()), 0x10005);
  EXPECT_STREQ(cu_error_catalog(err.get()), catalog);
  EXPECT_EQ(cu_error_set(err.get()), set);
  EXPECT_EQ(cu_error_msg_num(err.get()), msg_num);

  const std::string message = errorText(err.get());
  ASSERT_FALSE(message.empty());
  // Message 49 has no newline of its own and the inserted text is compared only up to its first
  // newline, so the expected entry is one line.
  const std::string expected = std::string(
                                   "2655-049 The following error message was returned by "
                                   "function ") +
                               function + ": " + message.substr(0, message.find('\n'));
  EXPECT_TRUE(contains(log(), expected)) << log();
  EXPECT_TRUE(contains(trace(), function)) << trace();

  // An id for which there is no common error yields null, so callers have to allow for a missing
  // error object.
  EXPECT_EQ(pkg_common_error(0x7fff0001, function, nullptr), nullptr);
}

TEST_F(CommonHelpersTest, TeskrmlogErrorLogsMessage49AndLeavesTheError) {
  // A null error is ignored before the log is touched: the handle stays null and the log stays
  // empty.
  teskrmlog_error("unsetStatus", nullptr);
  EXPECT_EQ(clogHandle, nullptr);
  EXPECT_EQ(log(), "");

  cu_error_t* raw = nullptr;
  // Uses an error from a foreign catalog, so the logged text must come from the error itself and
  // not from this resource manager's table.
  ASSERT_EQ(cu_pkg_error_1(&raw, 0x10b, nullptr, "other.cat", 1, 3, "2600-003 Platform %1$s.\n",
                           "failure"),
            0);
  ErrorPtr err(raw);
  teskrmlog_error("unsetStatus", err.get());
  EXPECT_TRUE(contains(log(),
                       "2655-049 The following error message was returned by function "
                       "unsetStatus: 2600-003 Platform failure."))
      << log();
  // The error still belongs to the caller after logging, and its text is unchanged, including the
  // newline.
  EXPECT_EQ(errorText(err.get()), "2600-003 Platform failure.\n");
  EXPECT_FALSE(contains(trace(), "Platform failure")) << "logging an error traces nothing";
}

TEST_F(CommonHelpersTest, TeskrmlogInfoWritesTheMessageWithoutTracing) {
  // The function name given here does not reach the log; only the formatted message does.
  teskrmlog_info(6, "anyFunction", "info-host");
  EXPECT_TRUE(contains(log(), "2655-006 A node with the hostname info-host already exists."))
      << log();
  EXPECT_FALSE(contains(trace(), "info-host"));
  EXPECT_FALSE(contains(log(), "anyFunction"));
}

TEST_F(CommonHelpersTest, InfoLevelDecidesTheInfoLine) {
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    pTrace->setCategoryLevel(TESKRM_TRACE_INFO, level);
    // The level is written into the line, so each pass searches for a text that only it could have
    // traced.
    teskrminfo_trace("NodeStatusUpdate: level %d host %s", level, "info-line-host");
    EXPECT_EQ(contains(trace(),
                       "NodeStatusUpdate: level " + std::to_string(level) + " host info-line-host"),
              level != 0)
        << trace();
  }
}

TEST_F(CommonHelpersTest, OutsideTextStaysLiteral) {
  // If a text holding this were ever used as a format again, the conversions would read arguments
  // that do not exist, and %n would write through one. It may only travel as an argument.
  const char* hostile = "%s%n%x";
  ErrorPtr err(pkg_error(0x10b, 40, "NodeAuthenticateRccp::storeKey", nullptr, hostile));
  ASSERT_NE(err, nullptr);
  // Here the already formatted text is formatted into message 49, a second pass in which its
  // percent signs must still be plain characters.
  teskrmlog_error("fromPlatform", err.get());
  teskrmlog_info(22, "fn", hostile);
  teskrminfo_trace("received %s", hostile);

  const std::string log_text = log();
  const std::string trace_text = trace();
  EXPECT_TRUE(contains(log_text, "public key of the node %s%n%x to the trusted")) << log_text;
  EXPECT_TRUE(contains(log_text,
                       "function fromPlatform: 2655-040 An error occurred when storing "
                       "the public key of the node %s%n%x"))
      << log_text;
  EXPECT_TRUE(contains(log_text, "The member name %s%n%x specified")) << log_text;
  EXPECT_TRUE(contains(trace_text, "public key of the node %s%n%x to the trusted")) << trace_text;
  EXPECT_TRUE(contains(trace_text, "received %s%n%x")) << trace_text;
}

TEST_F(CommonHelpersTest, LogThatCannotOpenIsSkippedAndRetried) {
  // Makes opening the log fail. The error must still be built and traced, because logging is only
  // a side effect of it.
  setenv("KELMO_CLOG_FAIL", "1", 1);
  ErrorPtr skipped(pkg_error(0x10b, 52, "fn", nullptr, "skipped-host"));
  EXPECT_NE(skipped, nullptr);
  EXPECT_EQ(clogHandle, nullptr);
  EXPECT_TRUE(contains(trace(), "skipped-host"));

  unsetenv("KELMO_CLOG_FAIL");
  // The failed attempt left the handle null, so this call tries again. The earlier message is not
  // saved up: it never appears in the log.
  ErrorPtr written(pkg_error(0x10b, 52, "fn", nullptr, "written-host"));
  EXPECT_NE(clogHandle, nullptr);
  EXPECT_TRUE(contains(log(), "written-host")) << log();
  EXPECT_FALSE(contains(log(), "skipped-host")) << log();
}

TEST_F(CommonHelpersTest, ThreadsOpenTheLogOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The log is still closed when the threads start, so they compete to be the one that opens it.
    // Each thread captures its own copy of i.
    threads.emplace_back(
        [i] { teskrmlog_info(6, "fn", ("thread-host-" + std::to_string(i)).c_str()); });
  }
  for (std::thread& thread : threads) thread.join();
  // Read only after all threads have joined. The later call must find this same handle and not
  // open another.
  const clog_handle_t opened = clogHandle;
  EXPECT_NE(opened, nullptr);
  teskrmlog_info(6, "fn", "after");
  EXPECT_EQ(clogHandle, opened);
  const std::string log_text = log();
  // A message from each thread must be present, so none may be lost while the log is being opened.
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(contains(log_text, "hostname thread-host-" + std::to_string(i) + " already"))
        << log_text;
  }
}

TEST_F(CommonHelpersTest, GetCurrentTimeReadsTheProcessClockInMicroseconds) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    quelt_cu::Duration since_epoch;
    time_t sec;
    long nsec;
  };
  // Time is cut to whole microseconds, not rounded: 5 microseconds and 999 nanoseconds give 5000
  // nanoseconds. The last case keeps tv_nsec at 999,999,000, just below a full second.
  const Case cases[] = {
      {seconds(7) + microseconds(5), 7, 5000},
      {seconds(7) + microseconds(5) + nanoseconds(999), 7, 5000},
      {seconds(0), 0, 0},
      {seconds(1'700'000'000) + microseconds(999'999), 1'700'000'000, 999'999'000},
  };
  for (const Case& c : cases) {
    quelt_cu::ManualClock clock{quelt_cu::TimePoint(c.since_epoch)};
    quelt_cu::installClock(&clock);
    // Starts from -1 so that the case of time zero shows both fields were really written.
    struct timespec now = {-1, -1};
    getCurrentTime(&now);
    // The clock is a local of this loop pass, so it has to be uninstalled before it goes out of
    // scope.
    quelt_cu::installClock(nullptr);
    EXPECT_EQ(now.tv_sec, c.sec);
    EXPECT_EQ(now.tv_nsec, c.nsec);
  }
}

}  // namespace
