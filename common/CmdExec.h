// Runs one outside command as the user "root", waits for it and hands back
// its exit status and copies of everything it wrote to standard output and
// standard error.
//
// A runner serves one Execute at a time; Execute leaves both capture buffers
// released, so one runner can be reused for many runs.
#ifndef KELMO_COMMON_CMDEXEC_H
#define KELMO_COMMON_CMDEXEC_H

#include <stddef.h>

#include "quelt/base/CCommand.h"

class CmdExec : public quelt_base::CCommand {
 public:
  // Execute's result when the command could not be run at all (the program
  // is missing, cannot be executed, the user is unknown, ...): the shell's
  // "command not found" status, so that callers never mistake a command that
  // never ran for one that succeeded.
  static constexpr int kNotRunStatus = 127;

  CmdExec();
  ~CmdExec() override;

  // Runs the command (command text split into words, or the argument vector
  // when given) as "root" with the runner's flags and returns its exit
  // status (128 + signal for a command ended by a signal). When the command
  // wrote anything to a stream, that stream's place receives a new
  // NUL-terminated copy (up to its first NUL byte) that the caller frees with
  // free(); otherwise the place is left untouched, so callers set both places
  // to nullptr first. When the command cannot be run, or its output cannot be
  // kept, the output is dropped, the places stay untouched and the result is
  // the status the runner left, or kNotRunStatus when it left none.
  int Execute(const char* command, char* const* argv, unsigned flags, char** std_out,
              char** std_err);

  // Appends each non-empty chunk to its stream's buffer. Throws
  // quelt_base::CNoMemory when a buffer cannot grow.
  void outputCapture(const char* out, int out_count, const char* err, int err_count) override;

  // Release one stream's buffer; nothing when it is already released.
  void freeStdout();
  void freeStderr();

 protected:
  // Current buffer capacities in bytes (0 when released).
  size_t stdoutCapacity() const { return stdout_.capacity; }
  size_t stderrCapacity() const { return stderr_.capacity; }

 private:
  // One stream's capture: the used bytes followed by a NUL whenever data is
  // present. Growth: an empty buffer starts at 256 bytes (twice the piece when
  // the piece and its NUL exceed 256); a full one doubles when that is enough,
  // otherwise grows by twice the piece.
  struct CaptureBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    size_t used = 0;

    void append(const char* bytes, size_t count);
    void release();
  };

  CaptureBuffer stdout_;
  CaptureBuffer stderr_;
};

#endif
