// A thread serving a request whose reply waits until the request's changes
// are on disk (the resource-manager framework holds such replies) opens a
// FlushAtReply scope around the work. A store that commits on that thread
// may then write a change without flushing it itself: the flush before the
// reply covers it, and one flush serves every reply that waits together.
// Outside such a scope every commit is flushed before it returns, as always.
// Written and read on the calling thread only.
#ifndef QUELT_CU_FLUSH_AT_REPLY_H
#define QUELT_CU_FLUSH_AT_REPLY_H

namespace quelt_cu {

class FlushAtReply {
 public:
  FlushAtReply();
  ~FlushAtReply();
  FlushAtReply(const FlushAtReply&) = delete;
  FlushAtReply& operator=(const FlushAtReply&) = delete;

  // Whether the calling thread is inside a scope.
  static bool active();

 private:
  bool outer_;
};

}  // namespace quelt_cu

#endif
