/*
 * Runs operations on an RMSchedule against a hand-moved clock, so hours of schedule time pass at
 * once. The fixture installs that clock before a test body builds its schedule and takes it out
 * again afterwards. A test adds an operation, advances the clock, then either polls in real time
 * until the scheduler thread has run it or sleeps briefly to show that nothing ran. The counters
 * and flags are atomic because the scheduler thread writes them while the test thread reads them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quelt/cu/clock.h"
#include "quelt/rmf/RMSchedule.h"

namespace {

using namespace std::chrono_literals;
using quelt_rmf2v::RMSchedule;

struct Counter {
  std::atomic<int> runs{0};
  static void bump(void* self) { static_cast<Counter*>(self)->runs++; }
};

// Splits the due time into whole seconds and the rest, since tv_nsec must stay below one second: a
// clock at 1.5 s plus 20 s gives {21, 500000000}.
timespec at(const quelt_cu::Clock& clock, std::chrono::seconds from_now) {
  auto when = (clock.now() + from_now).time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when);
  return timespec{
      static_cast<time_t>(seconds.count()),
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(when - seconds).count())};
}

// Waits in real time for a condition the scheduler thread brings about.
template <typename Predicate>
bool eventually(Predicate predicate) {
  // Gives up after 2000 sleeps of at least 1 ms each, so a failing condition costs two seconds or
  // more while a true one returns at once.
  for (int i = 0; i < 2000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return predicate();
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { quelt_cu::installClock(&clock_); }
  void TearDown() override { quelt_cu::installClock(nullptr); }
  quelt_cu::ManualClock clock_;
};

TEST_F(ScheduleTest, OneShotRunsOnlyWhenItsTimeComes) {
  RMSchedule schedule;
  Counter counter;
  schedule.addOperation("TableSync", &Counter::bump, &counter, at(clock_, 20s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter.runs, 0);
  // 19 of the 20 seconds: still one short. The next advance lands exactly on the due time, which
  // must already count as due.
  clock_.advance(19s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter.runs, 0);
  clock_.advance(1s);
  EXPECT_TRUE(eventually([&] { return counter.runs == 1; }));
  clock_.advance(1h);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter.runs, 1);
  EXPECT_EQ(schedule.pendingCount(), 0u);
}

TEST_F(ScheduleTest, RepeatingRunsEveryIntervalUntilRemoved) {
  RMSchedule schedule;
  Counter counter;
  // An unsigned number is an interval in milliseconds, not a point in time like the timespec
  // above: 60000 is the 60 s the loop advances.
  auto handle = schedule.addOperation("pushKeyOnCECTry", &Counter::bump, &counter, 60000u);
  for (int expected = 1; expected <= 3; ++expected) {
    clock_.advance(60s);
    EXPECT_TRUE(eventually([&] { return counter.runs == expected; })) << expected;
  }
  EXPECT_EQ(schedule.removeOperation(handle), 0);
  clock_.advance(10min);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter.runs, 3);
}

TEST_F(ScheduleTest, RemovingRanUnknownOrRemovedHandlesIsHarmless) {
  RMSchedule schedule;
  Counter counter;
  auto ran = schedule.addOperation("once", &Counter::bump, &counter, at(clock_, 1s));
  clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return counter.runs == 1; }));
  // Removal answers 0 when it took an operation out and 1 when there was nothing to take, as for a
  // one-shot that has already run.
  EXPECT_EQ(schedule.removeOperation(ran), 1);
  EXPECT_EQ(schedule.removeOperation(0), 1);
  EXPECT_EQ(schedule.removeOperation(9999), 1);

  auto pending = schedule.addOperation("later", &Counter::bump, &counter, at(clock_, 5s));
  EXPECT_EQ(schedule.removeOperation(pending), 0);
  EXPECT_EQ(schedule.removeOperation(pending), 1);
  clock_.advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter.runs, 1);
}

// An operation may remove its own handle and add a new one (the
// reschedule-after-each-run pattern), and removal from another thread waits
// for a running operation to end.
struct SelfRescheduling {
  RMSchedule* schedule;
  quelt_cu::ManualClock* clock;
  std::atomic<int> runs{0};
  std::atomic<quelt_rmf2v::RMOperationHandle> handle{0};
  static void run(void* arg) {
    auto* self = static_cast<SelfRescheduling*>(arg);
    self->runs++;
    // Both calls enter the schedule from inside a running operation, so they would deadlock if it
    // held a plain mutex during the run.
    self->schedule->removeOperation(self->handle);
    self->handle = self->schedule->addOperation("NodeStatusUpdate", &SelfRescheduling::run, self,
                                                at(*self->clock, 30s));
  }
};

TEST_F(ScheduleTest, OperationCanRescheduleItself) {
  RMSchedule schedule;
  SelfRescheduling work{&schedule, &clock_};
  work.handle =
      schedule.addOperation("NodeStatusUpdate", &SelfRescheduling::run, &work, at(clock_, 30s));
  for (int expected = 1; expected <= 3; ++expected) {
    clock_.advance(30s);
    EXPECT_TRUE(eventually([&] { return work.runs == expected; }));
  }
  EXPECT_EQ(schedule.pendingCount(), 1u);
}

struct Slow {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  static void run(void* arg) {
    auto* self = static_cast<Slow*>(arg);
    self->started = true;
    std::this_thread::sleep_for(100ms);
    self->finished = true;
  }
};

TEST_F(ScheduleTest, RemovingARunningRepeatingOperationEndsIt) {
  RMSchedule schedule;
  Slow slow;
  auto handle = schedule.addOperation("slow", &Slow::run, &slow, 1000u);
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return slow.started.load(); }));
  EXPECT_EQ(schedule.removeOperation(handle), 0);  // does not wait for the run
  // Still false only because removal returned within the 100 ms the operation sleeps.
  EXPECT_FALSE(slow.finished);
  // The operation writes to slow, which lives on this stack, so the run has to end before the test
  // does.
  ASSERT_TRUE(eventually([&] { return slow.finished.load(); }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(schedule.pendingCount(), 0u);  // not added again after the run
}

TEST(ScaledClockTest, TimeRunsFasterByTheScale) {
  quelt_cu::ScaledClock clock(0.01);
  auto start = clock.now();
  std::this_thread::sleep_for(50ms);
  auto elapsed = clock.now() - start;
  // 50 ms of real time divided by 0.01 is 5 s. The upper bound allows the sleep to overrun to
  // about 600 ms.
  EXPECT_GE(elapsed, 5s);
  EXPECT_LT(elapsed, 60s);
}

}  // namespace
