// The C API of the client interface over quelt_mc::Session.
#include "quelt/mc/mc.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "domain.h"
#include "quelt/cu/error.h"
#include "quelt/mc/session.h"
#include "responses.h"

using quelt_link::Array;
using quelt_link::Map;
using quelt_link::Value;
using quelt_mc::Responses;
using quelt_mc::SessionError;

// Turns C calls into requests to a daemon and its replies into C responses that the caller frees.
// A call finds its session in a table, checks its arguments, sends a request and hands out a
// response block; exceptions become result codes on the way out. With a domain, enumerations and
// registrations go to the members side by side and are merged, while a request on a handle goes to
// the member that owns it. Events come back through mc_dispatch_1, which maps the registration id
// to a callback and runs it. This record holds what those calls share; registration_mutex guards
// its registration data.
struct mc_session {
  struct Callback {
    mc_event_cb_t* function;
    void* argument;
    // Kept because later requests about the registration, to remove it or to make it on a joining
    // member, are addressed by class name and the caller gives only an id.
    std::string class_name;
  };
  // A registration on a management domain: the id each member gave it.
  struct MemberRegistration {
    // The member's index in the domain; 0 is this node's own daemon.
    size_t member;
    mc_reg_id_t id;
  };
  std::unique_ptr<quelt_mc::Session> link;
  // The other nodes of a management-domain session; nullptr when the session
  // reaches this node only. Declared after link, so it goes first.
  std::unique_ptr<quelt_mc::Domain> domain;
  // Guards the registering count, the callbacks and the domain registration maps. It is not held
  // while a request is under way, so a slow daemon does not stop the dispatcher. Where the
  // domain's membership lock is needed too, that one is taken first.
  std::mutex registration_mutex;
  // Signalled when a Registering ends; the dispatcher waits on it with an event whose registration
  // it does not know yet.
  std::condition_variable registration_done;
  // A count and not a flag, since registrations from several threads and from joining members can
  // overlap.
  int registering = 0;
  // Keyed by the id the caller was given: the daemon's own id without a domain, the session's own
  // id with one.
  std::map<mc_reg_id_t, Callback> callbacks;
  // Domain registrations: the session's own ids, handed to the caller, and
  // the members' ids behind each.
  mc_reg_id_t next_domain_registration = 1;
  // An entry may hold an empty list while nodes are still joining and none has taken the
  // registration yet.
  std::map<mc_reg_id_t, std::vector<MemberRegistration>> member_registrations;
  // The way back, from a member's id to the session's. The member is part of the key because two
  // daemons may give out the same number: {0, 7} can stand for registration 1 and {2, 7} for
  // registration 2.
  std::map<std::pair<size_t, mc_reg_id_t>, mc_reg_id_t> domain_registration_of;
  // What each domain registration asked for, given to members that join.
  std::map<mc_reg_id_t, Map> domain_registration_args;
  // Counts the registrations made on members as they join, for a
  // registration that waits for a joining member to take it.
  std::atomic<uint64_t> registrations_completed{0};
  // Held by mc_dispatch_1 for its whole run, callbacks included, so one thread at a time
  // dispatches a session.
  std::mutex dispatch_mutex;

  // The domain's table reader calls into this record: it stops first.
  ~mc_session() {
    // Members are destroyed in reverse order of declaration, so the mutex and maps above would go
    // before the domain does. Ending the domain here, while they still exist, keeps its reader
    // from using them after that.
    if (domain) domain->end();
  }

  // The session that serves a request on the handle.
  quelt_mc::Session& ownerOf(const qz_resource_handle_t& handle) {
    return domain ? domain->member(domain->ownerOf(handle)) : *link;
  }
  // The same for a request on a resource or, without one, on a class.
  quelt_mc::Session& serving(const qz_resource_handle_t* resource) {
    // A class request has no handle to find an owner by, so it runs on the session's own link even
    // when there is a domain.
    return resource ? ownerOf(*resource) : *link;
  }
};

