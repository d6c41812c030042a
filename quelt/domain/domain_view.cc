/*
 * Answers online-state queries from a cached membership and makes changes by rewriting the
 * membership file. Queries look only at the copy in membership_, which update() replaces.
 * setOnline and removeNode each hand a small edit to editNode, which reads the file afresh, checks
 * it, applies the edit, writes it back and then refreshes the copy. One mutex guards the copy.
 */
#include "domain_view.h"

namespace quelt_domain {

namespace {

constexpr const char* kCatalog = "qzdomaind.cat";
constexpr int32_t kErrorMembership = 0x10040;

quelt_cu::ErrorPtr membershipError(const std::string& why) {
  cu_error_t* err = nullptr;
  cu_pkg_error_1(&err, kErrorMembership, nullptr, kCatalog, 1, 1,
                 "The peer domain's membership could not be changed: %1$s\n", why.c_str());
  return quelt_cu::ErrorPtr(err);
}

}  // namespace

void DomainView::update(const quelt_rmf_peer::DomainMembership& now) {
  std::lock_guard<std::mutex> guard(mutex_);
  membership_ = now;
}

int32_t DomainView::opStateOf(uint64_t node_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  const quelt_rmf2v::RMNodeEntry* node = membership_.findNode(node_id);
  return node && node->online ? kOpStateOnline : kOpStateOffline;
}

quelt_cu::ErrorPtr DomainView::setOnline(uint64_t node_id, bool online) {
  return editNode(node_id, [online](quelt_rmf_peer::DomainMembership& membership, size_t index) {
    membership.nodes[index].online = online;
  });
}

quelt_cu::ErrorPtr DomainView::removeNode(uint64_t node_id) {
  return editNode(node_id, [](quelt_rmf_peer::DomainMembership& membership, size_t index) {
    membership.nodes.erase(membership.nodes.begin() + static_cast<std::ptrdiff_t>(index));
  });
}

quelt_cu::ErrorPtr DomainView::editNode(
    uint64_t node_id,
    const std::function<void(quelt_rmf_peer::DomainMembership&, size_t index)>& edit) {
  // Held from the read to the write, so two edits made through this view cannot overwrite each
  // other. edit runs under it and must not call back into the view.
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    // The file as it is now: another writer (qzrsrc domain) may have changed it.
    std::optional<quelt_rmf_peer::DomainMembership> now = quelt_rmf_peer::readMembership();
    if (!now) return membershipError("this node is in no peer domain");
    if (now->name != membership_.name) return membershipError("the domain was replaced");
    // With node ids 5, 7, 9, looking for 7 stops at index 1; looking for 4 ends at 3, the size,
    // which means absent.
    size_t index = 0;
    while (index < now->nodes.size() && now->nodes[index].node_id != node_id) ++index;
    if (index == now->nodes.size()) return membershipError("the node is not in the domain");
    edit(*now, index);
    quelt_rmf_peer::writeMembership(*now);
    // Reached only when the write did not throw, so a failed write leaves the old copy in place.
    membership_ = *now;
  } catch (const quelt_rmf_peer::MembershipError& e) {
    return membershipError(e.what());
  }
  return nullptr;
}

}  // namespace quelt_domain
