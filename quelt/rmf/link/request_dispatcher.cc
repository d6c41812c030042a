/*
 * Serves one request message at a time: dispatch reads the id, operation and class, hands the
 * request to another node when one is named for it, and otherwise calls run. There, names become
 * ids and a class or resource control point is called with a response object that writes its
 * answers into the shared Reply. The Reply sends through DurableReply, which stands between it and
 * the connection. Exceptions thrown while the request is read or run come back to dispatch, which
 * answers them with an error.
 */
#include "request_dispatcher.h"

#include <vector>

#include "../peer/leader_forwarding.h"
#include "durable_reply.h"
#include "link_trace.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/RMTree.h"

namespace quelt_rmf_link {

namespace {

using quelt_link::Map;
using quelt_link::ProtocolError;
using quelt_link::Value;
using quelt_rmf2v::RMRccp;
using quelt_rmf2v::RMRcp;

// A resource control point reserved for the length of one request.
class ReservedRcp {
 public:
  // The handle is converted before the lookup, so a conversion that throws leaves nothing
  // reserved. A handle that matches no resource leaves rcp_ null, and callers must test get()
  // before using it.
  ReservedRcp(RMRccp& rccp, const Value& handle)
      : rcp_(rccp.findAndReserveRcp(quelt_link::toHandle(handle))) {}
  // Pairs with the reservation on every way out of run, exceptions included.
  ~ReservedRcp() {
    if (rcp_) rcp_->unreserve();
  }
  // A copy would unreserve the same resource a second time.
  ReservedRcp(const ReservedRcp&) = delete;
  ReservedRcp& operator=(const ReservedRcp&) = delete;
  RMRcp* get() const { return rcp_; }

 private:
  RMRcp* rcp_;
};

// The handle argument, or nullptr when the request is about the class.
const Value* handleArgument(const Map& args) {
  // A missing key and an explicit nil mean the same here. The pointer refers into args and is good
  // only as long as that map.
  auto it = args.find("handle");
  return it == args.end() || it->second.isNil() ? nullptr : &it->second;
}

// For arguments an operation cannot do without: the exception ends up as the error reply in
// dispatch. Only absence is checked, so a nil value is passed on to the caller's own conversion.
const Value& argument(const Map& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) throw ProtocolError(std::string("request argument missing: ") + name);
  return it->second;
}

// An empty array is accepted and gives an empty vector, so the control point is then called with a
// count of 0.
std::vector<qz_resource_handle_t> handlesArgument(const Map& args) {
  std::vector<qz_resource_handle_t> handles;
  for (const Value& handle : argument(args, "handles").asArray())
    handles.push_back(quelt_link::toHandle(handle));
  return handles;
}

// Structured data of an optional argument ("options", "input"): nil or
// absent gives no value.
quelt_cu::OwnedValue structuredArgument(const Map& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->second.isNil()) return quelt_cu::OwnedValue();
  // The result owns its data, so callers keep it in a local for as long as the control point uses
  // the pointer taken from it.
  quelt_cu::OwnedValue value = quelt_link::toOwned(it->second);
  if (value.type() != QZ_SD_PTR)
    throw ProtocolError(std::string("request argument is not structured data: ") + name);
  return value;
}

// Reads ptr_sd only when the type says that this union member is set. The pointer is borrowed from
// value; an argument that was left out becomes nullptr.
const qz_structured_data_t* structuredData(const quelt_cu::OwnedValue& value) {
  return value.type() == QZ_SD_PTR ? value.value().ptr_sd : nullptr;
}

// Adds one answer but does not send the reply, so several failures can be gathered. An unknown
// attribute X in a query, for example, gives "a" = "attr_error", "n" = "X" and the error under
// "e".
void answerError(Reply& reply, const char* kind, const char* name_key, const std::string& name,
                 int common_id, const char* function) {
  Map fields{{"a", kind}, {"e", quelt_link::fromError(commonError(common_id, function).get())}};
  if (name_key) fields[name_key] = name;
  reply.add(std::move(fields));
}

// The attribute values of a set or define request, mapped to ids. Names the
// class cannot take are answered through reject (name, common error id).
struct MappedValues {
  // Must live as long as values is in use, because the unions there can point into these blocks.
  std::vector<quelt_cu::OwnedValue> owned;
  // Entry i belongs to owned[i]; a rejected name appears in neither vector.
  std::vector<rm_attribute_value_t> values;
};

