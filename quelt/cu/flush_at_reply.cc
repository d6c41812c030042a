/*
 * Marks the calling thread while a FlushAtReply object lives; each destructor restores the earlier
 * state, so scopes nest.
 */
#include "quelt/cu/flush_at_reply.h"

namespace quelt_cu {

namespace {

thread_local bool in_scope = false;

}  // namespace

FlushAtReply::FlushAtReply() : outer_(in_scope) {
  in_scope = true;
}

FlushAtReply::~FlushAtReply() {
  in_scope = outer_;
}

bool FlushAtReply::active() {
  return in_scope;
}

}  // namespace quelt_cu
