// The node-group entries that the Noxel daemon's table refused for what they
// hold (an empty name or member), as opposed to a table that was busy or out
// of reach. Offering such an entry again unchanged cannot succeed, so it is
// traced once and not offered again until its name or its members change;
// nothing schedules a resend for it.
#ifndef KELMO_TESK_TESKRM_NODEGROUPREFUSALS_H
#define KELMO_TESK_TESKRM_NODEGROUPREFUSALS_H

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelt/di/di.h"

// Whether a code answered to an entry refuses the entry itself. The codes of
// a busy table, a failed store, lack of memory and a lost daemon pass.
inline bool refusesTheEntry(int rc) {
  return rc != DI_RC_OK && rc != DI_RC_COMMITTED && rc != DI_RC_LOCKED &&
         rc != DI_RC_STORE_FAILURE && rc != DI_RC_NO_MEMORY && rc != DI_RC_NO_DAEMON &&
         rc != DI_RC_NO_SUCH_ENTRY;
}

class RefusedGroupEntries {
 public:
  // The code the table refused exactly this entry with, or 0 when it did not.
  int refusal(const std::string& name, const std::vector<const char*>& members) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = refused_.find(name);
    if (it == refused_.end() || it->second.members.size() != members.size()) return 0;
    for (size_t i = 0; i < members.size(); ++i)
      if (it->second.members[i] != members[i]) return 0;
    return it->second.rc;
  }
  // Notes a refusal of the entry.
  void note(const std::string& name, const std::vector<const char*>& members, int rc) {
    std::lock_guard<std::mutex> hold(mutex_);
    refused_.insert_or_assign(name, Refused{{members.begin(), members.end()}, rc});
  }
  // The table took the group, or it is gone.
  void forget(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    refused_.erase(name);
  }

 private:
  // Refusals are rare: an entry is kept whole, so that any change shows.
  struct Refused {
    std::vector<std::string> members;
    int rc;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Refused> refused_;
};

#endif
