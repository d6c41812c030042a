// The node-management daemon's daemon object. It adds nothing to the
// framework's daemon but the trace points of its construction.
#ifndef KELMO_TESK_TESKRM_TESKRMDAEMON_H
#define KELMO_TESK_TESKRM_TESKRMDAEMON_H

#include "quelt/rmf/RMDaemon.h"

class TESKRMDaemon : public quelt_rmf2v::RMDaemon {
 public:
  TESKRMDaemon(const char* rm_name, int size_a, int size_b, const char* trace_spec,
               const char* detail_trace_spec, int option);
};

#endif
