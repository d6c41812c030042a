#include "quelt/rmf/RMTree.h"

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

}  // namespace quelt_rmf
