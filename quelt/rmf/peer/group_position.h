// Where a node's member of a resource manager's Raft group stands: its
// leader, term and applied and committed positions. The member writes it to
// a small file under the state root while it runs (and once more, marked
// stopped, when it stops); the node's Noxel daemon hands the files to
// clients, so that `qzrsrc domain show` can give every member's position.
#ifndef QUELT_RMF_PEER_GROUP_POSITION_H
#define QUELT_RMF_PEER_GROUP_POSITION_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quelt_rmf_peer {

// One file per resource manager: <directory>/<resource manager>.json.
constexpr const char* kPositionDirectory = "/var/qz/rmf/positions";

struct GroupPosition {
  std::string group;  // the resource manager's name
  uint64_t node_id = 0;
  bool running = false;  // the member runs (this node is online in the domain)
  bool ready = false;
  uint64_t leader = 0;  // the leader this member knows, 0 while none
  uint64_t term = 0;
  uint64_t applied = 0;    // the last log index applied to this member's tables
  uint64_t committed = 0;  // the commit index this member knows
};

class PositionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string positionText(const GroupPosition& position);
// Throws PositionError for text that is not a position.
GroupPosition parsePosition(const std::string& text);
// Replaces the group's file (mode 0600, by rename, so a reader never sees
// half of it). Not flushed to disk: it is a view, rebuilt while the member
// runs. Returns false when it cannot be written.
bool writePosition(const GroupPosition& position);

}  // namespace quelt_rmf_peer

#endif