namespace {

// Guards the table of open sessions and nothing inside a session; it is held for a lookup or a
// change of the table, not during requests.
std::mutex sessions_mutex;
std::map<mc_sess_hndl_t, std::shared_ptr<mc_session>>& sessions() {
  // Allocated once and not deleted, so the table stays usable for calls made while the process
  // runs its static destructors.
  static auto* open_sessions = new std::map<mc_sess_hndl_t, std::shared_ptr<mc_session>>();
  return *open_sessions;
}

// Returns a shared owner, so a session ended by another thread stays in memory until the call
// using it returns. The handle serves as a lookup key and is not dereferenced, so a NULL or closed
// handle gives MC_EINVALID.
std::shared_ptr<mc_session> findSession(mc_sess_hndl_t handle) {
  std::lock_guard lock(sessions_mutex);
  auto it = sessions().find(handle);
  if (it == sessions().end()) throw SessionError(MC_EINVALID, "the session is not open");
  return it->second;
}

int fail(int code, const char* call, const std::string& reason) {
  // The positional format puts the call before the reason, as in "mc_start_session_2: the session
  // pointer is NULL". The code is returned so that callers can write return fail(...).
  cu_set_error_1(code, nullptr, "qzmc.cat", 1, code, "%1$s: %2$s", call, reason.c_str());
  return code;
}

// Runs a call, turning its exceptions into a result code and last error.
template <typename Body>
int guarded(const char* call, Body&& body) {
  // The handlers run from special to general: bad_alloc is itself a std::exception, so the last
  // handler would report it as a bad answer if it came earlier.
  try {
    return body();
  } catch (const SessionError& e) {
    return fail(e.code(), call, e.what());
  } catch (const quelt_link::ProtocolError& e) {
    return fail(MC_EPROTOCOL, call, std::string("bad answer from the daemon: ") + e.what());
  } catch (const std::bad_alloc&) {
    return fail(MC_ENOMEM, call, "memory ran out");
  } catch (const std::exception& e) {
    // Whatever other standard exception comes out of a body counts as a protocol error, since
    // bodies spend their time taking replies apart.
    return fail(MC_EPROTOCOL, call, std::string("bad answer from the daemon: ") + e.what());
  }
}

// Reports by throwing, so it belongs inside a guarded body, where the exception becomes
// MC_EINVALID with this text as the reason.
void require(bool condition, const char* what) {
  if (!condition) throw SessionError(MC_EINVALID, what);
}

mc_error_t noError() {
  // The text is a literal with static storage, so a response can carry it without owning it.
  return mc_error_t{0, ""};
}

// The parts of a reply: the request's error (or nullptr) and its answers.
struct ReplyView {
  // Both pointers lead into the reply that was viewed, so that Value must outlive the view.
  // Callers therefore keep the reply in a local variable and do not pass a temporary.
  const Value* error = nullptr;
  const Array* answers = nullptr;
};

ReplyView view(const Value& reply) {
  // Static, because the view returned for a reply without answers points at it. Callers can then
  // loop over answers without testing for nullptr.
  static const Array kNone;
  ReplyView parts;
  parts.error = reply.find("error");
  // An error sent as nil means the same as no error field.
  if (parts.error && parts.error->isNil()) parts.error = nullptr;
  const Value* answers = reply.find("answers");
  parts.answers = answers && !answers->isNil() ? &answers->asArray() : &kNone;
  return parts;
}

const std::string& kindOf(const Value& answer) {
  // The answer's kind, such as "values", "handles" or "registered", decides how the caller reads
  // the rest. The reference points into the answer.
  return answer.at("a").asString();
}

Array nameList(const char* const* names, uint32_t count) {
  // NULL with a count of zero is a valid empty list; NULL with a count would be read through in
  // the loop.
  require(names || count == 0, "a name list is NULL with a non-zero count");
  Array list;
  for (uint32_t i = 0; i < count; ++i) {
    require(names[i] != nullptr, "a name of the list is NULL");
    list.emplace_back(names[i]);
  }
  return list;
}

Array attributeList(const mc_attribute_t* attrs, uint32_t count) {
  require(attrs || count == 0, "an attribute list is NULL with a non-zero count");
  Array list;
  for (uint32_t i = 0; i < count; ++i) {
    require(attrs[i].mc_at_name != nullptr, "an attribute has no name");
    // The type tells fromQzValue which member of the value union to read, so it is checked before
    // the conversion. QZ_NONE is refused separately, as an attribute must carry a value.
    require(cu_dtc_valid(attrs[i].mc_at_dtype) && attrs[i].mc_at_dtype != QZ_NONE,
            "an attribute has an unknown data type");
    // Each attribute travels as a two-element array of name and value.
    list.emplace_back(Array{Value(attrs[i].mc_at_name),
                            quelt_link::fromQzValue(attrs[i].mc_at_dtype, attrs[i].mc_at_value)});
  }
  return list;
}

Value structuredData(const qz_structured_data_t* data) {
  // No structured data is sent as nil, so the optional options and input arguments of the C calls
  // need no test of their own.
  if (!data) return Value();
  qz_value_t value;
  // The union's pointer member is not const, so the caller's const has to be cast away to pass the
  // data in.
  value.ptr_sd = const_cast<qz_structured_data_t*>(data);
  return quelt_link::fromQzValue(QZ_SD_PTR, value);
}

qz_resource_handle_t nullHandle() {
  // The braces clear every field. mc_define_resource_bp_1 relies on cu_handle_is_null recognising
  // this value as "no handle yet".
  qz_resource_handle_t handle{};
  return handle;
}

// The class a request on a resource (or, without one, on a class) goes to;
// sets the request's "handle" argument.
std::string targetOf(mc_session& session, const qz_resource_handle_t* resource,
                     const char* class_name, Map& args) {
  // The handle decides when both are given; class_name is then not looked at. Asking the member
  // that serves the handle for its class keeps the lookup and the later request on the same
  // daemon.
  if (resource) {
    args["handle"] = quelt_link::fromHandle(*resource);
    return session.serving(resource).classOfHandle(*resource);
  }
  require(class_name && *class_name, "no class name");
  // A class request still carries the "handle" key, with nil as its value.
  args["handle"] = Value();
  return class_name;
}

// Query and set share their response: values, and per-attribute errors.
int attributeRequest(const char* call, mc_sess_hndl_t handle, mc_attribute_rsp_t** response,
                     const qz_resource_handle_t* resource, const char* class_name,
                     const std::string& op, const std::function<Map()>& make_args) {
  return guarded(call, [&] {
    // Checked first and then cleared, so that any later failure leaves the caller with nullptr and
    // not a stale pointer.
    require(response != nullptr, "the response pointer is NULL");
    *response = nullptr;
    // The arguments are built inside the guarded body because the list builders throw on bad
    // input. They come before the session lookup, so with both a bad list and a closed session the
    // list is what gets reported.
    Map args = make_args();
    auto session = findSession(handle);
    std::string target = targetOf(*session, resource, class_name, args);
    quelt_mc::Session& via = session->serving(resource);
    // The reply stays in a local until the response is complete, since the view and the loops
    // below read from it by pointer.
    Value reply = via.request(target, op, std::move(args));
    ReplyView parts = view(reply);
    // Owns the response and what its pointers lead to until handOut; an exception before that
    // frees everything built so far.
    auto holder = std::make_unique<Responses<mc_attribute_rsp_t>>(1);
    mc_attribute_rsp_t& out = (*holder)[0];
    out.mc_error = noError();
    out.mc_rsrc_hndl = resource ? *resource : nullHandle();
    holder->noteError(out.mc_error, parts.error);
    std::vector<mc_attribute_t> attrs;
    std::vector<mc_attr_error_t> errors;
    for (const Value& answer : *parts.answers) {
      const std::string& kind = kindOf(answer);
      if (kind == "values") {
        for (const Value& pair : answer.at("vals").asArray())
          attrs.push_back(holder->attribute(pair));
      } else if (kind == "attr_error" || kind == "attr") {
        // An attribute answer without an error has nothing to report and adds no entry, so
        // mc_attr_error_count counts failures, not attributes asked for.
        const Value* err = answer.find("e");
        if (!err || err->isNil()) continue;
        mc_attr_error_t entry{holder->text(answer.at("n").asString()), noError()};
        // The error is noted twice: in the attribute's own entry and in the response as a whole,
        // so a caller that checks only mc_error still learns that something failed.
        holder->noteError(entry.mc_error, err);
        holder->noteError(out.mc_error, err);
        errors.push_back(entry);
      } else {
        // Answers of other kinds count only for the error they may carry.
        holder->noteError(out.mc_error, answer.find("e"));
      }
    }
    // The count is read before the vector is moved into the holder on the next line; read
    // afterwards, it could no longer be relied on.
    out.mc_attr_count = static_cast<uint32_t>(attrs.size());
    out.mc_attrs = holder->list(std::move(attrs));
    out.mc_attr_error_count = static_cast<uint32_t>(errors.size());
    out.mc_attr_errors = holder->list(std::move(errors));
    *response = quelt_mc::handOut(std::move(holder));
    // MC_OK means that a response was delivered. An error reported by the daemon is in its
    // mc_error, so callers must check both.
    return MC_OK;
  });
}

int queryRequest(const char* call, mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                 const qz_resource_handle_t* resource, const char* class_name, const char* op,
                 const char* const* names, uint32_t name_count) {
  // The lambda captures by reference, which holds because attributeRequest calls it before
  // returning. It defers nameList until the guarded body can catch its exceptions.
  return attributeRequest(call, session, response, resource, class_name, op, [&] {
    return Map{{"names", nameList(names, name_count)}};
  });
}

// A request on one handle answered by a handle-and-error response.
int handleRequest(const char* call, mc_sess_hndl_t handle, mc_rsrc_hndl_rsp_t** response,
                  qz_resource_handle_t resource, const std::string& op,
                  const std::function<Map()>& make_args) {
  return guarded(call, [&] {
    require(response != nullptr, "the response pointer is NULL");
    *response = nullptr;
    // Runs inside the guarded body so that a failed conversion becomes a result code.
    Map args = make_args();
    auto session = findSession(handle);
    // One session both names the handle's class and takes the request, so with a domain the
    // request reaches the member that owns the resource.
    quelt_mc::Session& via = session->ownerOf(resource);
    std::string target = via.classOfHandle(resource);
    Value reply = via.request(target, op, std::move(args));
    ReplyView parts = view(reply);
    auto holder = std::make_unique<Responses<mc_rsrc_hndl_rsp_t>>(1);
    mc_rsrc_hndl_rsp_t& out = (*holder)[0];
    out.mc_error = noError();
    // The handle is echoed even when the request failed, so a caller can tell which resource the
    // error is about.
    out.mc_rsrc_hndl = resource;
    holder->noteError(out.mc_error, parts.error);
    // These answers hold nothing but errors for this response, so their kinds are not looked at.
    for (const Value& answer : *parts.answers) holder->noteError(out.mc_error, answer.find("e"));
    *response = quelt_mc::handOut(std::move(holder));
    return MC_OK;
  });
}

int actionRequest(const char* call, mc_sess_hndl_t handle, mc_action_rsp_t** response,
                  uint32_t* count, const qz_resource_handle_t* resource, const char* class_name,
                  const char* action_name, const qz_structured_data_t* input) {
  return guarded(call, [&] {
    // Both output pointers are checked before either is written, then cleared, so a failure later
    // on leaves a NULL response and a count of 0.
    require(response != nullptr && count != nullptr, "a response pointer is NULL");
    *response = nullptr;
    *count = 0;
    require(action_name && *action_name, "no action name");
    auto session = findSession(handle);
    Map args;
    std::string target = targetOf(*session, resource, class_name, args);
    args["name"] = action_name;
    args["input"] = structuredData(input);
    quelt_mc::Session& via = session->serving(resource);
    Value reply = via.request(target, "action", std::move(args));
    ReplyView parts = view(reply);
    auto holder = std::make_unique<Responses<mc_action_rsp_t>>(1);
    mc_action_rsp_t& out = (*holder)[0];
    out.mc_error = noError();
    out.mc_rsrc_hndl = resource ? *resource : nullHandle();
    holder->noteError(out.mc_error, parts.error);
    std::vector<qz_structured_data_t*> data;
    for (const Value& answer : *parts.answers) {
      holder->noteError(out.mc_error, answer.find("e"));
      const Value* output = answer.find("out");
      // An answer without output adds no element, so mc_data_count can be smaller than the number
      // of answers.
      if (!output || output->isNil()) continue;
      quelt_cu::OwnedValue value = quelt_link::toOwned(*output);
      // ptr_sd is read from the value below, which is valid only for this type. The throw fails
      // the whole call, and the holder frees the outputs already kept.
      if (value.type() != QZ_SD_PTR)
        throw quelt_link::ProtocolError("an action output is not structured data");
      // The holder takes ownership of the value; the list stores only the pointer into it, which
      // stays good until the response is released.
      data.push_back(holder->keep(std::move(value)).ptr_sd);
    }
    // All outputs go into the one response, which is why the caller's count is set to 1 however
    // many answers came.
    out.mc_data_count = static_cast<uint32_t>(data.size());
    out.mc_data = holder->list(std::move(data));
    *response = quelt_mc::handOut(std::move(holder));
    *count = 1;
    return MC_OK;
  });
}

// Builds the C form of an event message.
mc_event_2_t* toEvent(const Value& message) {
  // The event is a response like any other: whoever receives it releases it as a whole, with its
  // texts and attributes.
  auto holder = std::make_unique<Responses<mc_event_2_t>>(1);
  mc_event_2_t& event = (*holder)[0];
  event.mc_error = noError();
  // This is the id as the sending daemon knows it. With a domain the dispatcher replaces it by the
  // session's own id before the callback sees it.
  event.mc_reg_id = static_cast<mc_reg_id_t>(message.at("reg").asUint());
  if (const Value* flags = message.find("flags"); flags && !flags->isNil())
    event.mc_flags = static_cast<uint32_t>(flags->asUint());
  // A missing class becomes an empty text, not NULL, so a callback can read the name without a
  // test.
  if (const Value* name = message.find("class"); name && name->isString())
    event.mc_class_name = holder->text(name->asString());
  else
    event.mc_class_name = "";
  event.mc_rsrc_hndl = nullHandle();
  if (const Value* resource = message.find("handle"); resource && !resource->isNil())
    event.mc_rsrc_hndl = quelt_link::toHandle(*resource);
  if (const Value* node = message.find("node"); node && node->isString())
    event.mc_node_name = holder->text(node->asString());
  // An error inside an event is part of what the callback receives; it does not stop delivery.
  holder->noteError(event.mc_error, message.find("e"));
  std::vector<mc_attribute_t> attrs;
  if (const Value* values = message.find("vals"); values && !values->isNil())
    for (const Value& pair : values->asArray()) attrs.push_back(holder->attribute(pair));
  event.mc_attr_count = static_cast<uint32_t>(attrs.size());
  event.mc_attrs = holder->list(std::move(attrs));
  return quelt_mc::handOut(std::move(holder));
}

std::string programName() {
  // A glibc variable holding the program's name without its directory. It names this client when a
  // session or a domain is opened, with a fixed name in its place when it is empty.
  const char* name = program_invocation_short_name;
  return name && *name ? name : "mc-client";
}

// The error id of a daemon that serves no resource manager of the class.
constexpr int32_t kClassNotSupported = 0x10004;

// Whether a request on every member waits for the nodes of the table read at
// the session's start to be tried: an answer about the whole domain does; a
// registration does not, since the nodes that join later get it as they join.
enum class Reach { whole_domain, members_now };

// A request made on every member of the session (this node's only, without
// a domain), side by side. The replies by member; another node that failed
// or did not answer in time gives none, while a failure of this node's own
// daemon fails the call as on any session.
std::vector<std::optional<Value>> requestEverywhere(mc_session& session,
                                                    const std::string& class_name,
                                                    const std::string& op, const Map& args,
                                                    Reach reach = Reach::whole_domain) {
  // The position in this list is the member number, which callers use to tell whose reply they
  // read; a member without a reply keeps its place as an empty entry.
  std::vector<std::optional<Value>> replies;
  if (!session.domain) {
    // Without a domain the list has one entry, and a failed request throws straight to the caller.
    replies.emplace_back(session.link->request(class_name, op, args));
    return replies;
  }
  quelt_mc::Domain& domain = *session.domain;
  if (reach == Reach::whole_domain) domain.awaitFirstJoinRound();
  std::vector<std::future<std::optional<Value>>> others;
  for (size_t i = 1; i < domain.size(); ++i) {
    // One thread per other member, so a slow node delays the result by its own time and not by the
    // sum of all. The index is captured by value because the loop goes on changing it; the rest
    // may be captured by reference since the threads end before this function does.
    others.push_back(std::async(std::launch::async, [&, i]() -> std::optional<Value> {
      try {
        return domain.member(i).request(class_name, op, args);
      } catch (const SessionError&) {
        // Only a session failure counts as a silent member. Another exception, such as a malformed
        // reply, is stored in the future and thrown by get below.
        return std::nullopt;
      }
    }));
  }
  std::optional<Value> own;
  std::exception_ptr own_failure;
  try {
    // This node is asked on the calling thread, while the other requests are already running.
    own = domain.member(0).request(class_name, op, args);
  } catch (...) {
    // Held back until the other replies have been collected, then thrown again, so the call does
    // not leave while requests that use its arguments are running.
    own_failure = std::current_exception();
  }
  // Pushed even when empty, so that this node stays at index 0 and the others keep their numbers.
  replies.push_back(std::move(own));
  for (auto& other : others) replies.push_back(other.get());
  if (own_failure) std::rethrow_exception(own_failure);
  return replies;
}

// The error of a merged answer: none when any member answered without one;
// else the first error that is more than "class not served", else the first.
class MergedError {
 public:
  // Members reporting 0x10004, 7 and 9 in that order leave 7: it replaces the "class not served"
  // error, and 9 does not replace it. A single member reporting 0, at whatever point, makes the
  // result no error.
  void add(const mc_error_t& member_error) {
    if (member_error.mc_errnum == 0) {
      answered_ = true;
      return;
    }
    if (!first_ ||
        (first_->mc_errnum == kClassNotSupported && member_error.mc_errnum != kClassNotSupported))
      first_ = member_error;
  }
  // With no member added at all the result is also no error, so callers that need a member to have
  // acted must check that themselves.
  mc_error_t result() const { return answered_ || !first_ ? noError() : *first_; }

