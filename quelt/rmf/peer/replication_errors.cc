/*
 * Turns the outcome number of a failed replicated commit into the error a client receives, pairing
 * an error id with its message.
 */
#include "replication_errors.h"

namespace quelt_rmf_peer {

namespace {
constexpr const char* kCatalog = "qz_rmfg.cat";
}

// Expects a nonzero outcome: commit() returns null for 0 before calling this, and a 0 here would
// be reported as a failed commit.
quelt_cu::ErrorPtr replicationError(int outcome) {
  cu_error_t* err = nullptr;
  switch (outcome) {
    case kNotLeader:
      cu_pkg_error_1(&err, kErrorNoQuorum, nullptr, kCatalog, 1, 1,
                     "The change was refused: this node is cut off from the majority of the "
                     "peer domain and holds no group leader.\n");
      break;
    case kRefusedEntry:
      cu_pkg_error_1(&err, kErrorRefused, nullptr, kCatalog, 1, 2,
                     "The change was refused: it does not fit the replicated table.\n");
      break;
    case kOffline:
      cu_pkg_error_1(&err, kErrorOffline, nullptr, kCatalog, 1, 4,
                     "The change was refused: this node is offline in the peer domain.\n");
      break;
    // Takes kCommitFailed and any value without its own case.
    default:
      cu_pkg_error_1(&err, kErrorCommitFailed, nullptr, kCatalog, 1, 3,
                     "The change could not be committed on a majority of the peer domain.\n");
      break;
  }
  return quelt_cu::ErrorPtr(err);
}

}  // namespace quelt_rmf_peer
