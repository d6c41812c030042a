/*
 * Gathers a command's output in two growing buffers, one per stream, while the inherited
 * runUserCommandWait runs it. outputCapture is the override through which pieces reach the
 * buffers. After the run Execute copies them to the caller and releases them, on the failing path
 * too, so the next run starts empty.
 */
#include "common/CmdExec.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quelt/base/exceptions.h"

namespace {

// The platform runner's chunk size for reading the command's output.
constexpr int kOutputChunk = 2048;
constexpr size_t kFirstCapacity = 256;

// Hands a new copy of a buffer's text (up to its first NUL) to the caller's
// place; a missing buffer or a failed copy leaves the place as it was.
void keepCopy(const char* data, char** place) {
  if (!data || !place) return;
  if (char* copy = strdup(data)) *place = copy;
}

}  // namespace

CmdExec::CmdExec() : quelt_base::CCommand(kOutputChunk) {}

CmdExec::~CmdExec() {
  freeStdout();
  freeStderr();
}

void CmdExec::CaptureBuffer::append(const char* bytes, size_t count) {
  // With count at most a quarter and used at most half of SIZE_MAX, the sum below cannot wrap.
  if (count > SIZE_MAX / 4 || used > SIZE_MAX / 2) throw quelt_base::CNoMemory();
  const size_t needed = used + count + 1;
  if (needed > capacity) {
    size_t grown;
    // At capacity 256 with 200 used, a piece of 100 needs 301 and gets 512; a piece of 1000 needs
    // 1201, more than 512, and gets 256 + 2000 = 2256.
    if (capacity == 0)
      grown = count + 1 > kFirstCapacity ? 2 * count : kFirstCapacity;
    else if (capacity <= SIZE_MAX / 2 && 2 * capacity >= needed)
      grown = 2 * capacity;
    else
      grown = capacity + 2 * count;
    if (grown < needed) throw quelt_base::CNoMemory();
    char* fresh = static_cast<char*>(malloc(grown));
    if (!fresh) throw quelt_base::CNoMemory();
    if (used) memcpy(fresh, data, used);
    free(data);
    data = fresh;
    capacity = grown;
  }
  memcpy(data + used, bytes, count);
  used += count;
  data[used] = '\0';
}

void CmdExec::CaptureBuffer::release() {
  free(data);
  data = nullptr;
  capacity = 0;
  used = 0;
}

void CmdExec::outputCapture(const char* out, int out_count, const char* err, int err_count) {
  if (out_count > 0) stdout_.append(out, static_cast<size_t>(out_count));
  if (err_count > 0) stderr_.append(err, static_cast<size_t>(err_count));
}

void CmdExec::freeStdout() {
  stdout_.release();
}

void CmdExec::freeStderr() {
  stderr_.release();
}

int CmdExec::Execute(const char* command, char* const* argv, unsigned flags, char** std_out,
                     char** std_err) {
  int exit_status = 0;
  try {
    // exit_status goes in by address, so a status stored before an exception survives into the
    // handler.
    runUserCommandWait(command, argv, "root", &exit_status, flags);
  } catch (...) {
    freeStdout();
    freeStderr();
    return exit_status != 0 ? exit_status : kNotRunStatus;
  }
  keepCopy(stdout_.data, std_out);
  keepCopy(stderr_.data, std_err);
  freeStdout();
  freeStderr();
  return exit_status;
}