 private:
  bool answered_ = false;
  std::optional<mc_error_t> first_;
};

// While a registration is made, the dispatcher holds back events of unknown
// registrations, so an event that overtakes the reply still finds its
// callback.
class Registering {
 public:
  // Must exist before the request is sent, since an event can arrive before the reply, and must
  // last until the callback is recorded.
  explicit Registering(mc_session& state) : state_(state) {
    std::lock_guard lock(state_.registration_mutex);
    ++state_.registering;
  }
  ~Registering() {
    // Takes registration_mutex itself, so a scope that records a registration has to release that
    // lock before this destructor runs.
    std::lock_guard lock(state_.registration_mutex);
    --state_.registering;
    // Wakes the dispatcher so that it looks again: either the id is known by now, or the count has
    // reached 0 and waiting longer is pointless.
    state_.registration_done.notify_all();
  }
  // A copy would lower the count a second time, and the dispatcher would stop waiting too early.
  Registering(const Registering&) = delete;
  Registering& operator=(const Registering&) = delete;

 private:
  mc_session& state_;
};

// One member's answer to a registration: its error, and its id when it took
// the registration without one.
struct RegistrationAnswer {
  mc_error_t error = noError();
  std::optional<mc_reg_id_t> id;
};

RegistrationAnswer readRegistration(const Value& reply, quelt_mc::ResponseStorage& texts) {
  RegistrationAnswer result;
  ReplyView parts = view(reply);
  // The texts of the errors are kept by the caller's storage, so that storage must live as long as
  // the returned answer is used.
  texts.noteError(result.error, parts.error);
  for (const Value& answer : *parts.answers) {
    texts.noteError(result.error, answer.find("e"));
    if (kindOf(answer) == "registered")
      result.id = static_cast<mc_reg_id_t>(answer.at("reg").asUint());
  }
  // An id that comes with an error does not count as taken. Callers can therefore test the id
  // alone.
  if (result.error.mc_errnum != 0) result.id.reset();
  return result;
}

// Whether a member that joined takes the registration before the first join
// round ends (kFirstJoinRoundLimit at most).
bool awaitJoinerTaking(mc_session& state, mc_reg_id_t registration) {
  // Fixed once, before the loop, so that wakeups for other registrations do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + quelt_mc::kFirstJoinRoundLimit;
  for (;;) {
    // Read before the list is checked. If a joiner takes the registration between the check and
    // the wait, the counter already differs from this value and the wait ends at once; read after
    // the check, that change would be missed.
    const uint64_t completed = state.registrations_completed;
    {
      std::lock_guard lock(state.registration_mutex);
      if (!state.member_registrations[registration].empty()) return true;
    }
    const bool changed = state.domain->awaitFirstJoinRound(
        deadline, [&] { return state.registrations_completed != completed; });
    if (!changed) return false;
  }
}

// A registration on every member that serves the class, under one id of the
// session's own; its answer carries an error only when no member took it.
mc_reg_rsp_t* registerOnDomain(mc_session& state, const char* class_name, const Map& args,
                               mc_event_cb_t* callback, void* argument) {
  // Taken before the members are asked and held until their answers are recorded, so the member
  // numbers in the replies and those in the maps belong to the same membership.
  auto membership = state.domain->holdMembership();
  std::vector<std::optional<Value>> replies =
      requestEverywhere(state, class_name, "reg_event", args, Reach::members_now);
  auto holder = std::make_unique<Responses<mc_reg_rsp_t>>(1);
  mc_reg_rsp_t& out = (*holder)[0];
  MergedError merged;
  std::vector<mc_session::MemberRegistration> taken;
  for (size_t member = 0; member < replies.size(); ++member) {
    // A node that did not answer adds neither a registration nor an error.
    if (!replies[member]) continue;
    RegistrationAnswer answer = readRegistration(*replies[member], *holder);
    if (answer.id) taken.push_back({member, *answer.id});
    merged.add(answer.error);
  }
  out.mc_error = merged.result();
  // Both tests are needed: a member can answer without an error and without an id, and then the
  // merged error is 0 although nobody holds the registration.
  const bool nobody_took_it = taken.empty() || out.mc_error.mc_errnum != 0;
  // With the first round over there is no joiner to wait for. The response goes out with the
  // merged error, and nothing has been recorded that would need undoing.
  if (nobody_took_it && state.domain->firstJoinRoundDone())
    return quelt_mc::handOut(std::move(holder));
  mc_reg_id_t registration = 0;
  {
    // The callback, the ids and the arguments go in under one lock, so neither the dispatcher nor
    // a joining member sees a half-made registration.
    std::lock_guard lock(state.registration_mutex);
    // The session's ids start at 1 and are not reused; a registration that fails later leaves a
    // gap.
    registration = state.next_domain_registration++;
    state.callbacks[registration] = mc_session::Callback{callback, argument, class_name};
    // Runs before the list is moved away two lines down.
    for (const auto& member : taken)
      state.domain_registration_of[{member.member, member.id}] = registration;
    // Recorded even when empty: awaitJoinerTaking watches this list for its first entry.
    state.member_registrations[registration] = std::move(taken);
    // This entry is what makes completeRegistrations offer the registration to members that join.
    state.domain_registration_args[registration] = args;
  }
  if (nobody_took_it) {
    // Nodes are still joining: the registration stands as soon as one of
    // them takes it (they are given it as they join), and fails with this
    // node's answer only when none of the first round did.
    membership.unlock();
    // Waits without the membership lock and without registration_mutex, since joining members must
    // be able to record what they took.
    const bool taken_by_joiner = awaitJoinerTaking(state, registration);
    membership.lock();
    std::lock_guard lock(state.registration_mutex);
    // The list is checked again because a joiner may have taken the registration after the wait
    // gave up and before the locks were held. If so, the registration stands.
    if (!taken_by_joiner && state.member_registrations[registration].empty()) {
      // The map from members' ids needs no cleaning here: an empty list means that no member id
      // leads to this registration.
      state.member_registrations.erase(registration);
      state.domain_registration_args.erase(registration);
      state.callbacks.erase(registration);
      return quelt_mc::handOut(std::move(holder));
    }
    // The refusals gathered from the first members no longer matter once a joiner holds the
    // registration.
    out.mc_error = noError();
  }
  out.mc_reg_id = registration;
  return quelt_mc::handOut(std::move(holder));
}

// Makes on one member the session's registrations that it does not hold: a
// node that joined after they were made, or one that refused them while its
// manager was not there. One it refuses now is tried again the next time.
void completeRegistrations(mc_session& state, size_t member, quelt_mc::Session& session) {
  // Copies of what is missing, so that registration_mutex is free while the requests below wait
  // for the member.
  std::vector<std::tuple<mc_reg_id_t, std::string, Map>> wanted;
  {
    std::lock_guard lock(state.registration_mutex);
    for (const auto& [registration, args] : state.domain_registration_args) {
      const auto& held = state.member_registrations[registration];
      // A member counts as missing when no entry carries its number, so calling this again for a
      // member that holds everything makes no request.
      if (std::none_of(held.begin(), held.end(), [&](const auto& m) { return m.member == member; }))
        wanted.emplace_back(registration, state.callbacks[registration].class_name, args);
    }
  }
  if (wanted.empty()) return;
  // Events of these registrations can overtake the replies here too, so the dispatcher has to hold
  // them back as it does for the caller's own.
  Registering registering(state);
  for (const auto& [registration, class_name, args] : wanted) {
    std::optional<mc_reg_id_t> id;
    try {
      const Value reply = session.request(class_name, "reg_event", args);
      // Serves only as storage while the reply is read. Just the id is kept, and the error of a
      // refusal is dropped with it.
      quelt_mc::Responses<mc_reg_rsp_t> texts(1);
      id = readRegistration(reply, texts).id;
    } catch (const SessionError&) {
      return;  // gone: its forwarder ends the dispatch
    }
    // The arguments stay recorded, which is what brings a refused registration up again on the
    // next call for this member.
    if (!id) continue;
    // Locked anew for each registration and released before the next request is sent.
    std::lock_guard lock(state.registration_mutex);
    state.member_registrations[registration].push_back({member, *id});
    state.domain_registration_of[{member, *id}] = registration;
    // Raised after the list has its new entry and under the same lock, so a waiter that sees the
    // new count also finds the entry.
    ++state.registrations_completed;
  }
}

// Removes a domain registration from every member that holds it.
mc_simple_rsp_t* unregisterOnDomain(mc_session& state, mc_reg_id_t registration) {
  // Held to the end, so that membership does not change between reading who holds the registration
  // and asking them to drop it.
  auto membership = state.domain->holdMembership();
  std::vector<mc_session::MemberRegistration> held;
  std::string class_name;
  {
    std::lock_guard lock(state.registration_mutex);
    auto it = state.member_registrations.find(registration);
    // A copy, because the requests below run without registration_mutex and the original list may
    // change in the meantime.
    if (it != state.member_registrations.end()) held = it->second;
    auto callback = state.callbacks.find(registration);
    if (callback != state.callbacks.end()) class_name = callback->second.class_name;
  }
  auto holder = std::make_unique<Responses<mc_simple_rsp_t>>(1);
  mc_simple_rsp_t& out = (*holder)[0];
  out.mc_error = noError();
  if (held.empty()) {
    // Not a registration of this session: this node's daemon says so.
    Value reply = state.link->request(class_name, "unreg_event", Map{{"reg", Value(registration)}});
    ReplyView parts = view(reply);
    holder->noteError(out.mc_error, parts.error);
    for (const Value& answer : *parts.answers) holder->noteError(out.mc_error, answer.find("e"));
    return quelt_mc::handOut(std::move(holder));
  }
  for (const auto& member : held) {
    try {
      Value reply = state.domain->member(member.member)
                        .request(class_name, "unreg_event", Map{{"reg", Value(member.id)}});
      ReplyView parts = view(reply);
      holder->noteError(out.mc_error, parts.error);
      for (const Value& answer : *parts.answers) holder->noteError(out.mc_error, answer.find("e"));
    } catch (const SessionError&) {
      // A failure of this node's own daemon leaves before the records are erased, so the
      // registration is still known and the caller can try again.
      if (member.member == 0) throw;  // another node that went took its registration along
    }
  }
  // The records go last, so events that arrive while the members are being asked still find their
  // callback. They go even when a member's reply carried an error.
  std::lock_guard lock(state.registration_mutex);
  for (const auto& member : held) state.domain_registration_of.erase({member.member, member.id});
  state.member_registrations.erase(registration);
  state.domain_registration_args.erase(registration);
  state.callbacks.erase(registration);
  return quelt_mc::handOut(std::move(holder));
}

}  // namespace

