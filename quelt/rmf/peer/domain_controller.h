// The controller and node table of a node's peer domain, over the domain's
// membership file. A watcher thread rereads the file when it changes and
// tells the registered observers which nodes came online or left.
#ifndef QUELT_RMF_PEER_DOMAIN_CONTROLLER_H
#define QUELT_RMF_PEER_DOMAIN_CONTROLLER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain_membership.h"
#include "quelt/rmf/RMNodeTable.h"
#include "quelt/rmf/RMRmcpGbl.h"

namespace quelt_rmf_peer {

class DomainNodeTable : public quelt_rmf2v::RMNodeTable {
 public:
  explicit DomainNodeTable(DomainMembership initial);
  ~DomainNodeTable() override;

  int regNodeTableChanges(quelt_rmf2v::RMNodeTableNotify* notify) override;
  int unregNodeTableChanges(quelt_rmf2v::RMNodeTableNotify* notify) override;
  std::vector<quelt_rmf2v::RMNodeEntry> getNodes() override;
  std::vector<uint64_t> getOnlineNodeIds() override;

  DomainMembership membership();
  // A framework-side listener of every reread (the replication group
  // follows the online nodes with it); called on the watcher thread.
  using Listener = std::function<void(const DomainMembership&)>;
  int addListener(Listener listener);
  void removeListener(int id);

 private:
  void watch();
  void reread();

  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  DomainMembership membership_;
  std::string last_text_;
  std::mutex notify_mutex_;  // held while observers are called
  std::vector<quelt_rmf2v::RMNodeTableNotify*> observers_;
  std::vector<std::pair<int, Listener>> listeners_;
  int next_listener_ = 1;
  std::string root_prefix_;  // the state root the table was made under
  std::thread watcher_;
};

class DomainController : public quelt_rmf2v::RMController {
 public:
  // The membership of the named domain; throws MembershipError when the
  // file is missing or names another domain.
  explicit DomainController(const std::string& cluster_name);
  std::string getDomainName() override { return name_; }
  quelt_rmf2v::RMNodeTable* getNodeTable() override { return &table_; }
  DomainNodeTable& nodeTable() { return table_; }

 private:
  static DomainMembership load(const std::string& cluster_name);
  std::string name_;
  DomainNodeTable table_;
};

}  // namespace quelt_rmf_peer

#endif
