// The connection of a resource manager to its Noxel daemon, as the framework
// sees it: status messages out, change reports out to registered clients,
// and (through the RMRmcp it is attached to) connection changes, status
// messages and client requests in.
#ifndef QUELT_RMF_RMNOXELLINK_H
#define QUELT_RMF_RMNOXELLINK_H

#include <cstdint>
#include <string>
#include <vector>

#include "quelt/cu/owned_value.h"
#include "quelt/cu/values.h"

namespace quelt_rmf2v {

class RMRmcp;

// Connection states reported to RMRmcp::connectionChanged.
constexpr int RM_NOXEL_DISCONNECTED = 0;
constexpr int RM_NOXEL_CONNECTED = 1;

// Asynchronous error levels reported to RMRmcp::asyncError.
constexpr int RM_ASYNC_ERROR_SEVERE = 1;
constexpr int RM_ASYNC_ERROR_WARNING = 2;

// One change that a class or resource reports to the clients that asked.
struct RMChangeReport {
  enum class Kind {
    kResourcesDefined,
    kResourcesUndefined,
    kPersistentClassAttrs,
    kDynamicClassAttrs,
    kPersistentResourceAttrs,
    kDynamicResourceAttrs,
  };
  struct Attribute {
    int32_t id;
    quelt_cu::OwnedValue value;
  };
  Kind kind;
  std::string class_name;
  std::vector<qz_resource_handle_t> handles;  // resources concerned, if any
  std::vector<Attribute> attributes;          // attribute reports only
};

class RMNoxelLink {
 public:
  virtual ~RMNoxelLink() = default;
  // Starts serving for the connection object; called once by RMRmcp::start's
  // first worker. The link reports its state through
  // RMRmcp::deliverConnectionChange and delivers what arrives through the
  // RMRmcp's deliver operations.
  virtual void attach(RMRmcp* rmcp) = 0;
  // Stops serving; no deliver call follows. Called by RMRmcp::cleanup.
  virtual void detach() = 0;
  // Sends a status message. 0 sent; non-zero when not connected or failed.
  virtual int sendStatusMessage(int type, int flags, const void* data, uint32_t length) = 0;
  // Hands a change report to the Noxel daemon for its registered clients.
  virtual void reportChange(const RMChangeReport& report) = 0;
  // Called by a worker thread that finds nothing to do, before it waits:
  // what the link holds back to send together goes out now.
  virtual void workerGoesIdle() {}
};

}  // namespace quelt_rmf2v

#endif