quelt_mc::Session& quelt_mc::sessionOf(mc_session* handle) {
  // Gives the session's own link, not a domain member. The reference does not keep the session
  // alive, so the caller must see that it stays open while the reference is used.
  return *findSession(handle)->link;
}

extern "C" {

int mc_start_session_2(const mc_contact_t* contacts, uint32_t contact_count,
                       mc_session_opts_t options, mc_sess_hndl_t* session) {
  return guarded("mc_start_session_2", [&] {
    require(session != nullptr, "the session pointer is NULL");
    *session = nullptr;
    // The low eight bits hold the scope and the higher ones are flags; the next check refuses
    // higher bits outside the two known flags.
    uint32_t scope = options & 0xffu;
    require(scope == MC_SESSION_OPTS_LOCAL_SCOPE || scope == MC_SESSION_OPTS_DM_SCOPE,
            "the session scope is not 1 or 4");
    require(
        (options & ~(0xffu | MC_SESSION_OPTS_ADDRESS_ONLY | MC_SESSION_OPTS_UNAUTHENTICATED)) == 0,
        "unknown session options");
    // MC_SESSION_OPTS_ADDRESS_ONLY has no such check: without a contact it is accepted and has no
    // effect, as it is read only when the contact is filled in.
    require(contact_count == 1 || (options & MC_SESSION_OPTS_UNAUTHENTICATED) == 0,
            "only a session to another node's daemon may be unauthenticated");
    require(contact_count <= 1, "a session takes one contact at most");
    require(contact_count == 0 || contacts != nullptr, "the contact list is NULL");
    // Stays empty without a contact, and Session::open is then given no host to reach.
    std::optional<quelt_mc::Contact> contact;
    if (contact_count == 1) {
      require(contacts[0].mc_contact_flags == 0, "unknown contact flags");
      require(contacts[0].mc_contact_host && *contacts[0].mc_contact_host,
              "the contact names no host");
      // Checked before the cast to 16 bits, which would otherwise turn 65536 into port 0.
      require(contacts[0].mc_contact_port <= 0xffff, "the contact port is out of range");
      contact = quelt_mc::Contact();
      contact->host = contacts[0].mc_contact_host;
      contact->port = static_cast<uint16_t>(contacts[0].mc_contact_port);
      contact->address_only = (options & MC_SESSION_OPTS_ADDRESS_ONLY) != 0;
      contact->unauthenticated = (options & MC_SESSION_OPTS_UNAUTHENTICATED) != 0;
    }
    auto state = std::make_shared<mc_session>();
    // Opened before the session enters the table, so a failure here leaves no handle behind.
    state->link = quelt_mc::Session::open(contact, programName());
    // A session to a named contact gets no domain even in the domain scope; its requests all go
    // over the one link.
    if (scope == MC_SESSION_OPTS_DM_SCOPE && !contact) {
      // A plain pointer, since a shared one kept by the domain would make the session own itself
      // and never be freed. It stays valid because the session ends the domain before its own
      // members go.
      auto complete = [raw = state.get()](size_t member, quelt_mc::Session& session) {
        completeRegistrations(*raw, member, session);
      };
      state->domain = quelt_mc::Domain::open(*state->link, programName(), complete);
    }
    std::lock_guard lock(sessions_mutex);
    // The handle is the record's address and the table holds the owning pointer. This is the last
    // step, so another thread cannot find a session that is still being set up.
    sessions()[state.get()] = state;
    *session = state.get();
    return MC_OK;
  });
}

int mc_end_session_1(mc_sess_hndl_t session) {
  return guarded("mc_end_session_1", [&] {
    std::shared_ptr<mc_session> state;
    {
      std::lock_guard lock(sessions_mutex);
      auto it = sessions().find(session);
      if (it == sessions().end()) throw SessionError(MC_EINVALID, "the session is not open");
      // Taken out of the table under the lock and ended after it is released, so other sessions
      // are not held up. Later calls with this handle, a second end included, find nothing and get
      // MC_EINVALID; calls already running keep the record alive through their own pointer.
      state = std::move(it->second);
      sessions().erase(it);
    }
    // The domain was opened on the link, so it ends first.
    if (state->domain) state->domain->end();
    state->link->end();
    return MC_OK;
  });
}

int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t** response,
                                uint32_t* count, const char* class_name, const char* selection) {
  return guarded("mc_enumerate_resources_bp_1", [&] {
    require(response != nullptr && count != nullptr, "a response pointer is NULL");
    *response = nullptr;
    *count = 0;
    require(class_name && *class_name, "no class name");
    auto state = findSession(session);
    Map args;
    // An empty selection is sent as nil, the same as NULL.
    args["selection"] = selection && *selection ? Value(selection) : Value();
    std::vector<std::optional<Value>> replies =
        requestEverywhere(*state, class_name, "enumerate", args);
    auto holder = std::make_unique<Responses<mc_enumerate_rsp_t>>(1);
    mc_enumerate_rsp_t& out = (*holder)[0];
    MergedError merged;
    std::vector<qz_resource_handle_t> handles;
    for (size_t member = 0; member < replies.size(); ++member) {
      // Skipped, not removed, so that the loop index still names the right member for the replies
      // that follow.
      if (!replies[member]) continue;
      quelt_mc::Session& via = state->domain ? state->domain->member(member) : *state->link;
      ReplyView parts = view(*replies[member]);
      // Errors are collected per member first. Written straight into the response, one node that
      // does not serve the class would spoil an answer that other nodes gave.
      mc_error_t member_error = noError();
      holder->noteError(member_error, parts.error);
      for (const Value& answer : *parts.answers) {
        holder->noteError(member_error, answer.find("e"));
        // The error of an answer of another kind has been noted already; there are no handles to
        // read from it.
        if (kindOf(answer) != "handles") continue;
        for (const Value& h : answer.at("h").asArray()) {
          handles.push_back(quelt_link::toHandle(h));
          // Remembered on the session of the member that listed the handle, because a later
          // request on it asks that same session for the class.
          via.rememberHandleClass(handles.back(), class_name);
          // Lets later requests on this handle go to the node that listed it and not to this one.
          if (state->domain) state->domain->rememberOwner(handles.back(), member);
        }
      }
      merged.add(member_error);
    }
    out.mc_error = merged.result();
    out.mc_count = static_cast<uint32_t>(handles.size());
    out.mc_rsrc_hndls = holder->list(std::move(handles));
    *response = quelt_mc::handOut(std::move(holder));
    *count = 1;
    return MC_OK;
  });
}

