// Peer-domain set-up of the managed-node class: a node and its partner (the
// one other node with the same StorageFacilityImageID) are brought into one
// two-node peer domain, made, joined, synchronised or started as the pair
// of their peer-domain states requires. The work on the nodes themselves is
// the Noxel client's; this part only reads rows, one at a time, and takes
// no lock of the class (the node-authentication action admits one set-up
// at a time).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quelt/cu/clock.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"

namespace {

// Code for failures found in this part. setupPeerDomain also passes on nonzero codes of the Noxel
// client, so callers should test for nonzero, not for -1.
constexpr int kFailed = -1;
constexpr int32_t kNoDomain = 0;
constexpr int32_t kDomainOffline = 1;
constexpr int32_t kAloneOnline = 2;
constexpr int32_t kOnlyThisNodeOnline = 3;
constexpr int32_t kBothOnline = 4;
constexpr int32_t kUndetermined = 127;

// Fixed waits between the steps, for the platform to act on them.
constexpr std::chrono::seconds kAfterSteps{30};
constexpr std::chrono::seconds kAfterSync{30};
constexpr std::chrono::seconds kAfterJoinStart{45};
constexpr std::chrono::seconds kAfterBothSyncStart{30};

void pause(std::chrono::seconds wait) {
  quelt_cu::sleepFor(wait);
}

// A null string becomes an empty one, so the empty() tests in getPeerNodeData also catch a column
// without a value. The result is a copy and outlives the row.
std::string textOf(const qz_value_t& value) {
  return value.ptr_char ? value.ptr_char : "";
}

// The id is written as 16 hex digits with leading zeros: id 42 gives
// UniversalId==0x000000000000002a.
std::string universalIdSelection(uint64_t node_id) {
  return quelt_rmf::formatSelection("UniversalId==0x%016llx",
                                    static_cast<unsigned long long>(node_id));
}

}  // namespace

// Reads this node's row, then the partner's, then asks for the domain state of both hosts. *info
// is allocated even on failure and may then be half filled, so callers must look at the returned
// code first.
int ManagedNodeRccp::getPeerNodeData(uint64_t node_id, std::unique_ptr<PeerDomainInfo>* info) {
  *info = std::make_unique<PeerDomainInfo>();
  PeerDomainInfo& pair = **info;
  try {
    if (node_id == 0) return kFailed;
    {
      ScopedTable view =
          openScopedView(tree(), resourceTable(), {"Hostname", "StorageFacilityImageID"},
                         universalIdSelection(node_id));
      ScopedRows rows(view.get());
      if (rows.count() == 0) {
        teskrminfo_trace("getPeerNodeData: no node has the id 0x%016llx",
                         static_cast<unsigned long long>(node_id));
        return kFailed;
      }
      ColumnValues row({"Hostname", "StorageFacilityImageID"});
      row.readResultRow(view.get(), rows, 0);
      pair.hostA = textOf(row.value(0));
      pair.newDomainName = textOf(row.value(1));
    }
    // The image id is both the key to the partner and the name given to a newly made domain, so
    // nothing can go on without it.
    if (pair.newDomainName.empty()) {
      teskrminfo_trace("getPeerNodeData: node %s has no StorageFacilityImageID",
                       pair.hostA.c_str());
      return kFailed;
    }
    {
      // The image id reaches the selection quoted, so it matches by value
      // only; a pair is exactly two nodes, so exactly one partner counts.
      const std::string selection =
          quelt_rmf::formatSelection("UniversalId!=0x%016llx && StorageFacilityImageID==%s",
                                     static_cast<unsigned long long>(node_id),
                                     quelt_rmf::quoteSelectionString(pair.newDomainName).c_str());
      ScopedTable view = openScopedView(tree(), resourceTable(), {"Hostname"}, selection);
      ScopedRows rows(view.get());
      // Three nodes sharing the image id give a count of 2 here and a lone node gives 0; both are
      // refused.
      if (rows.count() != 1) {
        teskrminfo_trace("getPeerNodeData: %u other nodes have the StorageFacilityImageID of %s",
                         rows.count(), pair.hostA.c_str());
        return kFailed;
      }
      ColumnValues row({"Hostname"});
      row.readResultRow(view.get(), rows, 0);
      pair.hostB = textOf(row.value(0));
    }
    if (pair.hostA.empty() || pair.hostB.empty()) return kFailed;

    char* name_a = nullptr;
    char* name_b = nullptr;
    pair.stateA = noxel_client_->getPeerDomainStatus(pair.hostA.c_str(), &name_a);
    pair.stateB = noxel_client_->getPeerDomainStatus(pair.hostB.c_str(), &name_b);
    // The names are copied before the buffers are freed; either pointer may still be null, which
    // free accepts.
    const std::string domain_a = name_a ? name_a : "";
    const std::string domain_b = name_b ? name_b : "";
    std::free(name_a);
    std::free(name_b);
    teskrminfo_trace("getPeerNodeData: %s state %d domain [%s], %s state %d domain [%s]",
                     pair.hostA.c_str(), pair.stateA, domain_a.c_str(), pair.hostB.c_str(),
                     pair.stateB, domain_b.c_str());
    // Only two non-empty names can conflict. With [] and [d1] the pair passes and d1 becomes the
    // existing domain.
    if (!domain_a.empty() && !domain_b.empty() && domain_a != domain_b) return kFailed;
    pair.existingDomainName = !domain_a.empty() ? domain_a : domain_b;
    if (pair.stateA == kUndetermined || pair.stateB == kUndetermined) return kFailed;
    return 0;
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::getPeerNodeData");
    return kFailed;
  }
}

