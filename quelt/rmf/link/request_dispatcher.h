// Turns the "request" messages routed to this resource manager into calls on
// its class and resource control points, and their answers into one "reply".
#ifndef QUELT_RMF_LINK_REQUEST_DISPATCHER_H
#define QUELT_RMF_LINK_REQUEST_DISPATCHER_H

#include <memory>
#include <string>

#include "link_responses.h"
#include "quelt/link/message.h"

namespace quelt_rmf2v {
class RMRmcp;
class RMRccp;
}  // namespace quelt_rmf2v

namespace quelt_rmf_link {

class RequestDispatcher {
 public:
  RequestDispatcher(quelt_rmf2v::RMRmcp& rmcp, SendMessage send)
      : rmcp_(rmcp), send_(std::move(send)) {}

  // Serves one request on the calling thread (a worker of the connection
  // object) and sends its reply, exactly once, before returning. A request
  // without an id cannot be answered and is only traced.
  void dispatch(const quelt_link::Value& request);

 private:
  // Runs the operation; true when it is one whose response the control
  // point must complete (so an uncompleted one is a fault worth a trace).
  bool run(const std::string& op, quelt_rmf2v::RMRccp& rccp, const quelt_link::Map& args,
           const std::shared_ptr<Reply>& reply);

  quelt_rmf2v::RMRmcp& rmcp_;
  SendMessage send_;
};

}  // namespace quelt_rmf_link

#endif