int mc_query_p_handle_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                           qz_resource_handle_t handle, const char* const* names,
                           uint32_t name_count) {
  // The address of the by-value parameter is passed on; it is used only during this call. The
  // class name is nullptr because the handle decides the target.
  return queryRequest("mc_query_p_handle_bp_1", session, response, &handle, nullptr, "query_p",
                      names, name_count);
}

int mc_query_d_handle_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                           qz_resource_handle_t handle, const char* const* names,
                           uint32_t name_count) {
  return queryRequest("mc_query_d_handle_bp_1", session, response, &handle, nullptr, "query_d",
                      names, name_count);
}

int mc_query_p_class_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                          const char* class_name, const char* const* names, uint32_t name_count) {
  // With no resource the request goes to the class, on this node's daemon.
  return queryRequest("mc_query_p_class_bp_1", session, response, nullptr, class_name, "query_p",
                      names, name_count);
}

int mc_query_d_class_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                          const char* class_name, const char* const* names, uint32_t name_count) {
  return queryRequest("mc_query_d_class_bp_1", session, response, nullptr, class_name, "query_d",
                      names, name_count);
}

int mc_set_handle_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                       qz_resource_handle_t handle, const mc_attribute_t* attrs,
                       uint32_t attr_count) {
  // Shares the query path, so attributes that could not be set come back in mc_attr_errors.
  return attributeRequest("mc_set_handle_bp_1", session, response, &handle, nullptr, "set", [&] {
    return Map{{"attrs", attributeList(attrs, attr_count)}};
  });
}

