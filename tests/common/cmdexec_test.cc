/*
 * Checks how CmdExec runs a command: the status it returns, the output it captures and how its
 * buffers grow and are released. Most tests write a shell script into a temporary root, run it by
 * its path inside that root and compare the Outcome. Execute hands strings back through two
 * pointers of the caller, who must free them, and leaves a pointer alone when its stream stayed
 * silent. The last test skips processes and feeds outputCapture directly.
 */
#include "common/CmdExec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include "quelt/base/exceptions.h"
#include "support/temp_root.h"

namespace {

// A runner that shows its buffer capacities.
class ObservedCmdExec : public CmdExec {
 public:
  using CmdExec::stderrCapacity;
  using CmdExec::stdoutCapacity;
};

// The result of one Execute with both places starting as nullptr.
struct Outcome {
  int status;
  std::optional<std::string> out;  // nullopt: the place stayed nullptr
  std::optional<std::string> err;
};

// Copies each string before freeing it. The copy reads a C string, so it ends at the first NUL:
// "ab\0cd" gives "ab", and output that begins with NUL gives an empty string rather than nullopt.
Outcome execute(CmdExec& runner, const char* command, char* const* argv = nullptr) {
  char* out = nullptr;
  char* err = nullptr;
  Outcome outcome{runner.Execute(command, argv, 1, &out, &err), std::nullopt, std::nullopt};
  if (out) outcome.out = out;
  if (err) outcome.err = err;
  free(out);
  free(err);
  return outcome;
}

class CmdExecTest : public ::testing::Test {
 protected:
  void TearDown() override {
    int status;
    // -1 means that there are no children at all; 0 would mean one still running, and a positive
    // result one that ended without being waited for.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
  }

  void script(const std::string& path, const std::string& body) {
    root_.write(path, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(root_.at(path).c_str(), 0755), 0);
  }

