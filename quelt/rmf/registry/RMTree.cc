#include "quelt/rmf/RMTree.h"

#include "quelt/cu/flush_at_reply.h"
#include "quelt/cu/root.h"
#include "quelt/rmf/RMTable.h"
#include "tree_state.h"

namespace quelt_rmf {

using registry_detail::TreeState;

RMTree::RMTree(const std::string& path) {
  if (path.empty()) throw RMRegistryError("a registry tree needs a path");
  const std::string file = quelt_cu::rootPath(path);
  if (!quelt_cu::makeParentDirectories(file))
    throw RMRegistryError("cannot create the directories of registry database " + file);
  state_ = std::make_unique<TreeState>(path, file);
}

RMTree::~RMTree() {
  // Tables go first, while the database they came from is still open.
  std::set<RMTable*> open;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    open.swap(state_->open);
  }
  for (RMTable* table : open) delete table;
}

const std::string& RMTree::path() const {
  return state_->path;
}

void RMTree::mountTree() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->mounts;
}

void RMTree::unmountTree() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->mounts == 0)
    throw RMRegistryError("registry tree " + state_->path + " is not mounted");
  --state_->mounts;
}

bool RMTree::isMounted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->mounts > 0;
}

void RMTree::closeTable(RMTable* table) {
  if (!table) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->open.erase(table) == 0)
    throw RMRegistryError("the table is not open in registry tree " + state_->path);
  delete table;
}

void RMTree::makeDurable() {
  TreeState& state = *state_;
  std::unique_lock<std::mutex> lock(state.durable_mutex);
  const uint64_t ticket = ++state.tickets;
  while (state.durable_through < ticket) {
    if (state.failed_through >= ticket) throw RMRegistryError(state.failure);
    if (state.writing) {
      state.durable_changed.wait(lock);
      continue;
    }
    // This caller writes for every ticket taken so far.
    state.writing = true;
    const uint64_t covered = state.tickets;
    lock.unlock();
    std::string failure;
    try {
      {
        // The pending rows are written under the tree's lock, unflushed;
        // the flush that follows runs without it, so that the next
        // requests change the tables meanwhile. It also makes durable the
        // commits that replies' requests wrote unflushed.
        quelt_cu::FlushAtReply written_unflushed;
        std::lock_guard<std::mutex> tree_lock(state.mutex);
        for (auto& [path, weak] : state.stores)
          if (std::shared_ptr<registry_detail::TableStore> store = weak.lock()) store->sync();
      }
      state.db.flushJournal();
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "the registry could not be written";
    }
    lock.lock();
    state.writing = false;
    if (failure.empty()) {
      state.durable_through = covered;
    } else {
      state.failed_through = covered;
      state.failure = "registry tree " + state.path + ": " + failure;
    }
    state.durable_changed.notify_all();
  }
}

}  // namespace quelt_rmf