int mc_set_class_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response, const char* class_name,
                      const mc_attribute_t* attrs, uint32_t attr_count) {
  return attributeRequest("mc_set_class_bp_1", session, response, nullptr, class_name, "set", [&] {
    return Map{{"attrs", attributeList(attrs, attr_count)}};
  });
}

int mc_define_resource_bp_1(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t** response,
                            const char* class_name, const mc_attribute_t* attrs,
                            uint32_t attr_count, const qz_structured_data_t* options) {
  return guarded("mc_define_resource_bp_1", [&] {
    require(response != nullptr, "the response pointer is NULL");
    *response = nullptr;
    require(class_name && *class_name, "no class name");
    auto state = findSession(session);
    Map args;
    args["attrs"] = attributeList(attrs, attr_count);
    args["options"] = structuredData(options);
    // Sent over the session's own link, so with a domain too the resource is defined on this node.
    Value reply = state->link->request(class_name, "define", std::move(args));
    ReplyView parts = view(reply);
    auto holder = std::make_unique<Responses<mc_rsrc_hndl_rsp_t>>(1);
    mc_rsrc_hndl_rsp_t& out = (*holder)[0];
    out.mc_error = noError();
    out.mc_rsrc_hndl = nullHandle();
    holder->noteError(out.mc_error, parts.error);
    for (const Value& answer : *parts.answers) {
      holder->noteError(out.mc_error, answer.find("e"));
      const Value* h = answer.find("h");
      // Only the first handle among the answers is taken. The null handle set above marks that
      // none has come yet, and it stays in the response when the define failed.
      if (h && !h->isNil() && cu_handle_is_null(&out.mc_rsrc_hndl)) {
        out.mc_rsrc_hndl = quelt_link::toHandle(*h);
        // Spares the caller from naming the class again: requests made with the new handle find it
        // here.
        state->link->rememberHandleClass(out.mc_rsrc_hndl, class_name);
      }
    }
    *response = quelt_mc::handOut(std::move(holder));
    return MC_OK;
  });
}

