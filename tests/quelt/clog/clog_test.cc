/*
 * Exercises the clog calls against a log file below a temporary root and reads the file back to
 * check it line by line. A test opens a handle with clog_init, writes through clog_rec or
 * clog_rec_v, and then compares each line without its time stamp. The Log guard is declared after
 * the root, so the handle closes before the root goes away. Other tests make the open fail and
 * read the reason through clog_get_error, whose state belongs to the calling thread.
 */
#include "quelt/clog/clog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_root.h"

namespace {

// Path inside the root; the file name is the log name given to clog_init, "kelmo.server", plus
// ".log".
const char* const kLogFile = "/var/log/kelmo/kelmo.server.log";

// Owns an open log for one test.
struct Log {
  // Runs also when clog_init failed and left the handle null, which clog_fini accepts.
  ~Log() { clog_fini(handle); }
  clog_handle_t handle = nullptr;
};

// Sets an environment variable for one scope.
class ScopedVariable {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the object; the callers pass literals.
  // An earlier value is overwritten, and the destructor removes the variable without bringing that
  // value back.
  ScopedVariable(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedVariable() { unsetenv(name_); }

 private:
  const char* name_;
};

int recordV(clog_handle_t handle, int msg_num, const char* text, ...) {
  va_list args;
  va_start(args, text);
  int rc = clog_rec_v(handle, "Common.cc", 120, "%I", 4, msg_num, text, args);
  va_end(args);
  return rc;
}

std::vector<std::string> lines(const kelmo_test::TempRoot& root) {
  std::vector<std::string> result;
  std::istringstream in(root.read(kLogFile));
  // A last piece without a newline still counts as a line, so a torn record would appear in the
  // result.
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The part of a line after its time.
std::string body(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (.*)$)");
  std::smatch match;
  // A line that does not fit comes back inside a marker, so the caller's comparison fails and
  // shows the whole line.
  if (!std::regex_match(line, match, prefix)) return "<malformed: " + line + ">";
  return match[1];
}

TEST(ProductLog, RecordsWithArgumentsLandUnderTheRoot) {
  kelmo_test::TempRoot root;
  Log log;
  ASSERT_EQ(clog_init(&log.handle, "_TKD", "kelmo.server", "Vorda.TESKRM.cat", 1), 0);
  ASSERT_NE(log.handle, nullptr);

  // The newline at the end of the second argument is in the middle of the finished text, so it is
  // written as a backslash and an n, followed by the full stop.
  EXPECT_EQ(clog_rec(log.handle, "Common.cc", 99, "%I", 4, 49,
                     "2655-049 The following error message was returned by function %1$s: %2$s.",
                     "getHosts", "2655-006 A node with the hostname n1 already exists.\n"),
            0);
  // The inner newline is escaped while the one at the very end is dropped, which keeps the record
  // on one line.
  EXPECT_EQ(recordV(log.handle, 129, "2655-094 node %1$s rc %2$d.\nsecond line\n", "n2", -3), 0);
  // The argument itself contains %s and must come out unchanged: arguments are not formatted a
  // second time.
  EXPECT_EQ(clog_rec(log.handle, "Other.cc", 7, "%E", 1, 8, "plain %s text", "100%s"), 0);
  // The text skips argument 2, whose type is therefore unknown, and the call passes no arguments
  // at all.
  EXPECT_EQ(clog_rec(log.handle, "Other.cc", 8, "%W", 2, 9, "refused %1$s %3$s"), 0);

  std::vector<std::string> got = lines(root);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(body(got[0]),
            "_TKD INFO(4) msg 49 [Common.cc:99] 2655-049 The following error message was returned "
            "by function getHosts: 2655-006 A node with the hostname n1 already exists.\\n.");
  EXPECT_EQ(body(got[1]),
            "_TKD INFO(4) msg 129 [Common.cc:120] 2655-094 node n2 rc -3.\\nsecond line");
  EXPECT_EQ(body(got[2]), "_TKD ERROR(1) msg 8 [Other.cc:7] plain 100%s text");
  // A text whose arguments cannot be read is kept as it stands.
  EXPECT_EQ(body(got[3]), "_TKD WARNING(2) msg 9 [Other.cc:8] refused %1$s %3$s");

  EXPECT_NE(clog_rec(nullptr, "x.cc", 1, "%I", 4, 1, "no log"), 0);
  EXPECT_EQ(clog_fini(nullptr), 0);
}

TEST(ProductLog, FileIsReadableByItsGroupOnlyWhateverTheUmask) {
  kelmo_test::TempRoot root;
  // With a umask of 0 nothing is masked off, so the file shows exactly the mode that the library
  // asked for.
  mode_t previous = umask(0);
  Log log;
  int rc = clog_init(&log.handle, "_TKD", "kelmo.server", "Vorda.TESKRM.cat", 1);
  // The umask belongs to the whole process, so it is restored before an assertion can end the
  // test.
  umask(previous);
  ASSERT_EQ(rc, 0);
  struct stat info {};
  ASSERT_EQ(stat(root.at("/var/log/kelmo/kelmo.server.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(ProductLog, ReopeningAppends) {
  kelmo_test::TempRoot root;
  for (int round = 0; round < 2; ++round) {
    // Scoped to the round, so the first handle is closed before the second open.
    Log log;
    ASSERT_EQ(clog_init(&log.handle, "_TKD", "kelmo.server", "Vorda.TESKRM.cat", 1), 0);
    EXPECT_EQ(clog_rec(log.handle, "a.cc", 1, "%I", 4, 1, "round %1$d", round), 0);
  }
  std::vector<std::string> got = lines(root);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(body(got[1]), "_TKD INFO(4) msg 1 [a.cc:1] round 1");
}

TEST(ProductLog, ARecordTornByACrashIsEndedBeforeTheNextStartWrites) {
  kelmo_test::TempRoot root;
  {
    Log log;
    ASSERT_EQ(clog_init(&log.handle, "_TKD", "kelmo.server", "Vorda.TESKRM.cat", 1), 0);
    EXPECT_EQ(clog_rec(log.handle, "a.cc", 1, "%I", 4, 1, "whole"), 0);
  }
  // What a process killed in the middle of its write leaves.
  root.write(kLogFile, root.read(kLogFile) + "2026-12-27 08:00:00.000001 _TKD INFO(4) msg 2 [a.c");
  Log log;
  ASSERT_EQ(clog_init(&log.handle, "_TKD", "kelmo.server", "Vorda.TESKRM.cat", 1), 0);
  EXPECT_EQ(clog_rec(log.handle, "a.cc", 3, "%I", 4, 3, "after the crash"), 0);
  EXPECT_EQ(clog_rec(log.handle, "a.cc", 4, "%I", 4, 4, "next"), 0);
  std::vector<std::string> got = lines(root);
  ASSERT_EQ(got.size(), 4u) << root.read(kLogFile);
  EXPECT_EQ(body(got[1]), "_TKD INFO(4) msg 2 [a.c");
  EXPECT_EQ(body(got[2]), "_TKD INFO(4) msg 3 [a.cc:3] after the crash");
  EXPECT_EQ(body(got[3]), "_TKD INFO(4) msg 4 [a.cc:4] next");
}

TEST(ProductLog, FailedOpensExplainWhy) {
  kelmo_test::TempRoot root;
  const std::string path = root.at(kLogFile);
  // Each case names a way to make the open fail and the pieces of text that its error message must
  // contain.
  struct Case {
    const char* what;
    const char* log_name;
    bool fail_variable;
    bool blocked;  // a file where the log directory should be
    std::vector<std::string> message_parts;
  } cases[] = {
      {"fault injection", "kelmo.server", true, false, {path, "KELMO_CLOG_FAIL"}},
      {"directory blocked", "kelmo.server", false, true, {path + ": Not a directory"}},
      {"empty name", "", false, false, {"bad log name"}},
      {"name with a slash", "../escape", false, false, {"bad log name"}},
      {"no name", nullptr, false, false, {"bad log name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one iteration only, so the variable is gone again before the next case runs.
    std::unique_ptr<ScopedVariable> fail;
    if (c.fail_variable) fail = std::make_unique<ScopedVariable>("KELMO_CLOG_FAIL", "1");
    if (c.blocked) root.write("/var/log/kelmo", "not a directory");
    // Starts out non-null, so a null afterwards proves that clog_init wrote to it. The value is
    // not a real handle and must not be used as one.
    clog_handle_t handle = reinterpret_cast<clog_handle_t>(&root);  // must be reset
    EXPECT_NE(clog_init(&handle, "_TKD", c.log_name, "Vorda.TESKRM.cat", 1), 0);
    EXPECT_EQ(handle, nullptr);
    cu_error_t* err = nullptr;
    ASSERT_EQ(clog_get_error(&err), 0);
    ASSERT_NE(err, nullptr);
    // Takes ownership, so the error object is released at the end of each iteration, even after a
    // failed check.
    quelt_cu::ErrorPtr owned(err);
    for (const std::string& part : c.message_parts)
      EXPECT_NE(quelt_cu::errorMessage(err).find(part), std::string::npos)
          << quelt_cu::errorMessage(err);
    // Removes the blocking file so that later cases fail for their own reason.
    if (c.blocked) std::remove(root.at("/var/log/kelmo").c_str());
  }
  EXPECT_NE(clog_init(nullptr, "_TKD", "kelmo.server", "Vorda.TESKRM.cat", 1), 0);
}

TEST(ProductLog, NoFailureMeansNoErrorObject) {
  kelmo_test::TempRoot root;
  // A non-null start value shows that clog_get_error stores null itself when there is nothing to
  // report.
  cu_error_t* err = reinterpret_cast<cu_error_t*>(&root);
  // A new thread has no earlier failure, whereas the main thread may carry one over from another
  // test. The join makes it safe to read err afterwards.
  std::thread fresh([&err] { clog_get_error(&err); });
  fresh.join();
  EXPECT_EQ(err, nullptr);

  // A failure is the thread's own, and a later successful open clears it.
  {
    ScopedVariable fail("KELMO_CLOG_FAIL", "yes");
    clog_handle_t handle = nullptr;
    EXPECT_NE(clog_init(&handle, "_TKD", "kelmo.server", "Vorda.TESKRM.cat", 1), 0);
  }
  std::thread other([&err] { clog_get_error(&err); });
  other.join();
  EXPECT_EQ(err, nullptr);

  // The failed open above happened on this same thread, so the null below shows that a success
  // clears the stored error.
  Log log;
  ASSERT_EQ(clog_init(&log.handle, "_TKD", "kelmo.server", "Vorda.TESKRM.cat", 1), 0);
  ASSERT_EQ(clog_get_error(&err), 0);
  EXPECT_EQ(err, nullptr);
}

TEST(ProductLog, ThreadsShareOneHandle) {
  kelmo_test::TempRoot root;
  Log log;
  ASSERT_EQ(clog_init(&log.handle, "_TKD", "kelmo.server", "Vorda.TESKRM.cat", 1), 0);
  constexpr int kThreads = 6;
  constexpr int kRecords = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i)
        clog_rec(log.handle, "t.cc", t, "%I", 4, i, "thread %1$d record %2$d", t, i);
    });
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> got = lines(root);
  // 6 threads with 150 records each make 900 lines; a lost or split record would change the count.
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kRecords));
  // The back references tie each line to itself: thread 3 writing record 42 must give "msg 42
  // [t.cc:3] thread 3 record 42", so mixed records fail. The thread number is matched as a single
  // digit, which limits kThreads to 10. The order between threads is not checked.
  const std::regex shape(R"(_TKD INFO\(4\) msg (\d+) \[t\.cc:(\d)\] thread \2 record \1)");
  for (const std::string& line : got) ASSERT_TRUE(std::regex_match(body(line), shape)) << line;
}

}  // namespace
