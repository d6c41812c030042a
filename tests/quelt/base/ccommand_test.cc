/*
 * Runs real shell scripts through CCommand and checks the exit status, the captured output and the
 * errors that come back. Scripts are written below a temporary root, a fresh one for each test,
 * and named in command lines by their path inside that root. The fixture's run() makes the call,
 * and a CCommand subclass gathers the output through outputCapture. Failures to start arrive as
 * exceptions, so tests that change process-wide state catch them and restore that state before
 * they assert. After each fixture test, the teardown checks that no child process is left.
 */
#include "quelt/base/CCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/base/exceptions.h"
#include "support/temp_root.h"

namespace {

using quelt_base::CCommand;
using quelt_base::CCOMMAND_CAPTURE_OUTPUT;
using quelt_base::CException;

// Keeps everything the runner hands over, and the size of the largest chunk.
class RecordingCommand : public CCommand {
 public:
  // The chunk size goes to the base class. The flood test passes 1000 here and then checks that
  // largest_chunk stayed within it.
  explicit RecordingCommand(int chunk = 4096) : CCommand(chunk) {}
  void outputCapture(const char* out, int out_count, const char* err, int err_count) override {
    // The counts are signed and append takes an unsigned length, so only positive counts may reach
    // it. The texts are not null-terminated as far as this class assumes: the count alone sets the
    // length.
    if (out_count > 0) out_text.append(out, out_count);
    if (err_count > 0) err_text.append(err, err_count);
    largest_chunk = std::max({largest_chunk, out_count, err_count});
    // Counted even for a call that brings no bytes, so calls == 0 proves that the runner handed
    // over nothing at all.
    ++calls;
  }
  std::string out_text;
  std::string err_text;
  int largest_chunk = 0;
  int calls = 0;
};

// Holds the temporary root and the helpers that write and run scripts. Because root_ is a member,
// two tests can use the same script path, such as /opt/t/slow, without seeing each other's file.
class CCommandTest : public ::testing::Test {
 protected:
  // No test may leave a child behind, reaped or not.
  void TearDown() override {
    int status;
    // With WNOHANG, 0 would mean a child still running and a positive pid one that had ended but
    // was not yet reaped. Only -1 with ECHILD means that there are no children.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // Places an executable shell script at an absolute path under the root.
  void script(const std::string& path, const std::string& body) {
    // The body is wrapped in a #! line and a final newline. Calling this again with the same path
    // replaces the script, which the exit code loop relies on.
    root_.write(path, "#!/bin/sh\n" + body + "\n");
    // A fatal assertion leaves only this helper, so the calling test carries on after a failed
    // chmod.
    ASSERT_EQ(chmod(root_.at(path).c_str(), 0755), 0);
  }

  // Words come either from line or, when line is null, from a null-terminated argv. An exception
  // from the runner passes straight through, and the starting -1 is no value that a test expects,
  // so a status left unset shows up as a failure.
  int run(CCommand& command, const char* line, char* const* argv = nullptr,
          unsigned flags = CCOMMAND_CAPTURE_OUTPUT, const char* user = "root") {
    int status = -1;
    command.runUserCommandWait(line, argv, user, &status, flags);
    return status;
  }

  kelmo_test::TempRoot root_;
};

TEST(CCommandSplitWordsTest, SplitsAtBlanksAndTabsWithoutQuoting) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Quotes are ordinary characters here: 'two words' yields the two words 'two and words', each
  // keeping its quote mark. Runs of blanks produce no empty words.
  const Case cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"true", {"true"}},
      {"/usr/sbin/fping  -f/tmp/fpinglist -t500 -u",
       {"/usr/sbin/fping", "-f/tmp/fpinglist", "-t500", "-u"}},
      {"\ta\t\tb ", {"a", "b"}},
      {"say 'two words' \"x y\"", {"say", "'two", "words'", "\"x", "y\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CCommand::splitWords(c.line), c.words);
  }
}

TEST_F(CCommandTest, ReportsExitCodeOrSignal) {
  struct Case {
    const char* body;
    int status;
  };
  // A death by signal is reported as 128 plus the signal number, as shells do: SIGTERM is 15, so
  // 143, and SIGKILL is 9, so 137. In the script, $$ is the shell's own pid, so the process that
  // the runner waits for is the one that dies.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script("/opt/kelmo/bin/status", c.body);
    RecordingCommand command;
    EXPECT_EQ(run(command, "/opt/kelmo/bin/status"), c.status);
  }
}

