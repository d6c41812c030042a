// The daemon object: the resource manager's process under the subsystem
// controller. It blocks the control signals in the constructing thread (so
// every thread made afterwards leaves them to handleSRC), applies the trace
// specification and names the trace file after the resource manager.
//
// handleSRC serves until told to stop:
//   SIGTERM, SIGINT or a stop request  -> stopNormal, loop ends
//   SIGHUP or a refresh request        -> refresh
//   SIGUSR1 or a trace-on request      -> traceOn (the detail specification)
//   SIGUSR2 or a trace-off request     -> traceOff (back to the normal one)
// A trace-on or trace-off request is applied by request() itself, before it
// returns, so that the answer to it is sent once the new levels hold.
//   a fatal request                    -> stopForce, loop ends with status 1
//
// A resource manager that needs work done beside the loop at start-up hands
// it to startInitThread: mainInitThread then runs on a thread of its own.
// Once the loop ends the daemon counts as exiting; the destructor joins the
// initialisation thread, which should look at isExiting (or sleep through
// waitUntilExiting) between its steps.
#ifndef QUELT_RMF_RMDAEMON_H
#define QUELT_RMF_RMDAEMON_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace quelt_rmf2v {

// kFatal: stop because the resource manager cannot go on; handleSRC then
// returns a non-zero exit status.
enum class RMControlRequest { kStop, kStopForce, kFatal, kRefresh, kTraceOn, kTraceOff };

class RMDaemon {
 public:
  // (name, two trace file sizes, normal trace specification, detail trace
  // specification, option). The trace file rotates at the first size while
  // the normal specification is active and at the second while the detail
  // one is (0 or less: no limit). Throws std::invalid_argument for a name
  // that is not a plain name (it names the trace file) or a malformed trace
  // specification.
  RMDaemon(const char* rm_name, int size_a, int size_b, const char* trace_spec,
           const char* detail_trace_spec, int option);
  virtual ~RMDaemon();
  RMDaemon(const RMDaemon&) = delete;
  RMDaemon& operator=(const RMDaemon&) = delete;

  // Virtual operations, in slot order.
  // The subsystem-controller loop; returns the exit status at stop.
  virtual int handleSRC(int option);
  virtual void stopNormal() {}
  virtual void stopForce() {}
  virtual void stopCancel() {}
  virtual void traceOn();
  virtual void traceOff();
  virtual void refresh() {}
  virtual int getStatus() { return 0; }
  virtual void otherRequest() {}
  virtual void traceDetail() {}
  virtual void debugControl() {}
  // Runs on the initialisation thread with the argument of startInitThread.
  virtual void mainInitThread(void* argument) { (void)argument; }

  const std::string& getRmName() const { return rm_name_; }
  // Starts the initialisation thread (once; a second call does nothing).
  void startInitThread(void* argument);
  // Waits for the initialisation thread to end (nothing when none runs).
  // Not from the initialisation thread itself.
  void joinInitThread();
  // True once the subsystem-controller loop has ended or setExiting was
  // called.
  bool isExiting() const { return exiting_.load(); }
  // Marks the daemon as exiting and wakes every waitUntilExiting.
  void setExiting();
  // Sleeps up to the limit on the process clock, returning early (true) as
  // soon as the daemon is exiting.
  bool waitUntilExiting(std::chrono::microseconds limit);
  // Queues a request for handleSRC (a trace request is applied at once);
  // safe from any thread.
  void request(RMControlRequest what);
  // The daemon object of this process, or nullptr.
  static RMDaemon* instance();

 private:
  std::string rm_name_;
  std::string trace_spec_;
  std::string detail_trace_spec_;
  size_t trace_limit_;
  size_t detail_trace_limit_;
  std::mutex mutex_;
  std::condition_variable requested_;
  std::deque<RMControlRequest> requests_;
  std::atomic<bool> exiting_{false};
  std::mutex exit_mutex_;
  std::condition_variable exit_wake_;
  std::thread init_thread_;
};

}  // namespace quelt_rmf2v

#endif
