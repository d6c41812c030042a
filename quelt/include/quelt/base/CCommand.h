// Runs one outside command and waits for it. The command is started from an
// argument vector with execv, never through a shell; a command line given
// without a vector is split into words at blanks and tabs (no quoting, no
// expansion). Relative program names are searched in PATH; absolute ones are
// opened under the state root. Output is handed to outputCapture in chunks
// as it is read.
#ifndef QUELT_BASE_CCOMMAND_H
#define QUELT_BASE_CCOMMAND_H

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quelt_base {

// Flags of runUserCommandWait.
constexpr unsigned CCOMMAND_CAPTURE_OUTPUT = 0x1;  // capture stdout and stderr
constexpr unsigned CCOMMAND_MERGE_NOTHING = 0x2;   // reserved, accepted and ignored

class CCommand {
 public:
  // output_chunk: the size of the read buffer for the command's output.
  explicit CCommand(int output_chunk);
  virtual ~CCommand();
  CCommand(const CCommand&) = delete;
  CCommand& operator=(const CCommand&) = delete;

  // Runs the command as the named user and waits. *exit_status receives the
  // exit status (128 + signal number for a command ended by a signal).
  // Throws CException when the command cannot be started (program missing,
  // user unknown, fork failure); exceptions from outputCapture pass through
  // after the child has been reaped.
  virtual void runUserCommandWait(const char* command_line, char* const* argv, const char* user,
                                  int* exit_status, unsigned flags);

  virtual void run() {}
  virtual void handleException() {}
  virtual void handleSyncSignals() {}
  // Called with each chunk read; either count may be 0.
  virtual void outputCapture(const char* out, int out_count, const char* err, int err_count);
  virtual void commandComplete() {}
  virtual void commandError() {}

  // Splits a command line into words at blanks and tabs.
  static std::vector<std::string> splitWords(const std::string& command_line);

  // What the next runs write to the command's standard input (then closed);
  // empty: the command reads /dev/null. The text is wiped when replaced and
  // when the runner goes, because callers pass secrets this way rather than
  // on a command line.
  void setStandardInput(std::string_view input);
  // Longest real time a run may take; past it the command and everything it
  // started are killed (the status is then 128 + SIGKILL and timedOut() is
  // true). Zero: no limit.
  void setTimeLimit(std::chrono::milliseconds limit) { time_limit_ = limit; }
  bool timedOut() const { return timed_out_; }

 private:
  int output_chunk_;
  std::string standard_input_;
  std::chrono::milliseconds time_limit_{0};
  bool timed_out_ = false;
};

}  // namespace quelt_base

#endif