// Prepares target_host for each connectivity address of other_host. The results are or-ed, so one
// failure is kept while the remaining addresses are still tried: 0, 2 and 1 give 3. Only zero or
// nonzero has a meaning in the sum. A missing or empty list gives 0.
int ManagedNodeRccp::callPreprpnode(const char* target_host, const char* other_host) {
  quelt_cu::OwnedValue addresses = getConnectivityIPAddrs(other_host);
  // The type is tested before the union is read as an array. The list points into addresses, which
  // must therefore live through the loop.
  const qz_array_t* list =
      addresses.type() == QZ_CHAR_PTR_ARRAY ? addresses.value().ptr_array : nullptr;
  int code = 0;
  for (uint32_t i = 0; list && i < list->element_count; ++i)
    code |= noxel_client_->prepPeerNode(target_host, list->elements[i].ptr_char);
  return code;
}

// Blocks the calling thread through the fixed waits. Once the pair is read this takes at least 30
// seconds; states 0 and 3 with a successful synchronisation and start take 30 + 45 + 30 = 105,
// besides the client's own calls.
int32_t ManagedNodeRccp::setupPeerDomain(uint64_t node_id) {
  std::unique_ptr<PeerDomainInfo> info;
  int32_t code = getPeerNodeData(node_id, &info);
  if (code != 0) return code;
  const PeerDomainInfo& pair = *info;
  const char* a = pair.hostA.c_str();
  const char* b = pair.hostB.c_str();
  const char* existing = pair.existingDomainName.c_str();

  bool preparation_failed = false;
  // A node in state 4 needs no preparation. A failed one does not stop the steps below, but is
  // remembered apart from code, which those steps overwrite.
  if (pair.stateA != kBothOnline) {
    code = callPreprpnode(a, b);
    preparation_failed = preparation_failed || code != 0;
  }
  if (pair.stateB != kBothOnline) {
    code = callPreprpnode(b, a);
    preparation_failed = preparation_failed || code != 0;
  }

  // D has the domain (state 2 or 3), N has none (state 0).
  auto pairIs = [&](int32_t first, int32_t second) {
    return (pair.stateA == first && pair.stateB == second) ||
           (pair.stateA == second && pair.stateB == first);
  };
  // This choice matters only for pairs with one node in state 0. With A in 0 and B in 3,
  // with_domain is B and without_domain is A.
  const bool a_has_domain = pair.stateA == kAloneOnline || pair.stateA == kOnlyThisNodeOnline;
  const char* with_domain = a_has_domain ? a : b;
  const char* without_domain = a_has_domain ? b : a;

  // The order of the branches counts: an offline domain on either node is taken before the mixed
  // pairs, and when both are offline only A is asked to start it.
  if (pair.stateA == kNoDomain && pair.stateB == kNoDomain) {
    code = noxel_client_->mkPeerDomain(pair.newDomainName.c_str(), a, b);
  } else if (pair.stateA == kDomainOffline) {
    code = noxel_client_->startPeerDomain(a);
  } else if (pair.stateB == kDomainOffline) {
    code = noxel_client_->startPeerDomain(b);
  } else if (pairIs(kNoDomain, kAloneOnline)) {
    code = noxel_client_->addPeerNode(with_domain, without_domain);
    if (code == 0) code = noxel_client_->startPeerDomain(with_domain);
  } else if (pairIs(kNoDomain, kOnlyThisNodeOnline)) {
    // If the synchronisation or the start after it fails, the repair below runs, and its result
    // replaces theirs.
    code = noxel_client_->syncPeerDomainConfig(existing, with_domain, without_domain);
    if (code == 0) {
      pause(kAfterSync);
      code = noxel_client_->startPeerDomain(with_domain);
      if (code == 0) pause(kAfterJoinStart);
    }
    if (code != 0) {
      teskrminfo_trace("setupPeerDomain: repairing the domain of %s for %s", with_domain,
                       without_domain);
      // The partner is taken out of the domain, both nodes are prepared for each other again, and
      // the partner is added back before the start. Each step needs a 0 from the one before.
      code = noxel_client_->rmPeerNode(with_domain, without_domain);
      // The single | makes both calls even if one fails, where || would skip the second.
      if (code == 0)
        code = callPreprpnode(with_domain, without_domain) |
               callPreprpnode(without_domain, with_domain);
      if (code == 0) code = noxel_client_->addPeerNode(with_domain, without_domain);
      if (code == 0) code = noxel_client_->startPeerDomain(with_domain);
    }
  } else if (pairIs(kBothOnline, kBothOnline) || pairIs(kOnlyThisNodeOnline, kOnlyThisNodeOnline)) {
    // Set up already, or synchronised below.
  } else {
    // No step brings such a pair into one domain: not a success.
    teskrminfo_trace("setupPeerDomain: no step for the states %d of %s and %d of %s", pair.stateA,
                     a, pair.stateB, b);
    code = kFailed;
  }

  // This wait runs on every path that has read the pair, including a failed step and two nodes
  // that were online already.
  pause(kAfterSteps);

  // Nothing was done for this pair in the chain above; its synchronisation begins only after the
  // common wait.
  if (pair.stateA == kOnlyThisNodeOnline && pair.stateB == kOnlyThisNodeOnline) {
    code = noxel_client_->syncPeerDomainConfig(existing, a, b);
    if (code == 0) {
      pause(kAfterBothSyncStart);
      code = noxel_client_->startPeerDomain(a);
      if (code == 0) pause(kAfterBothSyncStart);
    }
  }
  // A node that could not be prepared for its partner is not set up,
  // whatever the later steps answered.
  if (preparation_failed) code = kFailed;
  teskrminfo_trace("setupPeerDomain: %s and %s done with code %d", a, b, code);
  return code;
}

// True only when the node has a row and its hardware does not match mtms. Id 0 and an unknown id
// give false, so false does not prove that the node belongs to this CEC. A failed read throws to
// the caller.
bool ManagedNodeRccp::isNodeOfOtherCEC(uint64_t node_id, const char* mtms) {
  if (node_id == 0) return false;
  ScopedTable view = openScopedView(tree(), resourceTable(), {"HWType", "HWModel", "HWSerialNum"},
                                    universalIdSelection(node_id));
  ScopedRows rows(view.get());
  if (rows.count() == 0) return false;
  ColumnValues row({"HWType", "HWModel", "HWSerialNum"});
  row.readResultRow(view.get(), rows, 0);
  return !isHardwareOfCEC({textOf(row.value(0)), textOf(row.value(1)), textOf(row.value(2))}, mtms);
}
