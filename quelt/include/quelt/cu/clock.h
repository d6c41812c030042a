// The stand-in clock. Schedulers, the daemons' fixed waits and their reading
// of the time of day go through it, so that:
//  - QUELT_TIME_SCALE (for example 0.01) makes time run faster: a 2-minute
//    wait takes 1.2 real seconds, and the time of day advances to match;
//  - unit tests install a ManualClock and move time by hand.
// Time points are wall-clock time points (std::chrono::system_clock).
#ifndef QUELT_CU_CLOCK_H
#define QUELT_CU_CLOCK_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quelt_cu {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time of day on this clock.
  virtual TimePoint now() const = 0;
  // Waits on cv (lock held by the caller) until the clock reaches deadline,
  // cv is notified, or a spurious wake-up; callers re-check in a loop.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) const = 0;
};

// Real time, optionally scaled: elapsed time since the clock was made is
// divided by scale.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(double scale);
  TimePoint now() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override;
  double scale() const { return scale_; }

 private:
  double scale_;
  std::chrono::steady_clock::time_point steady_origin_;
  TimePoint wall_origin_;
};

// Time that moves only when a test moves it. Waiters poll in short real steps.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'000'000'000)));
  TimePoint now() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override;
  void advance(Duration by);
  void set(TimePoint to);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

// The process clock: the installed one, else a ScaledClock made from
// QUELT_TIME_SCALE (1 when unset or not a positive number).
const Clock& processClock();
// Installs a clock for the process (tests); nullptr returns to the default.
// The caller keeps the clock alive while it is installed.
void installClock(const Clock* clock);

// Sleeps for a duration of clock time.
void sleepFor(Duration duration);
// The real time a duration of the process clock's time takes (scaled by
// QUELT_TIME_SCALE), for waits that the system times (poll, receive).
std::chrono::nanoseconds realDurationOf(Duration clock_time);

}  // namespace quelt_cu

#endif
