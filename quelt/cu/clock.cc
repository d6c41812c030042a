/*
 * Provides the time that the rest of the process reads and waits on, so that it can be sped up,
 * slowed down or driven by hand. Callers reach it through processClock, which prefers an installed
 * clock and otherwise uses a scaled one set up from the environment. A waitUntil may return before
 * its deadline, so callers check their condition and the time again in a loop, as sleepFor does.
 */
#include "quelt/cu/clock.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace quelt_cu {

namespace {

double scaleFromEnvironment() {
  const char* text = std::getenv("QUELT_TIME_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  double scale = std::strtod(text, &end);
  // The whole text must be a number above zero: "2x", "0" and "-1" all fall back to 1.0. The
  // negated comparison also catches NaN, which "scale <= 0.0" would let through.
  if (end == text || *end != '\0' || !(scale > 0.0)) return 1.0;
  return scale;
}

std::atomic<const Clock*> installed_clock{nullptr};

// Real time between two real-clock polls of a manual clock's waiters.
constexpr auto kManualPollStep = std::chrono::milliseconds(2);

}  // namespace

ScaledClock::ScaledClock(double scale)
    : scale_(scale > 0.0 ? scale : 1.0),
      steady_origin_(std::chrono::steady_clock::now()),
      wall_origin_(std::chrono::system_clock::now()) {}

TimePoint ScaledClock::now() const {
  // Elapsed time comes from the steady clock, so changing the system time later does not make this
  // clock jump. With scale 0.5, one real second counts as two.
  auto real_elapsed = std::chrono::steady_clock::now() - steady_origin_;
  auto scaled = std::chrono::duration<double, std::nano>(real_elapsed) / scale_;
  return wall_origin_ + std::chrono::duration_cast<Duration>(scaled);
}

void ScaledClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) const {
  auto remaining = deadline - now();
  if (remaining <= Duration::zero()) return;
  // The inverse of now(): at scale 0.5, ten seconds of clock time are waited for in five real
  // ones.
  auto real = std::chrono::duration<double, std::nano>(remaining) * scale_;
  cv.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(real));
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::now() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) const {
  if (now() >= deadline) return;
  // advance() and set() notify nobody, so a waiter wakes after a short real pause and its caller
  // looks at the time again.
  cv.wait_for(lock, kManualPollStep);
}

void ManualClock::advance(Duration by) {
  std::lock_guard<std::mutex> guard(mutex_);
  now_ += by;
}

void ManualClock::set(TimePoint to) {
  std::lock_guard<std::mutex> guard(mutex_);
  now_ = to;
}

const Clock& processClock() {
  // The environment is read once, when the default clock is first needed; later changes to the
  // variable have no effect.
  if (const Clock* clock = installed_clock.load()) return *clock;
  // Never destroyed: threads that a process leaves running at exit (those
  // of a plug-in whose host never stopped it) may still read the clock.
  static const ScaledClock& default_clock = *new ScaledClock(scaleFromEnvironment());
  return default_clock;
}

// Only the pointer is stored, so the clock must outlive every use of it. Null brings the default
// clock back.
void installClock(const Clock* clock) {
  installed_clock.store(clock);
}

void sleepFor(Duration duration) {
  std::mutex mutex;
  std::condition_variable never_notified;
  std::unique_lock<std::mutex> lock(mutex);
  // Fetched once, so a clock installed meanwhile does not affect a sleep already under way. The
  // mutex and condition variable exist only because waitUntil needs them.
  const Clock& clock = processClock();
  const TimePoint deadline = clock.now() + duration;
  while (clock.now() < deadline) clock.waitUntil(never_notified, lock, deadline);
}

std::chrono::nanoseconds realDurationOf(Duration clock_time) {
  double scale = 1.0;
  // Any other kind of clock, such as a manual one, is converted one to one.
  if (auto* scaled = dynamic_cast<const ScaledClock*>(&processClock())) scale = scaled->scale();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_time * scale);
}

}  // namespace quelt_cu
