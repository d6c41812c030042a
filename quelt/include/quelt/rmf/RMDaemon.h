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
#ifndef QUELT_RMF_RMDAEMON_H
#define QUELT_RMF_RMDAEMON_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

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
  virtual void mainInitThread() {}

  const std::string& getRmName() const { return rm_name_; }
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
};

}  // namespace quelt_rmf2v

#endif
