/*
 * Runs the control side of a daemon: it sets up tracing, blocks the control signals and then turns
 * signals and queued requests into calls of the stop, refresh and trace methods. Construct the
 * object before starting other threads, because they inherit its signal mask, and then let
 * handleSRC loop until a stop. Requests from other threads pass through a queue under mutex_,
 * while the exit flag and the init thread are guarded by exit_mutex_.
 */
#include "quelt/rmf/RMDaemon.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "quelt/cu/clock.h"
#include "quelt/cu/record_file.h"
#include "quelt/cu/root.h"
#include "quelt/tr/trace.h"

namespace quelt_rmf2v {

namespace {

// The object that instance() answers with; the last one constructed wins.
std::atomic<RMDaemon*> process_daemon{nullptr};

// The constructor blocks this set and handleSRC waits on it. Both must use the same signals: one
// that is waited for but not blocked could take its default action instead.
sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// How often the loop looks at queued requests while no signal comes.
constexpr long kPollNanoseconds = 50'000'000;

}  // namespace

RMDaemon::RMDaemon(const char* rm_name, int size_a, int size_b, const char* trace_spec,
                   const char* detail_trace_spec, int option)
    : rm_name_(rm_name ? rm_name : ""),
      trace_spec_(trace_spec ? trace_spec : ""),
      detail_trace_spec_(detail_trace_spec ? detail_trace_spec : ""),
      trace_limit_(size_a > 0 ? static_cast<size_t>(size_a) : 0),
      detail_trace_limit_(size_b > 0 ? static_cast<size_t>(size_b) : 0) {
  (void)option;
  // The name becomes the trace file's name: never a path.
  if (!quelt_cu::isPlainName(rm_name_))
    throw std::invalid_argument("the resource manager name \"" + quelt_cu::boundedText(rm_name_) +
                                "\" is not a plain name");
  // The result is dropped; the call is made only for its check.
  quelt_base::parseTraceSpec(detail_trace_spec_);  // refuse a bad one now, not at trace-on
  quelt_base::CTraceManager::setTraceSpec(trace_spec_);
  quelt_base::CTraceManager::setTraceFileLimit(trace_limit_);
  // Past a file-size limit a write fails with EFBIG instead of killing the
  // process; the trace and the product log then report the failed record.
  signal(SIGXFSZ, SIG_IGN);
  quelt_base::CTraceManager::setTraceFile(
      quelt_cu::rootPath("/var/qz/log/trace/" + rm_name_ + ".trace"));
  sigset_t set = controlSignals();
  // Blocked signals stay pending until sigtimedwait collects them. Threads created from here on
  // inherit the mask, so none of them takes a signal meant for the loop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  process_daemon.store(this);
}

// The init thread is told to exit and joined while the members it uses still exist.
RMDaemon::~RMDaemon() {
  setExiting();
  joinInitThread();
  RMDaemon* self = this;
  // Clears the pointer only if it still names this object, so a daemon constructed later stays
  // registered.
  process_daemon.compare_exchange_strong(self, nullptr);
  quelt_base::CTraceManager::flush();
}

RMDaemon* RMDaemon::instance() {
  return process_daemon.load();
}

// A second call while a thread is held does nothing, and its argument is dropped.
void RMDaemon::startInitThread(void* argument) {
  std::lock_guard<std::mutex> guard(exit_mutex_);
  if (init_thread_.joinable()) return;
  init_thread_ = std::thread([this, argument] { mainInitThread(argument); });
}

void RMDaemon::joinInitThread() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(exit_mutex_);
    // A thread that joined itself would deadlock, so a call from the init thread returns at once.
    if (!init_thread_.joinable() || init_thread_.get_id() == std::this_thread::get_id()) return;
    // The thread is moved out under the lock and joined without it, because the init thread may
    // need exit_mutex_ in setExiting or waitUntilExiting before it can end.
    ending = std::move(init_thread_);
  }
  ending.join();
}

void RMDaemon::setExiting() {
  {
    // Setting the flag under the mutex keeps it from falling between a waiter's check and its
    // sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> guard(exit_mutex_);
    exiting_.store(true);
  }
  exit_wake_.notify_all();
}

// Sleeps until the daemon is exiting or limit has passed; true means exiting. The loop absorbs
// spurious wake-ups, and the fixed deadline keeps them from stretching the wait.
bool RMDaemon::waitUntilExiting(std::chrono::microseconds limit) {
  const quelt_cu::Clock& clock = quelt_cu::processClock();
  const quelt_cu::TimePoint deadline =
      clock.now() + std::chrono::duration_cast<quelt_cu::Duration>(limit);
  std::unique_lock<std::mutex> lock(exit_mutex_);
  while (!exiting_.load() && clock.now() < deadline) clock.waitUntil(exit_wake_, lock, deadline);
  return exiting_.load();
}

void RMDaemon::request(RMControlRequest what) {
  // Trace levels are atomics of the trace manager: switching them from the
  // caller's thread is safe, and the caller answers only once they hold.
  if (what == RMControlRequest::kTraceOn) return traceOn();
  if (what == RMControlRequest::kTraceOff) return traceOff();
  {
    // Stop, refresh and fatal requests are queued and run later on the thread inside handleSRC, in
    // the order they came.
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(what);
  }
  requested_.notify_all();
}

void RMDaemon::traceOn() {
  quelt_base::CTraceManager::setTraceSpec(detail_trace_spec_);
  quelt_base::CTraceManager::setTraceFileLimit(detail_trace_limit_);
}

void RMDaemon::traceOff() {
  quelt_base::CTraceManager::setTraceSpec(trace_spec_);
  quelt_base::CTraceManager::setTraceFileLimit(trace_limit_);
}

// Returns 0 after a normal or forced stop and 1 after a fatal request. Queued requests go before
// signals, which stay pending meanwhile. A request queued just after the check waits for at most
// about one poll interval, 50 ms.
int RMDaemon::handleSRC(int option) {
  (void)option;
  const sigset_t set = controlSignals();
  for (;;) {
    RMControlRequest what;
    bool have_request = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!requests_.empty()) {
        what = requests_.front();
        requests_.pop_front();
        have_request = true;
      }
    }
    if (!have_request) {
      struct timespec wait = {0, kPollNanoseconds};
      int signal_number = sigtimedwait(&set, nullptr, &wait);
      if (signal_number < 0) continue;  // timeout or EINTR
      switch (signal_number) {
        case SIGTERM:
        case SIGINT:
          what = RMControlRequest::kStop;
          break;
        case SIGHUP:
          what = RMControlRequest::kRefresh;
          break;
        case SIGUSR1:
          what = RMControlRequest::kTraceOn;
          break;
        // Only SIGUSR2 is left of the five signals in the set.
        default:
          what = RMControlRequest::kTraceOff;
          break;
      }
    }
    switch (what) {
      case RMControlRequest::kStop:
        // The stop method runs before the exit flag is set, so it can finish its work before
        // waitUntilExiting releases its waiters.
        stopNormal();
        setExiting();
        return 0;
      case RMControlRequest::kStopForce:
        stopForce();
        setExiting();
        return 0;
      case RMControlRequest::kFatal:
        stopForce();
        setExiting();
        return 1;
      case RMControlRequest::kRefresh:
        refresh();
        break;
      case RMControlRequest::kTraceOn:
        traceOn();
        break;
      case RMControlRequest::kTraceOff:
        traceOff();
        break;
    }
  }
}

}  // namespace quelt_rmf2v
