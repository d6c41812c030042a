// The in-process backend: one NodeTableStore for the process, made on first
// use from the table file under the state root at that time; and the choice
// of the backend the C calls use.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "quelt/cu/root.h"
#include "quelt/di/node_table_backend.h"
#include "quelt/di/node_table_store.h"

namespace quelt_di {

namespace {

constexpr const char* kTableFile = "/var/qz/noxel/node_tables";

class InProcessBackend : public NodeTableBackend {
 public:
  Result openTransaction(di_table_op_t kind, TransactionId* id) override {
    return withStore([&](NodeTableStore& store) { return store.openTransaction(kind, id); });
  }
  Result emptyTable(TransactionId id, TableKind table) override {
    return withStore([&](NodeTableStore& store) { return store.emptyTable(id, table); });
  }
  Result offerManagedNode(TransactionId id, const ManagedNodeEntry& entry) override {
    return withStore([&](NodeTableStore& store) { return store.offerManagedNode(id, entry); });
  }
  Result offerNodeGroup(TransactionId id, const NodeGroupEntry& entry) override {
    return withStore([&](NodeTableStore& store) { return store.offerNodeGroup(id, entry); });
  }
  Result commit(TransactionId id) override {
    return withStore([&](NodeTableStore& store) { return store.commit(id); });
  }
  Result release(TransactionId id) override {
    return withStore([&](NodeTableStore& store) { return store.release(id); });
  }
  Result setDistinguished() override {
    return withStore([&](NodeTableStore& store) { return store.setDistinguished(); });
  }
  Result tuneHeartbeat(uint32_t frequency, uint32_t sensitivity) override {
    return withStore(
        [&](NodeTableStore& store) { return store.tuneHeartbeat(frequency, sensitivity); });
  }
  Result managedNodes(std::vector<ManagedNodeEntry>* out) override {
    return withStore([&](NodeTableStore& store) { return store.managedNodes(out); });
  }
  Result nodeGroups(std::vector<NodeGroupEntry>* out) override {
    return withStore([&](NodeTableStore& store) { return store.nodeGroups(out); });
  }
  Result distinguished(bool* out) override {
    return withStore([&](NodeTableStore& store) { return store.distinguished(out); });
  }
  Result heartbeat(HeartbeatTuning* out) override {
    return withStore([&](NodeTableStore& store) { return store.heartbeat(out); });
  }

  void reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    store_.reset();
  }

 private:
  // Runs a call on the store, making and loading it first when needed. A
  // failed load is the answer of the call that triggered it; the store then
  // goes on from empty tables.
  Result withStore(const std::function<Result(NodeTableStore&)>& call) {
    std::shared_ptr<NodeTableStore> store;
    Result loaded;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!store_) {
        store_ = std::make_shared<NodeTableStore>(inProcessTableFile());
        loaded = store_->load();
      }
      store = store_;
    }
    if (!loaded.ok()) return loaded;
    return call(*store);
  }

  std::mutex mutex_;
  // Shared so that a call in flight keeps its store while a test resets.
  std::shared_ptr<NodeTableStore> store_;
};

InProcessBackend& inProcessStore() {
  static InProcessBackend backend;
  return backend;
}

std::atomic<NodeTableBackend*> installed_backend{nullptr};

}  // namespace

NodeTableBackend& inProcessBackend() {
  return inProcessStore();
}

std::string inProcessTableFile() {
  return quelt_cu::rootPath(kTableFile);
}

void resetInProcessTables() {
  inProcessStore().reset();
}

NodeTableBackend& currentBackend() {
  NodeTableBackend* installed = installed_backend.load();
  return installed ? *installed : linkBackend();
}

void installBackend(NodeTableBackend* backend) {
  installed_backend.store(backend);
}

}  // namespace quelt_di