int mc_undefine_resource_bp_1(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t** response,
                              qz_resource_handle_t handle, const qz_structured_data_t* options) {
  return handleRequest("mc_undefine_resource_bp_1", session, response, handle, "undefine", [&] {
    // This request takes a list of handles, so the single one is wrapped in an array, unlike in
    // the online and offline requests.
    return Map{{"handles", Array{quelt_link::fromHandle(handle)}},
               {"options", structuredData(options)}};
  });
}

int mc_online_bp_2(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t** response,
                   qz_resource_handle_t handle, const qz_structured_data_t* options) {
  return handleRequest("mc_online_bp_2", session, response, handle, "online", [&] {
    return Map{{"handle", quelt_link::fromHandle(handle)}, {"options", structuredData(options)}};
  });
}

int mc_offline_bp_2(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t** response,
                    qz_resource_handle_t handle, uint32_t /*flags*/,
                    const qz_structured_data_t* options) {
  return handleRequest("mc_offline_bp_2", session, response, handle, "offline", [&] {
    return Map{{"handle", quelt_link::fromHandle(handle)}, {"options", structuredData(options)}};
  });
}

int mc_invoke_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                          qz_resource_handle_t handle, const char* action_name,
                          const qz_structured_data_t* input) {
  return actionRequest("mc_invoke_action_bp_1", session, response, count, &handle, nullptr,
                       action_name, input);
}

int mc_invoke_class_action_bp_2(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                                const char* class_name, const char* action_name,
                                const char* const* node_names, uint32_t node_count,
                                const qz_structured_data_t* input) {
  // Refused before a request is made, and outside guarded, so the outputs are cleared here by
  // hand, each only if the caller passed it.
  if (node_names != nullptr || node_count != 0) {
    if (count) *count = 0;
    if (response) *response = nullptr;
    return fail(MC_EINVALID, "mc_invoke_class_action_bp_2",
                "a class action runs on the session's node; node lists are not taken");
  }
  return actionRequest("mc_invoke_class_action_bp_2", session, response, count, nullptr, class_name,
                       action_name, input);
}

int mc_reg_event_select_bp_2(mc_sess_hndl_t session, mc_reg_rsp_t** response, uint32_t options,
                             const char* class_name, const char* selection,
                             const char* const* attr_names, uint32_t attr_count,
                             const char* expression, const char* rearm_expression,
                             mc_event_cb_t* callback, void* argument) {
  return guarded("mc_reg_event_select_bp_2", [&] {
    require(response != nullptr, "the response pointer is NULL");
    *response = nullptr;
    require(options <= 2, "unknown registration options");
    require(class_name && *class_name, "no class name");
    require(expression && *expression, "no event expression");
    // Checked before the request, since a registration without a function could not be delivered:
    // the dispatcher takes a null function to mean that the registration is gone.
    require(callback != nullptr, "no callback");
    auto state = findSession(session);
    Map args;
    args["selection"] = selection && *selection ? Value(selection) : Value();
    // NULL names with a count of 0 send an empty list.
    args["names"] = nameList(attr_names, attr_count);
    args["expr"] = expression;
    args["rearm"] = rearm_expression && *rearm_expression ? Value(rearm_expression) : Value();
    // Made before the request and alive until the body returns, so it spans the time between the
    // daemon accepting the registration and the callback being recorded, with or without a domain.
    Registering registering(*state);
    if (state->domain) {
      *response = registerOnDomain(*state, class_name, args, callback, argument);
      return MC_OK;
    }
    Value reply = state->link->request(class_name, "reg_event", std::move(args));
    ReplyView parts = view(reply);
    auto holder = std::make_unique<Responses<mc_reg_rsp_t>>(1);
    mc_reg_rsp_t& out = (*holder)[0];
    out.mc_error = noError();
    holder->noteError(out.mc_error, parts.error);
    bool registered = false;
    for (const Value& answer : *parts.answers) {
      holder->noteError(out.mc_error, answer.find("e"));
      if (kindOf(answer) == "registered") {
        out.mc_reg_id = static_cast<mc_reg_id_t>(answer.at("reg").asUint());
        registered = true;
      }
    }
    // The callback is recorded only for a registration that stands. The lock ends with this block:
    // the destructor of registering locks the same mutex when the body returns and would otherwise
    // block on it.
    if (registered && out.mc_error.mc_errnum == 0) {
      std::lock_guard lock(state->registration_mutex);
      state->callbacks[out.mc_reg_id] = mc_session::Callback{callback, argument, class_name};
    }
    *response = quelt_mc::handOut(std::move(holder));
    return MC_OK;
  });
}

