// The flush of the node-table commits that a thread made in a FlushAtReply
// scope (quelt/cu/flush_at_reply.h): such a commit is answered once the
// Noxel daemon wrote it, and is durable only after this call, which the
// resource-manager framework makes before it sends the reply of the request
// that committed. One flush serves every commit answered before it started.
#ifndef QUELT_DI_DURABLE_COMMITS_H
#define QUELT_DI_DURABLE_COMMITS_H

#include <functional>

namespace quelt_di {

// Returns once every commit of the process answered unflushed before the
// call is on disk; throws std::runtime_error with the reason when the flush
// failed or the daemon could not be reached. meanwhile (the caller's own
// flushes, say) runs once, while the daemon flushes; what it throws is
// thrown once the flush is over.
void makeCommitsDurable(const std::function<void()>& meanwhile = [] {});

}  // namespace quelt_di

#endif
