// The send of a changing request's reply, which goes only once what the
// request changed is durable: the rows of the manager's registry tree and
// the commits of the Noxel node tables. A reply that the control point
// sends on the serving thread while it still runs the request (and so,
// often, while it holds its class lock) is held until the request returns,
// and made durable then: the write and the flushes are then shared with the
// replies of the requests that the class serves meanwhile, instead of
// running one at a time under the lock. A reply sent from another thread,
// or after the request returned, is made durable and sent at once.
#ifndef QUELT_RMF_LINK_DURABLE_REPLY_H
#define QUELT_RMF_LINK_DURABLE_REPLY_H

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "link_responses.h"
#include "quelt/cu/flush_at_reply.h"

namespace quelt_rmf {
class RMTree;
}

namespace quelt_rmf_link {

class DurableReply {
 public:
  DurableReply(quelt_rmf::RMTree* tree, SendMessage inner);

  // The send to give the request's Reply; durability is waited for only
  // once markChanging was called.
  SendMessage send();
  void markChanging();

  // While a Serving lives, the request runs on this thread: a reply sent on
  // it is held, and the stores may leave their flushes to the reply.
  class Serving {
   public:
    explicit Serving(DurableReply& reply);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    DurableReply& reply_;
    std::optional<quelt_cu::FlushAtReply> unflushed_;
  };

  // Sends the held reply, if any, once durable. Call after the request
  // returned, outside every lock of the control point.
  void release();

 private:
  struct Shared {
    std::mutex mutex;
    bool changing = false;
    bool holding = false;
    std::thread::id serving;
    std::optional<quelt_link::Value> held;
  };
  static bool sendDurable(quelt_rmf::RMTree* tree, const SendMessage& inner,
                          const quelt_link::Value& message);

  quelt_rmf::RMTree* tree_;
  SendMessage inner_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quelt_rmf_link

#endif
