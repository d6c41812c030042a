// Observer of the peer domain's node changes: on the group leader each
// change reruns the manager-configured upkeep.
#ifndef KELMO_HW_SVR_RM_HWNODETABLENOTIFY_H
#define KELMO_HW_SVR_RM_HWNODETABLENOTIFY_H

#include "quelt/rmf/RMNodeTable.h"

class HWNodeTableNotify : public quelt_rmf2v::RMNodeTableNotify {
 public:
  // The ids and the count are not read.
  void nodesAdded(const uint64_t* node_ids, uint32_t count) override;
  void nodesRemoved(const uint64_t* node_ids, uint32_t count) override;
  ~HWNodeTableNotify() override = default;
};

#endif
