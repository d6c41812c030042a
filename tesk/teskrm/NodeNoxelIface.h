// The Noxel client of the managed-node class: how a node's host name becomes
// the names and addresses of its Noxel node-table entry. The client keeps no
// state; the managed-node class control point makes one while it is built
// and deletes it with itself. The sessions towards this and other nodes join
// this class with the management-server and power-status event work.
#ifndef KELMO_TESK_TESKRM_NODENOXELIFACE_H
#define KELMO_TESK_TESKRM_NODENOXELIFACE_H

#include "common/HostIdList.h"
#include "quelt/cu/values.h"

class NodeNoxelIface {
 public:
  static constexpr int kMaxHostIds = ::kMaxHostIds;

  // Names: the host text as given, then the resolver's official name when it
  // differs, then its aliases not yet listed (exact comparison), at most 32.
  // Addresses: the resolved addresses in dotted form without repeats, at
  // most 32. 0 done; -1 when the resolver does not know the name (the
  // record is then empty).
  int getNameAndIpAddrList(const char* host_name, HostIdList* ids);
  // As above, but the addresses are the texts of the given string array (at
  // most 32, in order) when it holds at least one.
  int getNameAndIpAddrList(const char* host_name, const qz_value_t* address_array, HostIdList* ids);
  void freeHostIdsContent(HostIdList ids);
  // A new copy (the caller frees it) of the resolver's official name of the
  // host (nullptr: this host, by gethostname), or of the name itself when it
  // does not resolve; nullptr when there is no name.
  char* getPrimaryHostname(const char* host_name);
};

// Frees a HostIdList when it goes out of scope.
class ScopedHostIds {
 public:
  ScopedHostIds() = default;
  ~ScopedHostIds();
  ScopedHostIds(const ScopedHostIds&) = delete;
  ScopedHostIds& operator=(const ScopedHostIds&) = delete;
  HostIdList* get() { return &ids_; }
  const HostIdList& operator*() const { return ids_; }

 private:
  HostIdList ids_;
};

#endif
