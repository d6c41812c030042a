// Scheduler of named operations on a thread of its own, on the stand-in
// clock. An operation runs once at an absolute time, or repeatedly every
// interval (milliseconds). removeOperation is safe for a handle that has
// already run, is running (that run finishes; a repeating operation is not
// run again) or was never known.
#ifndef QUELT_RMF_RMSCHEDULE_H
#define QUELT_RMF_RMSCHEDULE_H

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "quelt/cu/clock.h"

namespace quelt_rmf2v {

using RMScheduleFunc = void (*)(void* argument);
using RMOperationHandle = uint64_t;  // 0 is never a valid handle

class RMSchedule {
 public:
  RMSchedule();
  // Ends the thread; pending operations do not run.
  ~RMSchedule();
  RMSchedule(const RMSchedule&) = delete;
  RMSchedule& operator=(const RMSchedule&) = delete;

  // Once at an absolute time of day (seconds and nanoseconds of the clock).
  RMOperationHandle addOperation(const char* name, RMScheduleFunc function, void* argument,
                                 const struct timespec& when);
  // Repeatedly, first one interval from now, then one interval after each
  // run has ended.
  RMOperationHandle addOperation(const char* name, RMScheduleFunc function, void* argument,
                                 uint32_t interval_ms);
  // Returns 0 when a pending operation was removed, 1 when the handle was
  // not pending (already ran, removed before, or unknown).
  int removeOperation(RMOperationHandle handle);
  // Number of operations waiting to run.
  size_t pendingCount();

 private:
  struct Operation {
    std::string name;
    RMScheduleFunc function;
    void* argument;
    quelt_cu::TimePoint due;
    uint32_t interval_ms;  // 0 for a one-shot operation
  };
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<RMOperationHandle, Operation> pending_;
  RMOperationHandle next_handle_ = 1;
  RMOperationHandle running_ = 0;
  bool running_removed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelt_rmf2v

#endif
