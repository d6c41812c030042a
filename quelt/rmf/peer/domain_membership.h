// The membership file of a peer domain, one per node under its state root:
// the domain's name, the port base of its Raft groups and its nodes with
// their names, addresses and online state. qzrsrc's domain commands write
// it; the framework of every resource manager on the node reads it.
#ifndef QUELT_RMF_PEER_DOMAIN_MEMBERSHIP_H
#define QUELT_RMF_PEER_DOMAIN_MEMBERSHIP_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/rmf/RMNodeTable.h"

namespace quelt_rmf_peer {

constexpr const char* kMembershipPath = "/var/qz/cfg/domain.json";
// Raft groups listen at port_base + (a digest of the resource manager's
// name) modulo kGroupPortSpread.
constexpr uint16_t kDefaultPortBase = 12600;
constexpr uint32_t kGroupPortSpread = 400;

class MembershipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DomainMembership {
  std::string name;
  uint16_t port_base = kDefaultPortBase;
  std::vector<quelt_rmf2v::RMNodeEntry> nodes;  // node-id order
  // The nodes the domain was made with: every Raft group starts with them.
  std::vector<uint64_t> founders;

  const quelt_rmf2v::RMNodeEntry* findNode(uint64_t node_id) const;
  std::vector<uint64_t> onlineNodeIds() const;
};

// Reads the file (nullopt when there is none). Throws MembershipError for a
// file that cannot be read or does not parse, or that names a node twice.
std::optional<DomainMembership> readMembership();
// Writes it atomically, mode 0600.
void writeMembership(const DomainMembership& membership);
// The text form, as the file holds it, and back (throws MembershipError).
std::string membershipText(const DomainMembership& membership);
DomainMembership parseMembership(const std::string& text);

// The Raft port of a resource manager's group.
uint16_t groupPort(const DomainMembership& membership, const std::string& rm_name);

}  // namespace quelt_rmf_peer

#endif
