// Control requests addressed to the daemon itself ("qznoxel"): refresh
// rereads the access-control file, stop ends the daemon, trace_on/trace_off
// switch its trace specification.
#ifndef QUELT_NOXEL_CONTROL_H
#define QUELT_NOXEL_CONTROL_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "access_policy.h"
#include "acl_file.h"
#include "quelt/link/message.h"

namespace qznoxel {

constexpr const char* kDaemonTarget = "qznoxel";

// True for the requests a control message may carry.
bool isControlRequest(const std::string& request);

class NoxelControl {
 public:
  explicit NoxelControl(std::function<void()> stop) : stop_(std::move(stop)) {}

  // Reads the access-control file at start.
  void start();
  // Serves a request; gives the error to answer with (nil when done). A
  // stop is carried out after the caller answered: see runPendingStop.
  quelt_link::Value serve(const std::string& request);
  // Runs a stop that serve accepted. Called once the answer is sent.
  void runPendingStop();

  size_t stanzaCount() const;
  // What the access-control file in force grants (see access_policy.h).
  bool allows(const PeerIdentity& peer, const std::vector<std::string>& own_names,
              const std::string& class_name, AccessScope scope, AccessRight right) const;

 private:
  // Reads the file at start (reread false) or on a refresh, and traces it.
  void readAcls(bool reread);

  std::function<void()> stop_;
  mutable std::mutex mutex_;
  std::vector<AclStanza> stanzas_ = defaultAclStanzas();
  bool stop_pending_ = false;
};

}  // namespace qznoxel

#endif
