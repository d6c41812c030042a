// The one way the daemon starts a thread. A system that refuses one (a task
// limit, no memory for its stack) is traced and answered with false, so the
// caller refuses what the thread was for (one connection) instead of the
// exception ending the daemon.
#ifndef QUELT_NOXEL_THREAD_START_H
#define QUELT_NOXEL_THREAD_START_H

#include <functional>
#include <thread>

namespace qznoxel {

// Starts body in thread (which must not be running); what names the thread
// in the trace line of a failure.
bool startThread(std::thread& thread, std::function<void()> body, const char* what);

}  // namespace qznoxel

#endif
