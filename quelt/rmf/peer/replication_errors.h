// Outcomes of a replicated commit and the errors a client gets for them.
#ifndef QUELT_RMF_PEER_REPLICATION_ERRORS_H
#define QUELT_RMF_PEER_REPLICATION_ERRORS_H

#include "quelt/cu/error.h"

namespace quelt_rmf_peer {

constexpr int kNotLeader = 1;     // this member leads no majority
constexpr int kRefusedEntry = 2;  // the tables refuse a change of the entry
constexpr int kCommitFailed = 3;  // the log could not take the entry in time
constexpr int kOffline = 4;       // this node is offline in the domain: no member runs

// Error ids of the replication errors.
constexpr int kErrorNoQuorum = 0x10030;
constexpr int kErrorRefused = 0x10031;
constexpr int kErrorCommitFailed = 0x10032;
constexpr int kErrorOffline = 0x10034;

quelt_cu::ErrorPtr replicationError(int outcome);

}  // namespace quelt_rmf_peer

#endif
