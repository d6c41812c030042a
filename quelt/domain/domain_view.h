// qzdomaind's view of the node's peer domain: the membership as last read,
// and the changes of a node's online state that clients ask for (the
// online and offline operations of Vorda.PeerDomain and Vorda.PeerNode),
// made in the node's membership file.
#ifndef QUELT_DOMAIN_DOMAIN_VIEW_H
#define QUELT_DOMAIN_DOMAIN_VIEW_H

#include <cstdint>
#include <functional>
#include <mutex>

#include "domain_membership.h"
#include "quelt/cu/error.h"

namespace quelt_domain {

// OpState values of both classes.
constexpr int32_t kOpStateOnline = 1;
constexpr int32_t kOpStateOffline = 2;

class DomainView {
 public:
  DomainView(uint64_t own_node_id, quelt_rmf_peer::DomainMembership initial)
      : own_node_id_(own_node_id), membership_(std::move(initial)) {}

  uint64_t ownNodeId() const { return own_node_id_; }
  void update(const quelt_rmf_peer::DomainMembership& now);
  // OpState of a node of the domain (offline when it is not in it).
  int32_t opStateOf(uint64_t node_id);
  // Sets the node's online state in the membership file; nullptr when done,
  // else the error for the client.
  quelt_cu::ErrorPtr setOnline(uint64_t node_id, bool online);
  // Removes the node from the membership file, as qzrsrc domain remove does.
  quelt_cu::ErrorPtr removeNode(uint64_t node_id);

 private:
  // Reads the file, lets edit change the node's entry (found by id), writes it.
  quelt_cu::ErrorPtr editNode(
      uint64_t node_id,
      const std::function<void(quelt_rmf_peer::DomainMembership&, size_t index)>& edit);
  const uint64_t own_node_id_;
  std::mutex mutex_;
  quelt_rmf_peer::DomainMembership membership_;
};

}  // namespace quelt_domain

#endif
