// A runnable that the framework runs on a thread of its own
// (RMRmcp::startCallbackThread).
#ifndef QUELT_RMF_RMRUNNABLE_H
#define QUELT_RMF_RMRUNNABLE_H

#include "quelt/base/CRunnable.h"

namespace quelt_rmf2v {

class RMRunnable : public quelt_base::CRunnable {
 public:
  // The framework's construction values (0, 0, 1, 0 in every use).
  RMRunnable(int a = 0, int b = 0, int c = 1, int d = 0) : options_{a, b, c, d} {}
  // Asks a running run() to return; called by the framework at clean-up
  // before it joins the thread. A runnable blocked in a call that another
  // party ends (a dispatch on a session) overrides it to end that call.
  virtual void stop() {}

 private:
  int options_[4];
};

}  // namespace quelt_rmf2v

#endif