int mc_unreg_event_bp_1(mc_sess_hndl_t session, mc_simple_rsp_t** response,
                        mc_reg_id_t registration) {
  return guarded("mc_unreg_event_bp_1", [&] {
    require(response != nullptr, "the response pointer is NULL");
    *response = nullptr;
    auto state = findSession(session);
    if (state->domain) {
      *response = unregisterOnDomain(*state, registration);
      return MC_OK;
    }
    // Copied out under the lock so that the request can be sent without it.
    std::string class_name;
    {
      std::lock_guard lock(state->registration_mutex);
      auto it = state->callbacks.find(registration);
      if (it != state->callbacks.end()) class_name = it->second.class_name;
    }
    Value reply =
        state->link->request(class_name, "unreg_event", Map{{"reg", Value(registration)}});
    ReplyView parts = view(reply);
    auto holder = std::make_unique<Responses<mc_simple_rsp_t>>(1);
    mc_simple_rsp_t& out = (*holder)[0];
    out.mc_error = noError();
    holder->noteError(out.mc_error, parts.error);
    for (const Value& answer : *parts.answers) holder->noteError(out.mc_error, answer.find("e"));
    {
      // The callback goes after the daemon has answered, whatever the answer says. Events that
      // still arrive for this id find no callback and are released by the dispatcher.
      std::lock_guard lock(state->registration_mutex);
      state->callbacks.erase(registration);
    }
    *response = quelt_mc::handOut(std::move(holder));
    return MC_OK;
  });
}

int mc_dispatch_1(mc_sess_hndl_t session, int options) {
  std::shared_ptr<mc_session> state;
  int rc = guarded("mc_dispatch_1", [&] {
    // The shared pointer keeps the record alive for the whole dispatch, even when a callback or
    // another thread ends the session. It is declared before the dispatch lock, so the lock is
    // released before the record can be destroyed.
    state = findSession(session);
    return MC_OK;
  });
  if (rc != MC_OK) return rc;
  // Tries and does not wait: a second thread gets an error at once and is not parked behind a
  // dispatcher that may run without limit.
  std::unique_lock dispatching(state->dispatch_mutex, std::try_to_lock);
  if (!dispatching.owns_lock())
    return fail(MC_EINVALID, "mc_dispatch_1", "another thread dispatches this session");
  const bool wait = (options & MC_DISPATCH_OPTS_WAIT) != 0;
  // No limit means waiting for the next event as long as it takes; 0 milliseconds means taking
  // only what is already there.
  const auto limit = wait ? std::nullopt : std::optional(std::chrono::milliseconds(0));
  // Without the wait option this empties the queue and returns; with it, the loop goes on until
  // the session ends or fails.
  for (;;) {
    std::optional<Value> message;
    size_t member = 0;
    try {
      if (state->domain) {
        std::optional<quelt_mc::DomainEvent> next = state->domain->nextEvent(limit);
        if (next) {
          member = next->member;
          message = std::move(next->message);
        }
      } else {
        message = state->link->nextEvent(limit);
      }
    } catch (const SessionError& e) {
      // The end of a session is the normal way out of a waiting dispatch, so it is returned
      // without setting the last error.
      if (e.code() == MC_ESESSION_ENDED) return MC_ESESSION_ENDED;
      return fail(e.code(), "mc_dispatch_1", e.what());
    }
    if (!message) return MC_OK;
    mc_event_2_t* event = nullptr;
    // A null function marks "no callback found" after the lookup below.
    mc_session::Callback callback{nullptr, nullptr, ""};
    rc = guarded("mc_dispatch_1", [&] {
      event = toEvent(*message);
      // Done before the callback runs, so a request it makes on the event's handle goes to the
      // node that sent the event.
      if (state->domain && !cu_handle_is_null(&event->mc_rsrc_hndl))
        state->domain->rememberOwner(event->mc_rsrc_hndl, member);
      // A unique_lock because the wait below has to release the mutex; otherwise the registering
      // thread could not record the callback.
      std::unique_lock lock(state->registration_mutex);
      // A member's registration id stands for the session's own id.
      const mc_reg_id_t member_id = event->mc_reg_id;
      // Runs several times for one event and overwrites mc_reg_id, so it looks up the saved member
      // id. If member 2's id 7 stands for registration 1, a second run must search {2, 7} again,
      // not {2, 1}.
      auto known = [&] {
        if (state->domain) {
          auto it = state->domain_registration_of.find({member, member_id});
          if (it == state->domain_registration_of.end()) return false;
          event->mc_reg_id = it->second;
        }
        return state->callbacks.count(event->mc_reg_id) != 0;
      };
      // An unknown id may belong to a registration whose reply is still on its way. Once none is
      // being made, the id cannot become known that way and the wait ends.
      state->registration_done.wait(lock, [&] { return known() || state->registering == 0; });
      // Copied under the lock and called after it is released, so the callback may itself register
      // or unregister, and another thread's unregistering does not pull the entry away.
      if (known()) callback = state->callbacks[event->mc_reg_id];
      return MC_OK;
    });
    if (rc != MC_OK) continue;  // a malformed event is dropped; the last error tells why
    if (!callback.function) {
      // No callback will take the event over, so it is released here.
      quelt_mc::releaseResponse(event);  // its registration is gone
      continue;
    }
    // The callback receives the event for good: nothing here releases it afterwards, so the
    // callback's side has to pass it to mc_free_response_1. It runs while this thread holds
    // dispatch_mutex but not registration_mutex.
    callback.function(session, event, callback.argument);
  }
}

int mc_free_response_1(void* response) {
  // NULL is accepted, as with free, so callers can pass on the pointer that a failed call left
  // cleared.
  if (!response) return MC_OK;
  // Takes each kind of response, events included, since it needs only the pointer and reports by
  // its result whether it knew it.
  if (quelt_mc::releaseResponse(response)) return MC_OK;
  return fail(MC_EINVALID, "mc_free_response_1", "the pointer is not a response of this library");
}

}  // extern "C"
