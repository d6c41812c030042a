/*
 * Runs callbacks at set times on a single thread owned by the schedule. Adding an operation stores
 * it under a fresh handle and wakes the thread, which picks the earliest one due, runs it with the
 * mutex released and puts it back under the same handle if it repeats. Because one thread runs
 * them in turn, a slow callback delays the others.
 */
#include "quelt/rmf/RMSchedule.h"

#include <chrono>

namespace quelt_rmf2v {

namespace {

quelt_cu::TimePoint fromTimespec(const struct timespec& when) {
  return quelt_cu::TimePoint(std::chrono::duration_cast<quelt_cu::Duration>(
      std::chrono::seconds(when.tv_sec) + std::chrono::nanoseconds(when.tv_nsec)));
}

}  // namespace

// The thread may enter loop() at once, so the members that loop() uses must be declared before
// thread_.
RMSchedule::RMSchedule() : thread_([this] { loop(); }) {}

// Waits for a callback in progress to finish. A callback must not destroy its own schedule, as the
// thread would then join itself.
RMSchedule::~RMSchedule() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    pending_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

RMOperationHandle RMSchedule::addOperation(const char* name, RMScheduleFunc function,
                                           void* argument, const struct timespec& when) {
  std::lock_guard<std::mutex> guard(mutex_);
  RMOperationHandle handle = next_handle_++;
  pending_[handle] = Operation{name ? name : "", function, argument, fromTimespec(when), 0};
  wake_.notify_all();
  return handle;
}

RMOperationHandle RMSchedule::addOperation(const char* name, RMScheduleFunc function,
                                           void* argument, uint32_t interval_ms) {
  // An interval of 0 marks a one-time operation in loop(), so a repeating one gets at least 1 ms.
  if (interval_ms == 0) interval_ms = 1;
  std::lock_guard<std::mutex> guard(mutex_);
  RMOperationHandle handle = next_handle_++;
  auto due = quelt_cu::processClock().now() + std::chrono::milliseconds(interval_ms);
  pending_[handle] = Operation{name ? name : "", function, argument, due, interval_ms};
  wake_.notify_all();
  return handle;
}

// Returns 0 when the operation was pending or is running now, 1 when the handle is unknown. After
// a 0 the callback may still be using its argument.
int RMSchedule::removeOperation(RMOperationHandle handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pending_.erase(handle) > 0) {
    wake_.notify_all();
    return 0;
  }
  // running_ is 0 between runs, so handle 0 must not match it.
  if (handle != 0 && running_ == handle) {
    // The run goes on (waiting here could deadlock with a lock that the
    // operation takes), but a repeating operation is not added again.
    running_removed_ = true;
    return 0;
  }
  return 1;
}

size_t RMSchedule::pendingCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pending_.size();
}

void RMSchedule::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Read each time: a test may install a manual clock at any point.
    const quelt_cu::Clock& clock = quelt_cu::processClock();
    if (pending_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto next = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    if (clock.now() < next->second.due) {
      // Any wake-up leads back to the top, since an earlier operation, a removal or a stop may
      // have changed what comes next.
      clock.waitUntil(wake_, lock, next->second.due);
      continue;
    }
    RMOperationHandle handle = next->first;
    // Copied and erased before unlocking, so the callback can itself add or remove operations.
    Operation operation = next->second;
    pending_.erase(next);
    running_ = handle;
    running_removed_ = false;
    lock.unlock();
    operation.function(operation.argument);
    lock.lock();
    // The next due time counts from the end of the run: a 100 ms interval with a 30 ms callback
    // starts about every 130 ms.
    if (operation.interval_ms != 0 && !running_removed_ && !stopping_) {
      operation.due =
          quelt_cu::processClock().now() + std::chrono::milliseconds(operation.interval_ms);
      pending_[handle] = operation;
    }
    running_ = 0;
  }
}

}  // namespace quelt_rmf2v