  kelmo_test::TempRoot root_;
};

TEST_F(CmdExecTest, ReturnsStatusAndCopiesOfWhatWasWritten) {
  struct Case {
    const char* body;
    int status;
    std::optional<std::string> out;
    std::optional<std::string> err;
  };
  // A command ended by a signal reports 128 plus its number, so KILL gives 137, and what it wrote
  // before that is kept.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, std::nullopt},
      {"exit 4", 4, std::nullopt, std::nullopt},
      {"printf out; printf err >&2; exit 2", 2, "out", "err"},
      {"printf 'err only' >&2", 0, std::nullopt, "err only"},
      {"printf 'ab\\000cd'", 0, "ab", std::nullopt},
      {"printf '\\000tail'", 0, "", std::nullopt},
      {"printf partial; kill -KILL $$", 128 + 9, "partial", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script("/opt/kelmo/bin/fake", c.body);
    CmdExec runner;
    Outcome outcome = execute(runner, "/opt/kelmo/bin/fake");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST_F(CmdExecTest, CollectsOutputWrittenInManySmallPieces) {
  script("/opt/t/lines", "i=0; while [ $i -lt 600 ]; do echo \"line $i\"; i=$((i+1)); done");
  // 10 lines of 7 bytes, 90 of 8 and 500 of 9 make 5290 bytes, so the buffer must grow several
  // times without losing a piece.
  std::string expected;
  for (int i = 0; i < 600; ++i) expected += "line " + std::to_string(i) + "\n";
  CmdExec runner;
  Outcome outcome = execute(runner, "/opt/t/lines");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, expected);
}

TEST_F(CmdExecTest, LargeStdoutAndStderrTogether) {
  // Each part is far more than a pipe normally holds. A runner that read stdout to its end before
  // turning to stderr would hang here, with the script stuck writing its first 300000 bytes.
  script("/opt/t/flood",
         "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
         "head -c 500000 /dev/zero | tr '\\0' o\n"
         "head -c 300000 /dev/zero | tr '\\0' e >&2");
  CmdExec runner;
  Outcome outcome = execute(runner, "/opt/t/flood");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, std::string(500000, 'o'));
  EXPECT_EQ(outcome.err, std::string(600000, 'e'));
}

TEST_F(CmdExecTest, CommandThatCannotRunReportsNotRunAndKeepsPlaces) {
  root_.write("/opt/t/plain", "echo not executable\n");
  const char* commands[] = {
      "/opt/kelmo/bin/missing",  // nothing under the root
      "/bin/echo hello",         // the machine has it, the root does not
      "/opt/t/plain",            // not executable
      "kelmo-no-such-command",   // not in PATH
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    // Its address is only a recognisable non-null value for both places. Execute is called
    // directly because the execute helper would pass such a pointer to free.
    int mark = 0;
    char* out = reinterpret_cast<char*>(&mark);
    char* err = reinterpret_cast<char*>(&mark);
    CmdExec runner;
    EXPECT_EQ(runner.Execute(command, nullptr, 1, &out, &err), CmdExec::kNotRunStatus);
    EXPECT_EQ(out, reinterpret_cast<char*>(&mark));
    EXPECT_EQ(err, reinterpret_cast<char*>(&mark));
  }
}

TEST_F(CmdExecTest, OutOfMemoryWhileCapturingDropsTheOutput) {
  class FailingCapture : public CmdExec {
   public:
    void outputCapture(const char* out, int out_count, const char* err, int err_count) override {
      // The real capture runs first, so the buffers already hold data when the exception is
      // thrown.
      CmdExec::outputCapture(out, out_count, err, err_count);
      throw quelt_base::CNoMemory();
    }
  };
  // The sleep keeps the child alive at the moment of failure, so TearDown also shows that the
  // runner does not leave it behind.
  script("/opt/t/talk", "echo something; sleep 30");
  FailingCapture runner;
  Outcome outcome = execute(runner, "/opt/t/talk");
  EXPECT_EQ(outcome.status, CmdExec::kNotRunStatus);
  EXPECT_EQ(outcome.out, std::nullopt);
  EXPECT_EQ(outcome.err, std::nullopt);
}

TEST_F(CmdExecTest, RunnerIsReusableAndReleasesItsBuffers) {
  script("/opt/t/first", "echo first; echo warn >&2");
  script("/opt/t/second", "echo second");
  ObservedCmdExec runner;
  Outcome first = execute(runner, "/opt/t/first");
  EXPECT_EQ(runner.stdoutCapacity(), 0u);
  EXPECT_EQ(runner.stderrCapacity(), 0u);
  Outcome second = execute(runner, "/opt/t/second");
  EXPECT_EQ(first.out, "first\n");
  EXPECT_EQ(first.err, "warn\n");
  EXPECT_EQ(second.out, "second\n");
  EXPECT_EQ(second.err, std::nullopt);

  char program[] = "/opt/t/first";
  char* argv[] = {program, nullptr};
  // With a null command the program is taken from argv[0].
  EXPECT_EQ(execute(runner, nullptr, argv).out, "first\n");
}

TEST(CmdExecCaptureTest, BufferGrowsByTheRule) {
  struct Case {
    const char* name;
    std::vector<int> pieces;
    std::vector<size_t> capacities;  // after each piece
  };
  // A stream needs room for its bytes and a NUL, starting at 256. When that is too small the
  // capacity doubles, and if doubling is not enough it grows by twice the piece: after 200 bytes,
  // 400 more need 601, 512 is too small, so it becomes 256 + 800 = 1056. A first piece of 300
  // gives 0 + 600.
  const Case cases[] = {
      {"one 300-byte piece", {300}, {600}},
      {"piece and NUL fit 256", {255}, {256}},
      {"piece and NUL exceed 256", {256}, {512}},
      {"small pieces double",
       {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
       {256, 256, 512, 512, 512, 1024, 1024, 1024, 1024, 1024, 2048}},
      {"doubling too small", {200, 400}, {256, 1056}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObservedCmdExec runner;
    std::vector<size_t> capacities;
    for (int size : c.pieces) {
      std::string piece(size, static_cast<char>('a' + capacities.size() % 26));
      runner.outputCapture(piece.data(), size, nullptr, 0);
      capacities.push_back(runner.stdoutCapacity());
    }
    EXPECT_EQ(capacities, c.capacities);
    EXPECT_EQ(runner.stderrCapacity(), 0u);
    runner.freeStdout();
    EXPECT_EQ(runner.stdoutCapacity(), 0u);
    runner.freeStdout();  // already released: nothing happens
  }

  ObservedCmdExec runner;
  std::string piece(300, 'x');
  runner.outputCapture(nullptr, 0, piece.data(), 300);
  // The two buffers grow apart from each other, and a count of 0 leaves a buffer as it was even
  // with a valid pointer.
  runner.outputCapture(piece.data(), 10, piece.data(), 0);
  EXPECT_EQ(runner.stderrCapacity(), 600u);
  EXPECT_EQ(runner.stdoutCapacity(), 256u);
}

}  // namespace
