/*
 * Turns a failed flush of the current backend's commits into an exception, for callers that get no
 * result code.
 */
#include "quelt/di/durable_commits.h"

#include <stdexcept>

#include "quelt/di/node_table_backend.h"

namespace quelt_di {

void makeCommitsDurable(const std::function<void()>& meanwhile) {
  Result flushed = currentBackend().makeCommitsDurable(meanwhile);
  if (!flushed.ok())
    throw std::runtime_error("the Noxel node tables could not be flushed: " + flushed.detail);
}

}  // namespace quelt_di
