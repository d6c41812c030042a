/*
 * Moves body into a new std::thread and turns the std::system_error of a refused start into a
 * trace record and false.
 */
#include "thread_start.h"

#include <system_error>

#include "noxel_trace.h"

namespace qznoxel {

bool startThread(std::thread& thread, std::function<void()> body, const char* what) {
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error& error) {
    trace().recordString(kTraceErrors, "cannot start a thread for %s: %s", what, error.what());
    return false;
  }
}

}  // namespace qznoxel