// A bad name goes to reject and the loop carries on, while a malformed pair throws and fails the
// whole request. Three pairs with an unknown name in the middle give two mapped values and one
// call of reject.
template <typename Reject>
MappedValues mapAttributeValues(const ClassNames& names, Scope scope, const Value& attrs,
                                int dynamic_error, Reject reject) {
  MappedValues mapped;
  for (const Value& pair : attrs.asArray()) {
    const quelt_link::Array& item = pair.asArray();
    if (item.size() != 2) throw ProtocolError("attribute value is not a [name, value] pair");
    const std::string& name = item[0].asString();
    std::optional<AttributeRef> ref = names.findAttribute(scope, name);
    if (!ref) {
      reject(name, kCommonUnknownAttribute);
      continue;
    }
    // Dynamic attributes cannot be written; the caller picks the error, kCommonNotAtDefine for
    // define and kCommonReadOnly for set.
    if (!ref->persistent) {
      reject(name, dynamic_error);
      continue;
    }
    // The value union holds the pointer to the owned block, which a move of
    // the owner keeps in place.
    mapped.owned.push_back(quelt_link::toOwned(item[1]));
    const quelt_cu::OwnedValue& value = mapped.owned.back();
    mapped.values.push_back({ref->id, value.type(), value.value()});
  }
  return mapped;
}

// The operations that may change what the registry holds.
bool isChangingOp(const std::string& op) {
  // An operation that is not listed is answered without waiting for the disk, so a new one in run
  // that changes the registry has to be added here too.
  static const char* const kChanging[] = {"define", "undefine", "set",   "action",
                                          "online", "offline",  "reset", "refresh"};
  for (const char* changing : kChanging)
    if (op == changing) return true;
  return false;
}

}  // namespace

void RequestDispatcher::dispatch(const Value& request) {
  const uint64_t id = answerId(request);
  if (id == 0) {
    linkTrace()->recordString(kTraceErrors, "request without an id dropped");
    return;
  }
  // A change is answered as done only once it is on disk: the reply of a
  // changing request waits for the manager's registry to be written and the
  // Noxel node-table commits to be flushed (writes and flushes that the
  // replies of requests served at the same time share). A reply the control
  // point sends while it runs the request is held until it returns.
  quelt_rmf::RMTree* tree = rmcp_.getTree();
  DurableReply durable(tree, send_);
  auto reply = std::make_shared<Reply>(id, durable.send());
  // Declared outside the try block so that the handlers can name the request in their traces, even
  // when reading these fields is what failed.
  std::string op = "?";
  std::string class_name;
  try {
    op = request.at("op").asString();
    class_name = request.at("class").asString();
    // Without a tree there is no registry to wait for, so the reply is not marked.
    if (tree && isChangingOp(op)) durable.markChanging();
    static const Map kNoArguments;
    const Value* args = request.find("args");
    const Map& arguments = args && !args->isNil() ? args->asMap() : kNoArguments;
    RMRccp* rccp = rmcp_.findRccpByName(class_name.c_str());
    if (!rccp) {
      reply->send(commonError(kCommonClassNotSupported, "dispatch").get());
      return;
    }
    // A changing request that another node runs (the group leader) goes
    // there; its reply is this reply.
    if (const uint64_t target = quelt_rmf_peer::targetOfRequest(*rccp, op, arguments);
        target != 0 && target != rmcp_.getNodeId()) {
      // A target of 0 or this node's own id goes on to be served here, so a node does not forward
      // a request to itself.
      reply->sendForwarded(
          quelt_rmf_peer::forwardRequest(rmcp_, target, class_name, op, arguments));
      return;
    }
    bool must_complete = false;
    {
      // The scope covers run alone. If run throws, unwinding closes it before a handler below
      // sends the error.
      DurableReply::Serving serving(durable);
      must_complete = run(op, *rccp, arguments, reply);
    }
    // The control point may already have completed the reply through its response object.
    // Operations that only add answers, such as query_d, leave it unsent, and this is where it
    // normally goes out.
    if (!reply->sent()) {
      if (must_complete)
        linkTrace()->recordString(kTraceErrors,
                                  "request %s on %s returned without completing its response; "
                                  "replying with the answers so far",
                                  op.c_str(), class_name.c_str());
      reply->send();
    }
  } catch (const std::exception& e) {
    // send gives false when a reply has already gone out; the requester has had its one answer, so
    // the error can only be traced.
    quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
    if (!reply->send(err.get()))
      linkTrace()->recordString(kTraceErrors, "request %s on %s failed after its reply: %s",
                                op.c_str(), class_name.c_str(), e.what());
  } catch (...) {
    // Catches what does not derive from std::exception, which has no text to map, and keeps it
    // from leaving dispatch.
    if (!reply->send(commonError(kCommonFailure, "dispatch").get()))
      linkTrace()->recordString(kTraceErrors, "request %s on %s failed after its reply", op.c_str(),
                                class_name.c_str());
  }
  durable.release();
}

