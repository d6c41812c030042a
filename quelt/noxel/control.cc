/*
 * Serves the daemon's own control requests and keeps the access-control stanzas in force. Refresh
 * and the trace switches take effect inside serve, but stop only sets a flag: the caller sends the
 * answer first and then calls runPendingStop. One mutex guards both the stanzas and that flag.
 */
#include "control.h"

#include "answers.h"
#include "noxel_trace.h"
#include "quelt/cu/root.h"

namespace qznoxel {

bool isControlRequest(const std::string& request) {
  // Keep these names in step with the branches of serve.
  return request == "stop" || request == "refresh" || request == "trace_on" ||
         request == "trace_off";
}

void NoxelControl::start() {
  readAcls(false);
}

quelt_link::Value NoxelControl::serve(const std::string& request) {
  if (request == "refresh") {
    readAcls(true);
  } else if (request == "stop") {
    trace().recordString(kTraceInfo, "stop requested");
    std::lock_guard<std::mutex> guard(mutex_);
    stop_pending_ = true;
  } else if (request == "trace_on") {
    quelt_base::CTraceManager::setTraceSpec(kDetailTraceSpec);
    quelt_base::CTraceManager::setTraceFileLimit(kDetailTraceFileLimit);
    trace().recordString(kTraceInfo, "detail trace on");
  } else if (request == "trace_off") {
    // Traced before the specification is lowered, as the "on" line is traced after it is raised,
    // so both fall within the detail trace.
    trace().recordString(kTraceInfo, "detail trace off");
    quelt_base::CTraceManager::setTraceSpec(kNormalTraceSpec);
    quelt_base::CTraceManager::setTraceFileLimit(kTraceFileLimit);
  } else {
    return errorValue(kErrorNotValid, "2640-103 The control request %1$s is not known.\n", request);
  }
  return quelt_link::Value();
}

void NoxelControl::runPendingStop() {
  bool stop = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop = stop_pending_;
    // Cleared under the lock, so one accepted stop runs the callback once; the callback itself
    // runs without the lock.
    stop_pending_ = false;
  }
  if (stop) stop_();
}

size_t NoxelControl::stanzaCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stanzas_.size();
}

bool NoxelControl::allows(const PeerIdentity& peer, const std::vector<std::string>& own_names,
                          const std::string& class_name, AccessScope scope,
                          AccessRight right) const {
  // Held for the whole check, so a refresh cannot replace the stanzas while their entries are
  // walked.
  std::lock_guard<std::mutex> guard(mutex_);
  return aclAllows(stanzas_, peer, own_names, class_name, scope, right);
}

void NoxelControl::readAcls(bool reread) {
  std::string failure;
  // Read and parsed before the lock is taken, so access checks wait only for the exchange of the
  // vectors and not for the disk.
  auto stanzas = readAclFile(quelt_cu::rootPath(kAclFilePath), &failure);
  if (!stanzas) {
    // The stanzas read before (at start: the defaults) stay in force.
    if (reread)
      trace().recordString(kTraceErrors, "acl file could not be reread: %s", failure.c_str());
    else
      trace().recordString(kTraceErrors, "acl file could not be read: %s", failure.c_str());
    return;
  }
  // Counted now because the vector is moved away below.
  size_t count = stanzas->size();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stanzas_ = std::move(*stanzas);
  }
  if (reread)
    trace().recordString(kTraceInfo, "acl file reread: %zu stanzas", count);
  else
    trace().recordString(kTraceInfo, "acl file read: %zu stanzas", count);
}

}  // namespace qznoxel
