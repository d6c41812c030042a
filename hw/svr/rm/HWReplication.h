// What the hardware classes ask of the peer domain's replication object:
// whether the replicated data is ready, and which node is the group leader.
#ifndef KELMO_HW_SVR_RM_HWREPLICATION_H
#define KELMO_HW_SVR_RM_HWREPLICATION_H

#include <cstdint>

class HWReplication {
 public:
  virtual ~HWReplication() = default;
  // Non-zero once the replicated data is ready (the query's argument is -1
  // in every use).
  virtual int isReady(int how) = 0;
  // The group leader's 64-bit node id; 0 while no leader is known.
  virtual uint64_t getGroupLeaderNodeId() = 0;
};

// True when a replication object exists, is ready, and names this node
// (pRmcp's node id) as the group leader.
bool hw_is_group_leader();

#endif