// The response objects below are locals of this function, so a control point must not use the
// pointer it is given after run has returned.
bool RequestDispatcher::run(const std::string& op, RMRccp& rccp, const Map& args,
                            const std::shared_ptr<Reply>& reply) {
  // Declared before the response objects that are given its address, so it is destroyed after
  // them.
  const ClassNames names(rccp.getClassDefinition());
  const Value* handle = handleArgument(args);
  // The presence of a handle alone decides whether names are looked up among those of a resource
  // or those of the class.
  const Scope scope = handle ? Scope::kResource : Scope::kClass;
  std::unique_ptr<ReservedRcp> reserved;
  // Resolves the handle argument; false (and the reply's error sent) when it
  // names no resource of the class.
  auto resolve = [&](bool required) {
    // With required false, a request without a handle succeeds and leaves reserved empty; the
    // branches below take that as the class.
    if (!handle) {
      if (required) throw ProtocolError("request argument missing: handle");
      return true;
    }
    // Kept in the outer variable so that the reservation lasts until run returns, beyond the
    // control point's call.
    reserved = std::make_unique<ReservedRcp>(rccp, *handle);
    if (reserved->get()) return true;
    reply->send(commonError(kCommonUnknownHandle, op.c_str()).get());
    return false;
  };

  if (op == "enumerate") {
    LinkEnumResponse response(reply);
    auto selection = args.find("selection");
    if (selection != args.end() && !selection->second.isNil())
      rccp.enumerateSelectResources(&response, selection->second.asString().c_str());
    else
      rccp.enumerateResources(&response);
    return true;
  }
  if (op == "validate" || op == "undefine") {
    std::vector<qz_resource_handle_t> handles = handlesArgument(args);
    LinkHandleResponse response(reply);
    const uint32_t count = static_cast<uint32_t>(handles.size());
    if (op == "validate") {
      rccp.validateResourceHandles(&response, handles.data(), count);
    } else {
      quelt_cu::OwnedValue options = structuredArgument(args, "options");
      rccp.undefineResources(&response, structuredData(options), handles.data(), count);
    }
    return true;
  }
  if (op == "define") {
    // One define has one answer, so only the first bad name is reported. With two bad names the
    // reply holds a single "define" answer with a nil handle and the first name's error.
    bool rejected = false;
    MappedValues mapped = mapAttributeValues(
        names, Scope::kResource, argument(args, "attrs"), kCommonNotAtDefine,
        [&](const std::string&, int common_id) {
          if (rejected) return;
          rejected = true;
          reply->add(Map{{"a", "define"},
                         {"h", Value()},
                         {"e", quelt_link::fromError(commonError(common_id, "define").get())}});
        });
    // Leaves before defineResource, so no resource is made from the remaining good attributes;
    // dispatch sends the answer added above.
    if (rejected) return false;
    quelt_cu::OwnedValue options = structuredArgument(args, "options");
    LinkDefineResponse response(reply);
    rccp.defineResource(&response, structuredData(options), mapped.values.data(),
                        static_cast<uint32_t>(mapped.values.size()));
    return true;
  }
  if (op == "query_p" || op == "query_d") {
    if (!resolve(false)) return false;
    const bool persistent = op == "query_p";
    std::vector<int32_t> ids;
    auto requested = args.find("names");
    // No names, nil or an empty list all ask for every attribute of this scope and kind.
    if (requested == args.end() || requested->second.isNil() ||
        requested->second.asArray().empty()) {
      for (const AttributeRef& ref : names.attributes(scope, persistent)) ids.push_back(ref.id);
    } else {
      for (const Value& name : requested->second.asArray()) {
        std::optional<AttributeRef> ref = names.findAttribute(scope, name.asString());
        // A name of the other kind counts as unknown: a dynamic attribute asked for through
        // query_p gets kCommonUnknownAttribute.
        if (ref && ref->persistent == persistent)
          ids.push_back(ref->id);
        else
          answerError(*reply, "attr_error", "n", name.asString(), kCommonUnknownAttribute,
                      op.c_str());
      }
    }
    // Skips the call when every requested name was refused; dispatch then sends the attr_error
    // answers gathered so far.
    if (ids.empty()) return false;
    LinkValueResponse response(reply, {&names, scope, persistent});
    const uint32_t count = static_cast<uint32_t>(ids.size());
    // Null means the class here, since an unknown handle has already ended the request in resolve.
    RMRcp* rcp = reserved ? reserved->get() : nullptr;
    if (persistent) {
      if (rcp)
        rcp->getAttributeValues(&response, ids.data(), count);
      else
        rccp.getClassAttributeValues(&response, ids.data(), count);
      return true;
    }
    // A report answers what it has and does not complete; an id it has no
    // value for is simply absent from the reply.
    if (rcp)
      rcp->reportDynAttributeValues(ids.data(), count, &response);
    else
      rccp.reportDynAttributeValues(ids.data(), count, &response);
    return false;
  }
  if (op == "set") {
    if (!resolve(false)) return false;
    // Unlike define, set goes ahead in part. With A persistent and B dynamic, B is answered with
    // kCommonReadOnly and A still reaches the control point with a count of 1.
    MappedValues mapped =
        mapAttributeValues(names, scope, argument(args, "attrs"), kCommonReadOnly,
                           [&](const std::string& name, int common_id) {
                             answerError(*reply, "attr", "n", name, common_id, "set");
                           });
    if (mapped.values.empty()) return false;
    LinkIdResponse response(reply, {&names, scope, true});
    const uint32_t count = static_cast<uint32_t>(mapped.values.size());
    if (reserved)
      reserved->get()->setAttributeValues(&response, mapped.values.data(), count);
    else
      rccp.setClassAttributeValues(&response, mapped.values.data(), count);
    return true;
  }
  if (op == "action") {
    if (!resolve(false)) return false;
    const std::string& name = argument(args, "name").asString();
    std::optional<int32_t> action = names.findAction(scope, name);
    if (!action) {
      // Shaped like the answer of an action, with nil output, instead of an error for the whole
      // reply.
      reply->add(
          Map{{"a", "action"},
              {"out", Value()},
              {"e", quelt_link::fromError(commonError(kCommonUnknownAction, nullptr).get())}});
      return false;
    }
    quelt_cu::OwnedValue input = structuredArgument(args, "input");
    LinkActionResponse response(reply);
    if (reserved)
      reserved->get()->invokeAction(&response, *action, structuredData(input));
    else
      rccp.invokeClassAction(&response, *action, structuredData(input));
    return true;
  }
  if (op == "online" || op == "offline" || op == "reset") {
    // A missing handle throws here and an unknown one returns, so reserved is set and non-null
    // from here on.
    if (!resolve(true)) return false;
    LinkSimpleResponse response(reply);
    RMRcp* rcp = reserved->get();
    if (op == "online")
      rcp->online(&response);
    else if (op == "offline")
      rcp->offline(&response);
    else
      rcp->reset(&response);
    return true;
  }
  if (op == "refresh") {
    LinkSimpleResponse response(reply);
    rccp.refreshConfig(&response);
    return true;
  }
  linkTrace()->recordString(kTraceErrors, "unknown request op %s on %s", op.c_str(),
                            rccp.getClassName().c_str());
  // Sent at once, so dispatch finds the reply sent and adds nothing.
  reply->send(commonError(kCommonInvalidRequest, op.c_str()).get());
  return false;
}

}  // namespace quelt_rmf_link
