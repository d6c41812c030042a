// The threads that dispatch the managed-node class's two event sessions:
// NoxelCBThread the distributed session (management-server events),
// LocalNoxelCBThread the local session (power-status events). A thread is
// made anew for every registration and handed to the framework, which owns
// it from then on. Its argument (CRunnable::start) is the address of the
// session member it dispatches.
#ifndef KELMO_TESK_TESKRM_MANAGEDNODEDISPATCH_H
#define KELMO_TESK_TESKRM_MANAGEDNODEDISPATCH_H

#include "quelt/rmf/RMRunnable.h"

class ManagedNodeRccp;

// What both threads do; name is the class name their trace lines begin with.
class EventDispatchThread : public quelt_rmf2v::RMRunnable {
 public:
  EventDispatchThread(const char* name, ManagedNodeRccp* controlPoint)
      : RMRunnable(0, 0, 1, 0), name_(name), control_point_(controlPoint) {}
  // Dispatches the session until it ends, then lets the control point act
  // on the code. Without a control point it dispatches the session that its
  // argument points to and does nothing more.
  void run() override;
  // Ends the session, so that the dispatch returns (framework clean-up).
  void stop() override;

 private:
  const char* name_;
  ManagedNodeRccp* control_point_;
};

class NoxelCBThread : public EventDispatchThread {
 public:
  explicit NoxelCBThread(ManagedNodeRccp* controlPoint)
      : EventDispatchThread("NoxelCBThread", controlPoint) {}
};

class LocalNoxelCBThread : public EventDispatchThread {
 public:
  explicit LocalNoxelCBThread(ManagedNodeRccp* controlPoint)
      : EventDispatchThread("LocalNoxelCBThread", controlPoint) {}
};

#endif
