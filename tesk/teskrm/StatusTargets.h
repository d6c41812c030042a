// What the connection object needs of the two classes that hold heartbeat
// statuses. The network-interface and managed-node class control points
// implement these; the connection object finds them by class name and
// reaches them only through these calls.
#ifndef KELMO_TESK_TESKRM_STATUSTARGETS_H
#define KELMO_TESK_TESKRM_STATUSTARGETS_H

#include <cstdint>

// Implemented by the class control point of "Vorda.MNNetworkInterface".
class MNNetworkInterfaceStatus {
 public:
  virtual ~MNNetworkInterfaceStatus() = default;
  // Stores the status of every interface with that address; reports a change.
  virtual void setHeartbeat(const char* address, int status) = 0;
  // Every interface's status becomes undetermined (127).
  virtual void unsetStatus() = 0;
};

// Implemented by the class control point of "Vorda.ManagedNode".
class ManagedNodeStatus {
 public:
  virtual ~ManagedNodeStatus() = default;
  // Heartbeat status of the managed node with that id.
  virtual void noxelHearbeatMsgCB(uint64_t node_id, int status) = 0;
  // Every node's status becomes undetermined.
  virtual void unsetStatus() = 0;
  // The link to the Noxel daemon was lost: the daemon may come back without
  // its node tables, so they are claimed and pushed whole again.
  virtual void noxelDaemonLost() = 0;
};

#endif