TEST_F(CCommandTest, AbsoluteProgramRunsOnlyFromUnderTheRoot) {
  // The output differs from anything the real env prints, so it proves which of the two programs
  // ran.
  script("/usr/bin/env", "echo fake env");
  RecordingCommand command;
  EXPECT_EQ(run(command, "/usr/bin/env"), 0);
  EXPECT_EQ(command.out_text, "fake env\n");

  // The machine's own /bin/true exists, but the root has none.
  RecordingCommand missing;
  try {
    run(missing, "/bin/true");
    FAIL() << "ran the machine's program";
  } catch (const CException& e) {
    EXPECT_EQ(e.getErrorCode(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("/bin/true"), std::string::npos) << e.what();
  }
  EXPECT_EQ(missing.calls, 0);
}

TEST_F(CCommandTest, PassesWordsWithoutAShell) {
  script("/opt/t/args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  RecordingCommand from_line;
  // Two blanks and a tab separate words, $HOME and * reach the script unexpanded, and 'a b' splits
  // into two words with their quotes kept.
  run(from_line, "/opt/t/args  one\t$HOME *  'a b'");
  EXPECT_EQ(from_line.out_text, "[one][$HOME][*]['a][b']");

  // Writable arrays, because argv holds char* and string literals are const.
  char program[] = "/opt/t/args";
  char first[] = "two words";
  char second[] = "$(id)";
  char* argv[] = {program, first, second, nullptr};
  RecordingCommand from_vector;
  // Words given as a vector are not split again, so "two words" stays one argument.
  run(from_vector, nullptr, argv);
  EXPECT_EQ(from_vector.out_text, "[two words][$(id)]");
}

TEST_F(CCommandTest, SearchesBareNamesInPath) {
  script("/opt/tools/kelmo-probe", "echo probe \"$1\"");
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // The first directory does not exist, so the search has to go on to the second. The entries are
  // full paths that already include the root.
  setenv("PATH", (root_.at("/opt/nothing") + ":" + root_.at("/opt/tools")).c_str(), 1);
  RecordingCommand found;
  int status = -1;
  std::string failure;
  // Exceptions are only noted here, so that PATH is put back before any assertion can leave the
  // test.
  try {
    status = run(found, "kelmo-probe x");
  } catch (const CException& e) {
    failure = e.what();
  }
  RecordingCommand missing;
  bool missing_threw = false;
  try {
    run(missing, "kelmo-no-such-tool");
  } catch (const CException& e) {
    missing_threw = e.getErrorCode() == ENOENT;
  }
  setenv("PATH", old_path.c_str(), 1);

  EXPECT_EQ(failure, "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(found.out_text, "probe x\n");
  EXPECT_TRUE(missing_threw);
}

TEST_F(CCommandTest, KeepsStreamsApartWithStdinAtEndOfFile) {
  // cat returns at once when stdin is /dev/null.
  script("/opt/t/streams", "cat; echo to-out; echo to-err >&2; exit 5");
  RecordingCommand command;
  EXPECT_EQ(run(command, "/opt/t/streams"), 5);
  EXPECT_EQ(command.out_text, "to-out\n");
  EXPECT_EQ(command.err_text, "to-err\n");
}

TEST_F(CCommandTest, WritesTheGivenStandardInputAndSurvivesACommandThatIgnoresIt) {
  script("/opt/t/reader", "read line; echo \"got $line\"");
  RecordingCommand command;
  command.setStandardInput("secret-text\n");
  EXPECT_EQ(run(command, "/opt/t/reader"), 0);
  EXPECT_EQ(command.out_text, "got secret-text\n");
  // A large input that the command never reads: no SIGPIPE, no hang.
  script("/opt/t/deaf", "exit 3");
  // 1 MiB is more than a pipe holds by default, so the write cannot complete against a command
  // that exits without reading.
  command.setStandardInput(std::string(1 << 20, 'x'));
  EXPECT_EQ(run(command, "/opt/t/deaf"), 3);
}

TEST_F(CCommandTest, ATimeLimitEndsTheCommandAndWhatItStarted) {
  // The background sleep inherits the script's output pipe. If only the shell were killed, that
  // pipe would stay open for 30 seconds, and a runner reading to end of file would miss the 5
  // second bound below.
  script("/opt/t/slow", "sleep 30 & sleep 30; echo late");
  RecordingCommand command;
  command.setTimeLimit(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(command, "/opt/t/slow"), 128 + SIGKILL);
  EXPECT_TRUE(command.timedOut());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(command.out_text, "");
  script("/opt/t/quick", "echo on-time");
  // The same object runs again, which shows that timedOut() describes the latest run and does not
  // stay set.
  EXPECT_EQ(run(command, "/opt/t/quick", nullptr, 0), 0);
  EXPECT_FALSE(command.timedOut());
}

TEST_F(CCommandTest, ReadsLargeStderrAndStdoutInChunksWithoutDeadlock) {
  // stderr first: a runner that drained stdout to its end before stderr
  // would wait forever on a child blocked writing stderr.
  constexpr int kSize = 1 << 20;
  // Each line turns 1048576 zero bytes into letters, far more than a pipe buffer holds, so the
  // script blocks unless the runner keeps reading.
  script("/opt/t/flood",
         "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
         "head -c 1048576 /dev/zero | tr '\\0' o");
  RecordingCommand command(1000);
  EXPECT_EQ(run(command, "/opt/t/flood"), 0);
  EXPECT_EQ(command.err_text, std::string(kSize, 'e'));
  EXPECT_EQ(command.out_text, std::string(kSize, 'o'));
  EXPECT_LE(command.largest_chunk, 1000);
}

TEST_F(CCommandTest, WithoutCaptureFlagOutputIsDropped) {
  script("/opt/t/noisy", "echo out; echo err >&2; exit 7");
  RecordingCommand command;
  // The exit code must still arrive when the output is not captured.
  EXPECT_EQ(run(command, "/opt/t/noisy", nullptr, 0), 7);
  EXPECT_EQ(command.calls, 0);
}

TEST_F(CCommandTest, ChildInheritsNoOtherDescriptor) {
  const std::string marker = root_.at("/marker");
  root_.write("/marker", "x");
  int fd = open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, which the child has in any case, so the check would
  // mean nothing for them.
  ASSERT_GE(fd, 3);
  // If the descriptor leaked, readlink would print the marker's path. The final exit 0 hides
  // readlink's failure in the good case.
  script("/opt/t/fds", "readlink /proc/$$/fd/" + std::to_string(fd) + " 2>/dev/null; exit 0");
  RecordingCommand command;
  run(command, "/opt/t/fds");
  close(fd);
  // Looks for the name instead of expecting empty output, since the shell may hold a descriptor of
  // its own under that number.
  EXPECT_EQ(command.out_text.find("marker"), std::string::npos) << command.out_text;
}

TEST_F(CCommandTest, ReportsWhyTheChildCouldNotStart) {
  root_.write("/opt/t/plain", "echo not executable\n");
  ASSERT_EQ(chmod(root_.at("/opt/t/plain").c_str(), 0644), 0);
  root_.write("/opt/t/badinterp", "#!/nonexistent/interpreter\n");
  ASSERT_EQ(chmod(root_.at("/opt/t/badinterp").c_str(), 0755), 0);
  struct Case {
    const char* line;
    int error;
  };
  // A file without any execute bit gives EACCES even for root. A script whose interpreter is
  // absent gives ENOENT although the script itself exists, the same code as for a missing file.
  const Case cases[] = {
      {"/opt/t/plain", EACCES},
      {"/opt/t/badinterp", ENOENT},
      {"/opt/t/missing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingCommand command;
    try {
      run(command, c.line);
      ADD_FAILURE() << "no exception";
    } catch (const CException& e) {
      EXPECT_EQ(e.getErrorCode(), c.error);
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
    EXPECT_EQ(command.calls, 0);
  }
  RecordingCommand empty;
  // A line of blanks splits into no words, so there is no program to start.
  EXPECT_THROW(run(empty, " \t"), CException);
}

TEST_F(CCommandTest, CaptureExceptionEndsTheCommandAndPassesThrough) {
  class Refusing : public CCommand {
   public:
    Refusing() : CCommand(64) {}
    void outputCapture(const char*, int, const char*, int) override {
      throw std::runtime_error("capture refused");
    }
  };
  // The first echo triggers the throw while the script still has 30 seconds to sleep. Finishing
  // within 10 shows that the runner did not wait for it, and the teardown shows that the child was
  // reaped.
  script("/opt/t/slow", "echo first; sleep 30; echo never");
  Refusing command;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run(command, "/opt/t/slow"), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(CCommandTest, SurvivesInterruptingSignals) {
  struct sigaction action = {};
  // An empty handler, not SIG_IGN: an ignored signal would not interrupt blocking calls.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  // 1000 microseconds, so the 0.3 second script spans roughly 300 alarms. Interval timers are not
  // inherited across fork, so the alarms reach only this process.
  struct itimerval every_ms = {{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &every_ms, nullptr);

  script("/opt/t/late", "sleep 0.3; echo late; exit 4");
  RecordingCommand command;
  int status = -1;
  std::string failure;
  try {
    status = run(command, "/opt/t/late");
  } catch (const std::exception& e) {
    failure = e.what();
  }

  // The timer stops before the old handler returns, because the default action of SIGALRM would
  // end the test process.
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(status, 4);
  EXPECT_EQ(command.out_text, "late\n");
}

TEST_F(CCommandTest, RunsAsTheNamedUserWhenItCan) {
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // Only root can switch; any other process runs commands as itself.
  const uid_t expected_uid = geteuid() == 0 ? nobody->pw_uid : geteuid();
  // Both ids are copied out now, since getpwnam returns static storage that a later lookup may
  // overwrite.
  const gid_t expected_gid = geteuid() == 0 ? nobody->pw_gid : getegid();
  char id[] = "id";
  char flag_u[] = "-u";
  char flag_g[] = "-g";
  char* uid_argv[] = {id, flag_u, nullptr};
  char* gid_argv[] = {id, flag_g, nullptr};
  RecordingCommand uid_command;
  RecordingCommand gid_command;
  EXPECT_EQ(run(uid_command, nullptr, uid_argv, CCOMMAND_CAPTURE_OUTPUT, "nobody"), 0);
  EXPECT_EQ(run(gid_command, nullptr, gid_argv, CCOMMAND_CAPTURE_OUTPUT, "nobody"), 0);
  EXPECT_EQ(uid_command.out_text, std::to_string(expected_uid) + "\n");
  EXPECT_EQ(gid_command.out_text, std::to_string(expected_gid) + "\n");

  RecordingCommand unknown;
  // The argv is the one that just worked, so the unknown user is the only reason left to fail.
  // This must throw even in a process that cannot switch users.
  EXPECT_THROW(run(unknown, nullptr, uid_argv, CCOMMAND_CAPTURE_OUTPUT, "kelmo-no-such-user"),
               CException);
  EXPECT_EQ(unknown.calls, 0);
}

}  // namespace
