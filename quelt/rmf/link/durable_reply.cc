/*
 * Puts a send function in front of the link's own that first makes a changing request's effects
 * durable. markChanging switches this on, a Serving marks the span in which a reply from the same
 * thread is parked, and release sends the parked one afterwards. The returned function shares the
 * state by pointer, so it does not need the DurableReply itself to stay alive.
 */
#include "durable_reply.h"

#include "link_trace.h"
#include "quelt/di/durable_commits.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMTree.h"

namespace quelt_rmf_link {

using quelt_link::Value;

DurableReply::DurableReply(quelt_rmf::RMTree* tree, SendMessage inner)
    : tree_(tree), inner_(std::move(inner)), shared_(std::make_shared<Shared>()) {}

void DurableReply::markChanging() {
  std::lock_guard<std::mutex> guard(shared_->mutex);
  shared_->changing = true;
}

SendMessage DurableReply::send() {
  return [tree = tree_, inner = inner_, shared = shared_](const Value& message) {
    {
      std::lock_guard<std::mutex> guard(shared->mutex);
      if (!shared->changing) return inner(message);
      if (shared->holding && shared->serving == std::this_thread::get_id()) {
        shared->held = message;
        return true;
      }
    }
    return sendDurable(tree, inner, message);
  };
}

DurableReply::Serving::Serving(DurableReply& reply) : reply_(reply) {
  std::lock_guard<std::mutex> guard(reply_.shared_->mutex);
  // A request not marked as changing by now gets neither holding nor deferred flushes, so
  // markChanging has to come first.
  if (!reply_.shared_->changing) return;
  reply_.shared_->holding = true;
  reply_.shared_->serving = std::this_thread::get_id();
  unflushed_.emplace();
}

DurableReply::Serving::~Serving() {
  std::lock_guard<std::mutex> guard(reply_.shared_->mutex);
  reply_.shared_->holding = false;
}

void DurableReply::release() {
  std::optional<Value> held;
  {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->holding = false;
    // The swap empties the slot under the lock; the durable write and the send then run without
    // it.
    held.swap(shared_->held);
  }
  if (held) sendDurable(tree_, inner_, *held);
}

bool DurableReply::sendDurable(quelt_rmf::RMTree* tree, const SendMessage& inner,
                               const Value& message) {
  try {
    // The registry's write runs while the Noxel daemon flushes.
    quelt_di::makeCommitsDurable([tree] {
      if (tree) tree->makeDurable();
    });
  } catch (const std::exception& e) {
    linkTrace()->recordString(kTraceErrors, "a change could not be made durable: %s", e.what());
    // A failed write still answers the request, with the same message plus an error field.
    Value failed = message;
    quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
    failed["error"] = quelt_link::fromError(err.get());
    return inner(failed);
  }
  return inner(message);
}

}  // namespace quelt_rmf_link
