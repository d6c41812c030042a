// The hardware-server daemon's daemon object. Its initialisation thread
// connects the peer-domain services, waits for the replicated data, and runs
// the leader's manager-configured upkeep, beside the subsystem-controller
// loop on the main thread.
#ifndef KELMO_HW_SVR_RM_BRAVIKRMDAEMON_H
#define KELMO_HW_SVR_RM_BRAVIKRMDAEMON_H

#include "quelt/rmf/RMDaemon.h"

class BRAVIKRMDaemon : public quelt_rmf2v::RMDaemon {
 public:
  BRAVIKRMDaemon(const char* rm_name, int size_a, int size_b, const char* trace_spec,
                 const char* detail_trace_spec, int option);
  // argument: the connection object.
  void mainInitThread(void* argument) override;
};

#endif
