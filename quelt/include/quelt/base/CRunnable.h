// A unit of work that a thread runs. start() hands the runnable its argument
// before a thread runs it; run() is the thread's body.
#ifndef QUELT_BASE_CRUNNABLE_H
#define QUELT_BASE_CRUNNABLE_H

namespace quelt_base {

class CRunnable {
 public:
  virtual ~CRunnable() = default;
  virtual void run() = 0;
  virtual void handleException() {}
  virtual void handleSyncSignals() {}
  void start(void* argument) { argument_ = argument; }
  void* getArgument() const { return argument_; }

 private:
  void* argument_ = nullptr;
};

}  // namespace quelt_base

#endif
