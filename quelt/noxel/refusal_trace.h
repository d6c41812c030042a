// The trace of one peer's refused requests. A peer that repeats the same
// refused request cannot flush the trace: the first refusal is traced, its
// repeats are counted, and the count is traced when it reaches a power of two
// and once the peer moves on to another refusal or goes. It also counts the
// refusals since the peer's last served request, by which a peer whose
// requests are all refused is dropped. Used by the peer's own thread only.
#ifndef QUELT_NOXEL_REFUSAL_TRACE_H
#define QUELT_NOXEL_REFUSAL_TRACE_H

#include <cstdint>
#include <string>

namespace qznoxel {

class RefusalTrace {
 public:
  RefusalTrace() = default;
  RefusalTrace(const RefusalTrace&) = delete;
  RefusalTrace& operator=(const RefusalTrace&) = delete;
  ~RefusalTrace() { flush(); }

  // Traces (Errors) a refusal, printf-like, or counts it when it repeats
  // the last one.
  void refused(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Traces the count of repeats not yet traced.
  void flush();
  // A request of the peer was served: its run of refusals ends.
  void served() { in_a_row_ = 0; }
  // How many refusals came since the peer's last served request.
  uint64_t refusedInARow() const { return in_a_row_; }

 private:
  std::string last_;
  uint64_t repeats_ = 0;   // of last_, since it was first traced
  uint64_t untraced_ = 0;  // repeats not yet in the trace
  uint64_t in_a_row_ = 0;  // refusals since the last served request
};

}  // namespace qznoxel

#endif
