/*
 * Keeps the event registrations that arrive over the link, evaluates their expressions when a
 * change is reported, and sends an event message when one holds or a resource is undefined.
 * Registering, unregistering, clearing and reporting only queue tasks; one thread runs them in
 * order, so registrations, remembered states and watcher counts are touched by that thread alone
 * and take no lock. The mutex covers the queue, the stopping flag and the set of registered class
 * names, which reportChange reads on its caller's thread. Registering also fetches base values
 * from the control points, and later reports are compared with them.
 */
#include "event_registry.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "class_names.h"
#include "link_trace.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/selection.h"

namespace quelt_rmf_link {

using quelt_link::Map;
using quelt_link::Value;
using quelt_rmf2v::RMChangeReport;
using quelt_rmf2v::RMRccp;
using quelt_rmf2v::RMRcp;

namespace {

// Orders handles field by field so that they can be map keys. Each listed field counts: two
// handles that agree in node_id, class_id and serial but have stamps 100 and 200 are two keys, so
// their states stay apart.
struct HandleLess {
  bool operator()(const qz_resource_handle_t& a, const qz_resource_handle_t& b) const {
    return std::tie(a.node_id, a.class_id, a.serial, a.stamp, a.header) <
           std::tie(b.node_id, b.class_id, b.serial, b.stamp, b.header);
  }
};

using ValuesByName = std::map<std::string, quelt_cu::OwnedValue>;

// What the registry remembers of one resource (or of the class) for one
// registration.
struct WatchedState {
  ValuesByName last;  // last reported values of the expressions' attributes
  // Last known values of the attributes the registration asked for, which an
  // event of the resource's undefinition still carries.
  ValuesByName named;
  bool armed = true;  // false after an event until the rearm expression holds
};

// Relies on the numeric types lying together in the enumeration, from QZ_INT32 to QZ_FLOAT64 with
// both ends included.
bool isNumeric(qz_data_type_t type) {
  return type >= QZ_INT32 && type <= QZ_FLOAT64;
}

// An attribute that carries no data is present only in the report that
// carries it; an absent one reads as the number 0, which tests false.
quelt_rmf::SelectionValue absentValue() {
  quelt_rmf::SelectionValue value;
  value.dataType = QZ_INT32;
  value.value.val_int32 = 0;
  return value;
}

// Hands on the type and value of an owned value for an expression to read. The lookups below use
// it on values kept in a report, a state or a response, which stay in place until the evaluation
// is over.
quelt_rmf::SelectionValue viewOf(const quelt_cu::OwnedValue& owned) {
  quelt_rmf::SelectionValue value;
  value.dataType = owned.type();
  value.value = owned.value();
  return value;
}

// A missing field, nil and empty text all mean that no such expression was given, which callers
// see as nullopt.
std::optional<quelt_rmf::Selection> optionalSelection(const Value& message, const char* key) {
  const Value* text = messageField(message, key);
  if (!text || text->isNil() || text->asString().empty()) return std::nullopt;
  return quelt_rmf::Selection(text->asString());
}

// Lists the columns an expression may use, persistent attributes before dynamic ones.
// persistent_only serves the selection, which is evaluated over persistent attribute values alone.
std::vector<quelt_rmf::RMColumnInfo> columnsOf(const ClassNames& names, Scope scope,
                                               bool persistent_only) {
  std::vector<quelt_rmf::RMColumnInfo> columns;
  for (bool persistent : {true, false}) {
    if (!persistent && persistent_only) continue;
    for (const AttributeRef& ref : names.attributes(scope, persistent))
      columns.push_back({ref.name, ref.data_type});
  }
  return columns;
}

// Answers a message that carries an id: with the answer (none for nil), or
// with the error.
void sendReply(const SendMessage& send, const Value& message, Value answer,
               const cu_error_t* error) {
  const uint64_t id = answerId(message);
  if (id == 0) return;
  Reply reply(id, send);
  if (!error && !answer.isNil()) reply.add(std::move(answer));
  reply.send(error);
}

// Splits attributes into the ids of persistent and of dynamic ones.
void splitIds(const std::vector<AttributeRef>& refs, std::vector<int32_t>& persistent,
              std::vector<int32_t>& dynamic) {
  for (const AttributeRef& ref : refs) (ref.persistent ? persistent : dynamic).push_back(ref.id);
}

// Owns reservations that the caller has already taken and gives each back once on leaving the
// scope, also by an early return or an exception. It cannot be copied, since a copy would
// unreserve the same control points twice. The pointers must not be null.
class ReservedRcps {
 public:
  explicit ReservedRcps(std::vector<RMRcp*> rcps) : rcps_(std::move(rcps)) {}
  ~ReservedRcps() {
    for (RMRcp* rcp : rcps_) rcp->unreserve();
  }
  ReservedRcps(const ReservedRcps&) = delete;
  ReservedRcps& operator=(const ReservedRcps&) = delete;
  const std::vector<RMRcp*>& get() const { return rcps_; }

 private:
  std::vector<RMRcp*> rcps_;
};

}  // namespace

// What one registration asked for and what is known of each resource it follows. A handle in
// states means that the resource passed the selection, if there is one, when it was entered; a
// registration on the class itself keeps its single state under a default handle.
struct Registration {
  uint64_t reg = 0;
  std::string class_name;
  Scope scope = Scope::kResource;
  std::optional<quelt_rmf::Selection> selection;
  std::vector<std::string> names;
  std::optional<quelt_rmf::Selection> expression;
  std::optional<quelt_rmf::Selection> rearm;
  // The expressions' attributes, as far as the class defines them.
  std::vector<AttributeRef> watched;
  std::map<qz_resource_handle_t, WatchedState, HandleLess> states;

  bool watches(const std::string& name) const {
    for (const AttributeRef& ref : watched)
      if (ref.name == name) return true;
    // watched stays empty for a class without definitions, so the column names of both expressions
    // are compared as well. rearm may be absent, hence the null entry.
    for (const quelt_rmf::Selection* s : {&*expression, rearm ? &*rearm : nullptr})
      if (s)
        for (const std::string& column : s->columns())
          if (column == name) return true;
    return false;
  }
  std::optional<AttributeRef> watchedRef(const std::string& name) const {
    for (const AttributeRef& ref : watched)
      if (ref.name == name) return ref;
    return std::nullopt;
  }
};

// The thread starts inside the initializer list and may enter run at once, so the members that run
// uses must be declared ahead of thread_ to be constructed by then.
EventRegistry::EventRegistry(quelt_rmf2v::RMRmcp& rmcp, SendMessage send)
    : rmcp_(rmcp), send_(std::move(send)), thread_([this] { run(); }) {}

EventRegistry::~EventRegistry() {
  stop();
}

// Waits for the task that is running and leaves the queued ones undone; later posts are ignored.
// It must not be called from a task, because a thread cannot join itself. A second call finds the
// thread no longer joinable and returns.
void EventRegistry::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EventRegistry::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

// Takes tasks first in, first out and runs each without the mutex, so that a task may lock it
// itself, as keep and drop do, and other threads can go on posting meanwhile.
void EventRegistry::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Tested before the queue, so a stop takes effect even while tasks are waiting.
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // An exception leaving the thread function would end the process, so a failed task is traced
    // and the loop goes on with the next one.
    try {
      task();
    } catch (const std::exception& e) {
      linkTrace()->recordString(kTraceErrors, "event evaluation ended by exception: %s", e.what());
    } catch (...) {
      linkTrace()->recordString(kTraceErrors, "event evaluation ended by an unknown exception");
    }
  }
}

void EventRegistry::registerEvent(Value message) {
  post([this, message = std::move(message)] { doRegister(message); });
}

void EventRegistry::unregisterEvent(Value message) {
  post([this, message = std::move(message)] { doUnregister(message); });
}

void EventRegistry::clear() {
  post([this] { doClear(); });
}

// Called on the reporting thread, so it does no more than filter and queue. Reports of classes
// without a registration are turned away before the report is copied; the copy lets the caller's
// report go away before the task runs.
void EventRegistry::reportChange(const RMChangeReport& report) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_ || !registered_classes_.count(report.class_name)) return;
  }
  post([this, report] { evaluate(report); });
}

// Takes over the registration, replacing one with the same reg, and returns a reference that stays
// valid until it is dropped, since the object itself does not move with its pointer.
Registration& EventRegistry::keep(std::unique_ptr<Registration> registration) {
  Registration& kept = *registration;
  // One count per registration that watches the attribute. When registration 7 is replaced by one
  // watching the same attribute, the count goes from 1 to 2 and, in drop, back to 1; dropping
  // first would reach 0 and stop the monitoring.
  for (const AttributeRef& ref : kept.watched)
    ++watchers_[WatchKey(kept.class_name, kept.scope, ref.id, ref.persistent)];
  // What the replacement watches too stays monitored: it is counted first.
  if (auto old = registrations_.find(kept.reg); old != registrations_.end()) drop(old);
  registrations_[kept.reg] = std::move(registration);
  std::map<uint64_t, Registration*>& of_class = by_class_[kept.class_name];
  of_class[kept.reg] = &kept;
  // A size of 1 covers the first registration of the class and also a replacement of its only one,
  // where drop has just taken the class name out of the set.
  if (of_class.size() == 1) {
    std::lock_guard<std::mutex> guard(mutex_);
    registered_classes_.insert(kept.class_name);
  }
  return kept;
}

// Removes a registration from both maps and stops the monitoring that nobody else needs. The
// object is moved out first because its names, states and attributes are still read after its
// entry is erased.
void EventRegistry::drop(std::map<uint64_t, std::unique_ptr<Registration>>::iterator found) {
  std::unique_ptr<Registration> gone = std::move(found->second);
  registrations_.erase(found);
  auto of_class = by_class_.find(gone->class_name);
  if (of_class != by_class_.end()) {
    of_class->second.erase(gone->reg);
    if (of_class->second.empty()) {
      by_class_.erase(of_class);
      std::lock_guard<std::mutex> guard(mutex_);
      registered_classes_.erase(gone->class_name);
    }
  }
  std::vector<AttributeRef> unneeded;
  for (const AttributeRef& ref : gone->watched) {
    auto count = watchers_.find(WatchKey(gone->class_name, gone->scope, ref.id, ref.persistent));
    // Monitoring is shared by the registrations of a class: with two watchers the count falls to 1
    // and the attribute stays monitored; only the last one leaving puts it on the list to stop.
    if (count == watchers_.end() || --count->second > 0) continue;
    watchers_.erase(count);
    unneeded.push_back(ref);
  }
  stopMonitoring(*gone, unneeded);
}

// Builds the registration completely, with its scope and its checked expressions, before keep
// makes it visible. An exception up to that point leaves an earlier registration with the same reg
// untouched, and the sender gets the error.
void EventRegistry::doRegister(const Value& message) {
  try {
    auto registration = std::make_unique<Registration>();
    registration->reg = message.at("reg").asUint();
    registration->class_name = message.at("class").asString();
    RMRccp* rccp = rmcp_.findRccpByName(registration->class_name.c_str());
    if (!rccp) {
      sendReply(send_, message, Value(),
                commonError(kCommonClassNotSupported, "registerEvent").get());
      return;
    }
    const Value* expression = messageField(message, "expr");
    if (!expression) throw quelt_link::ProtocolError("register without an expression");
    registration->expression.emplace(expression->asString());
    registration->rearm = optionalSelection(message, "rearm");
    registration->selection = optionalSelection(message, "selection");
    if (const Value* names = messageField(message, "names"); names && !names->isNil())
      for (const Value& name : names->asArray()) registration->names.push_back(name.asString());

    const ClassNames names(rccp->getClassDefinition());
    if (names.defined()) {
      // An expression over class attributes only watches the class itself.
      std::vector<std::string> columns = registration->expression->columns();
      if (registration->rearm)
        columns.insert(columns.end(), registration->rearm->columns().begin(),
                       registration->rearm->columns().end());
      // A selection picks resources, so its presence alone rules out the class scope, as does an
      // expression without columns.
      bool all_class = !columns.empty() && !registration->selection;
      bool any_resource_only = false;
      for (const std::string& column : columns) {
        if (!names.findAttribute(Scope::kClass, column)) all_class = false;
        if (!names.findAttribute(Scope::kResource, column)) any_resource_only = true;
      }
      // Class scope needs each column to be a class attribute and at least one of them not to be a
      // resource attribute too. If the expression uses two names and both exist in both scopes,
      // the registration stays on the resources.
      if (all_class && any_resource_only) registration->scope = Scope::kClass;
      const auto expression_columns = columnsOf(names, registration->scope, false);
      registration->expression->validate(expression_columns, true);
      if (registration->rearm) registration->rearm->validate(expression_columns, true);
      if (registration->selection)
        registration->selection->validate(columnsOf(names, Scope::kResource, true));
      // A column used several times, or in both expressions, is entered once. The watcher counts
      // depend on this: a registration adds one per attribute and takes one away again.
      for (const std::string& column : columns) {
        std::optional<AttributeRef> ref = names.findAttribute(registration->scope, column);
        if (ref && !registration->watchedRef(column)) registration->watched.push_back(*ref);
      }
    }

    Registration& kept = keep(std::move(registration));
    if (kept.scope == Scope::kClass) {
      startMonitoring(kept, *rccp, nullptr);
    } else {
      // The reservations last until monitoring has been started on each control point of the list.
      ReservedRcps rcps(rccp->reserveAllRcps());
      for (RMRcp* rcp : rcps.get()) startMonitoring(kept, *rccp, rcp);
    }
    linkTrace()->recordString(kTraceInfo, "event registration %llu for %s: %s",
                              static_cast<unsigned long long>(kept.reg), kept.class_name.c_str(),
                              kept.expression->text().c_str());
    sendReply(send_, message, Value(), nullptr);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
    linkTrace()->recordString(kTraceErrors, "event registration refused: %s", e.what());
    sendReply(send_, message, Value(), err.get());
  }
}

// An unknown reg is not an error: nothing is dropped and the sender gets the same answer, so
// unregistering twice does no harm.
void EventRegistry::doUnregister(const Value& message) {
  try {
    const uint64_t reg = message.at("reg").asUint();
    auto it = registrations_.find(reg);
    if (it != registrations_.end()) {
      linkTrace()->recordString(kTraceInfo, "event registration %llu removed",
                                static_cast<unsigned long long>(reg));
      drop(it);
    }
    sendReply(send_, message, Map{{"a", "simple"}, {"e", Value()}}, nullptr);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
    sendReply(send_, message, Value(), err.get());
  }
}

// Goes through drop for each entry so that the watcher counts reach zero and monitoring is
// stopped; drop erases the entry, which is what ends the loop.
void EventRegistry::doClear() {
  while (!registrations_.empty()) drop(registrations_.begin());
}

// Starts following one resource, or the class when rcp is null: creates its state, asks for
// notification of the watched attributes and takes the answers as base values. doRegister calls it
// for the resources that exist already, evaluate for those defined later.
void EventRegistry::startMonitoring(Registration& registration, RMRccp& rccp, RMRcp* rcp) {
  if (rcp && !selectionMatches(registration, rccp, *rcp)) return;
  const qz_resource_handle_t handle = rcp ? *rcp->getResourceHandle() : qz_resource_handle_t{};
  // The entry is made even if monitoring fails below. Its presence tells stopMonitoring, evaluate
  // and evaluateAttributes that this resource belongs to the registration.
  WatchedState& state = registration.states[handle];
  std::vector<int32_t> persistent;
  std::vector<int32_t> dynamic;
  splitIds(registration.watched, persistent, dynamic);
  std::vector<rm_monitoring_data_t> entries;
  for (int32_t id : dynamic) entries.push_back({id, 0});
  // What the control point answers to the start is where the attributes
  // stand now: the base that the first report is compared with.
  CollectingValueResponse dynamic_values;
  CollectingValueResponse persistent_values;
  // A refusal is traced but does not undo the registration; the values answered before it are
  // still used as the base.
  try {
    const uint32_t dynamic_count = static_cast<uint32_t>(entries.size());
    const uint32_t persistent_count = static_cast<uint32_t>(persistent.size());
    if (rcp) {
      if (dynamic_count)
        rcp->startMonitoringResourceAttrs(&dynamic_values, entries.data(), dynamic_count);
      if (persistent_count)
        rcp->enablePersResourceAttrsNotification(&persistent_values, persistent.data(),
                                                 persistent_count);
    } else {
      if (dynamic_count)
        rccp.startMonitoringClassAttrs(&dynamic_values, entries.data(), dynamic_count);
      if (persistent_count)
        rccp.enablePersClassAttrsNotification(&persistent_values, persistent.data(),
                                              persistent_count);
    }
  } catch (const std::exception& e) {
    linkTrace()->recordString(kTraceErrors, "monitoring for event registration %llu failed: %s",
                              static_cast<unsigned long long>(registration.reg), e.what());
  }
  const ClassNames names(rccp.getClassDefinition());
  for (bool is_persistent : {true, false}) {
    for (const auto& [id, value] : (is_persistent ? persistent_values : dynamic_values).values()) {
      if (value.type() == QZ_NONE) continue;
      state.last.insert_or_assign(names.attributeName(registration.scope, is_persistent, id),
                                  value);
    }
  }
  // Read now because an undefined resource can no longer be asked. A class needs no such copy, as
  // undefinition events are sent for resources only.
  if (rcp) state.named = requestedValues(registration, rccp, rcp, {});
}

// Ends notification for the attributes that drop found without a watcher. The class may have no
// control point any more, in which case there is nothing to stop.
void EventRegistry::stopMonitoring(const Registration& registration,
                                   const std::vector<AttributeRef>& unneeded) {
  if (unneeded.empty()) return;
  RMRccp* rccp = rmcp_.findRccpByName(registration.class_name.c_str());
  if (!rccp) return;
  std::vector<int32_t> persistent;
  std::vector<int32_t> dynamic;
  splitIds(unneeded, persistent, dynamic);
  if (persistent.empty() && dynamic.empty()) return;
  DiscardingIdResponse discard;
  const uint32_t persistent_count = static_cast<uint32_t>(persistent.size());
  const uint32_t dynamic_count = static_cast<uint32_t>(dynamic.size());
  try {
    if (registration.scope == Scope::kClass) {
      if (dynamic_count) rccp->stopMonitoringClassAttrs(&discard, dynamic.data(), dynamic_count);
      if (persistent_count)
        rccp->disablePersClassAttrsNotification(&discard, persistent.data(), persistent_count);
      return;
    }
    ReservedRcps rcps(rccp->reserveAllRcps());
    for (RMRcp* rcp : rcps.get()) {
      // Resources outside the registration's selection have no state and were not started for it,
      // so they are passed over.
      if (!registration.states.count(*rcp->getResourceHandle())) continue;
      if (dynamic_count) rcp->stopMonitoringResourceAttrs(&discard, dynamic.data(), dynamic_count);
      if (persistent_count)
        rcp->disablePersResourceAttrsNotification(&discard, persistent.data(), persistent_count);
    }
  } catch (const std::exception& e) {
    linkTrace()->recordString(kTraceErrors, "stopping monitoring for registration %llu failed: %s",
                              static_cast<unsigned long long>(registration.reg), e.what());
  }
}

// Tells whether the resource is one the registration is about; without a selection each one is.
// The columns are fetched in one request and the lookup then reads the collected answers. A column
// that is unknown or dynamic, or an evaluation that throws, counts as no match.
bool EventRegistry::selectionMatches(const Registration& registration, RMRccp& rccp, RMRcp& rcp) {
  if (!registration.selection) return true;
  const ClassNames names(rccp.getClassDefinition());
  std::vector<int32_t> ids;
  for (const std::string& column : registration.selection->columns()) {
    std::optional<AttributeRef> ref = names.findAttribute(Scope::kResource, column);
    if (!ref || !ref->persistent) return false;
    ids.push_back(ref->id);
  }
  CollectingValueResponse values;
  if (!ids.empty()) rcp.getAttributeValues(&values, ids.data(), static_cast<uint32_t>(ids.size()));
  quelt_rmf::SelectionLookup lookup = [&](std::string_view column, quelt_rmf::SelectionValue& out) {
    std::optional<AttributeRef> ref = names.findAttribute(Scope::kResource, column);
    if (!ref) return false;
    auto it = values.values().find(ref->id);
    if (it == values.values().end()) return false;
    out = viewOf(it->second);
    return true;
  };
  try {
    return registration.selection->matches(lookup);
  } catch (const std::exception& e) {
    linkTrace()->recordString(kTraceInfo, "selection of registration %llu not evaluated: %s",
                              static_cast<unsigned long long>(registration.reg), e.what());
    return false;
  }
}

// Hands a report to each registration of the class whose scope fits its kind. Both lookups are
// repeated here because the task runs later than reportChange, and the class may have lost its
// registrations in between.
void EventRegistry::evaluate(const RMChangeReport& report) {
  RMRccp* rccp = rmcp_.findRccpByName(report.class_name.c_str());
  if (!rccp) return;
  auto of_class = by_class_.find(report.class_name);
  if (of_class == by_class_.end()) return;
  for (auto& [reg, registration] : of_class->second) {
    Registration& watching = *registration;
    switch (report.kind) {
      case RMChangeReport::Kind::kResourcesUndefined:
        if (watching.scope != Scope::kResource) break;
        for (const qz_resource_handle_t& handle : report.handles) {
          auto state = watching.states.find(handle);
          // With a selection, a missing state means that the resource was not among the selected
          // ones, so no event is due. Without one the event goes out all the same, only without
          // values.
          if (state == watching.states.end() && watching.selection) continue;
          sendEvent(watching, *rccp, nullptr, &handle, kEventResourceUndefined,
                    state != watching.states.end() ? state->second.named : ValuesByName{});
          // Erased once the event is sent, so that a resource defined later under the same handle
          // starts with a fresh, armed state.
          if (state != watching.states.end()) watching.states.erase(state);
        }
        break;
      case RMChangeReport::Kind::kResourcesDefined:
        if (watching.scope != Scope::kResource) break;
        for (const qz_resource_handle_t& handle : report.handles) {
          RMRcp* rcp = rccp->findAndReserveRcp(handle);
          // The report was queued, so the resource may be gone again by now.
          if (!rcp) continue;
          ReservedRcps reserved({rcp});
          startMonitoring(watching, *rccp, rcp);
        }
        break;
      case RMChangeReport::Kind::kPersistentClassAttrs:
      case RMChangeReport::Kind::kDynamicClassAttrs:
        if (watching.scope == Scope::kClass) evaluateAttributes(watching, *rccp, report);
        break;
      case RMChangeReport::Kind::kPersistentResourceAttrs:
      case RMChangeReport::Kind::kDynamicResourceAttrs:
        if (watching.scope == Scope::kResource) evaluateAttributes(watching, *rccp, report);
        break;
    }
  }
}

// Decides whether one attribute report makes an event. It names the reported values, finds the
// state of the resource or class, evaluates either the expression or the rearm expression against
// current and previous values, and then stores the report as the new previous values.
void EventRegistry::evaluateAttributes(Registration& registration, RMRccp& rccp,
                                       const RMChangeReport& report) {
  const bool persistent = report.kind == RMChangeReport::Kind::kPersistentClassAttrs ||
                          report.kind == RMChangeReport::Kind::kPersistentResourceAttrs;
  const ClassNames names(rccp.getClassDefinition());
  ValuesByName reported;
  bool relevant = false;
  for (const RMChangeReport::Attribute& attribute : report.attributes) {
    std::string name = names.attributeName(registration.scope, persistent, attribute.id);
    relevant = relevant || registration.watches(name);
    reported.insert_or_assign(std::move(name), attribute.value);
  }
  // Reports without a watched attribute end here, before a control point is reserved or an
  // expression is evaluated.
  if (!relevant) return;

  const qz_resource_handle_t handle =
      registration.scope == Scope::kResource && !report.handles.empty() ? report.handles.front()
                                                                        : qz_resource_handle_t{};
  RMRcp* rcp = nullptr;
  if (registration.scope == Scope::kResource) {
    rcp = rccp.findAndReserveRcp(handle);
    if (!rcp) return;
  }
  ReservedRcps reserved(rcp ? std::vector<RMRcp*>{rcp} : std::vector<RMRcp*>{});
  auto known = registration.states.find(handle);
  // A resource that failed the selection earlier may match by now, so it is tested again. A state
  // made here has no earlier values, and the first report is then compared with itself.
  if (known == registration.states.end()) {
    if (rcp && !selectionMatches(registration, rccp, *rcp)) return;
    known = registration.states.emplace(handle, WatchedState{}).first;
  }
  WatchedState& state = known->second;

  // What the registration remembers of an attribute: nothing present for one
  // that carries no data, else its last reported value.
  auto remembered = [&](const std::string& name, quelt_rmf::SelectionValue& out) {
    std::optional<AttributeRef> ref = registration.watchedRef(name);
    if (ref && ref->data_type == QZ_NONE) {
      out = absentValue();
      return true;
    }
    auto it = state.last.find(name);
    if (it == state.last.end()) return false;
    out = viewOf(it->second);
    return true;
  };
  // Looks in the report first, then in what is remembered, and last falls back to a zero of the
  // attribute's type. With 40 remembered and 55 reported, current gives 55 and previous gives 40;
  // an attribute missing from the report gives its remembered value for both.
  auto current = [&](std::string_view column, quelt_rmf::SelectionValue& out) {
    const std::string name(column);
    if (auto it = reported.find(name); it != reported.end()) {
      out = viewOf(it->second);
      return true;
    }
    if (remembered(name, out)) return true;
    std::optional<AttributeRef> ref = registration.watchedRef(name);
    if (!ref) return false;
    // Never reported yet: the type's zero, so other tests still evaluate.
    out.dataType = ref->data_type;
    // Clears the widest member, which makes any numeric type read as 0 and a string pointer null.
    // For other types the lookup reports that there is no value.
    out.value.val_uint64 = 0;
    return isNumeric(ref->data_type) || ref->data_type == QZ_CHAR_PTR;
  };
  auto previous = [&](std::string_view column, quelt_rmf::SelectionValue& out) {
    // No earlier value: unchanged.
    return remembered(std::string(column), out) || current(column, out);
  };
  const quelt_rmf::SelectionLookup current_lookup = current;
  const quelt_rmf::SelectionLookup previous_lookup = previous;

  bool fire = false;
  try {
    // One report is tested against one of the two expressions, never both. Without a rearm
    // expression the state stays armed and each matching report fires. With one, a match disarms
    // it, and the report that rearms it sends no event; the next match does. armed is false only
    // where rearm exists, so the dereference holds.
    if (state.armed) {
      fire = registration.expression->matches(current_lookup, {}, &previous_lookup);
      if (fire && registration.rearm) state.armed = false;
    } else if (registration.rearm->matches(current_lookup, {}, &previous_lookup)) {
      state.armed = true;
    }
  } catch (const std::exception& e) {
    linkTrace()->recordString(kTraceInfo, "expression of registration %llu not evaluated: %s",
                              static_cast<unsigned long long>(registration.reg), e.what());
  }
  // Stored only after the evaluation, since otherwise previous would already return the reported
  // value and no change could be seen. This also happens when the expression threw, so the next
  // report is compared with the latest values.
  for (const auto& [name, value] : reported)
    if (value.type() != QZ_NONE && registration.watches(name))
      state.last.insert_or_assign(name, value);
  if (fire) sendEvent(registration, rccp, rcp, rcp ? &handle : nullptr, 0, reported);
}

// Collects the values of the attributes that the registration asked for, keyed by name. Names that
// the class does not define and attributes without data are left out. startMonitoring passes an
// empty report, so that everything is read from the control point.
ValuesByName EventRegistry::requestedValues(const Registration& registration, RMRccp& rccp,
                                            RMRcp* rcp, const ValuesByName& reported) {
  const ClassNames names(rccp.getClassDefinition());
  // An attribute the report carries has the value of its change: a class
  // may clear what it reported once the report is made, so reading it again
  // here would find a later value. The others are read as the control point
  // answers them now, and are left out when it does not answer them.
  auto carried = [&](const std::string& name) -> const quelt_cu::OwnedValue* {
    auto it = reported.find(name);
    return it != reported.end() && it->second.type() != QZ_NONE ? &it->second : nullptr;
  };
  std::vector<AttributeRef> refs;
  for (const std::string& name : registration.names)
    if (std::optional<AttributeRef> ref = names.findAttribute(registration.scope, name))
      if (!carried(name)) refs.push_back(*ref);
  std::vector<int32_t> persistent;
  std::vector<int32_t> dynamic;
  splitIds(refs, persistent, dynamic);
  CollectingValueResponse persistent_values;
  CollectingValueResponse dynamic_values;
  const uint32_t persistent_count = static_cast<uint32_t>(persistent.size());
  const uint32_t dynamic_count = static_cast<uint32_t>(dynamic.size());
  // If reading fails, the event is still sent with the carried values and whatever was answered
  // before the failure.
  try {
    if (rcp) {
      if (persistent_count)
        rcp->getAttributeValues(&persistent_values, persistent.data(), persistent_count);
      if (dynamic_count)
        rcp->reportDynAttributeValues(dynamic.data(), dynamic_count, &dynamic_values);
    } else {
      if (persistent_count)
        rccp.getClassAttributeValues(&persistent_values, persistent.data(), persistent_count);
      if (dynamic_count)
        rccp.reportDynAttributeValues(dynamic.data(), dynamic_count, &dynamic_values);
    }
  } catch (const std::exception& e) {
    linkTrace()->recordString(kTraceErrors, "event values of registration %llu not read: %s",
                              static_cast<unsigned long long>(registration.reg), e.what());
  }
  ValuesByName values;
  for (const std::string& name : registration.names) {
    const quelt_cu::OwnedValue* value = carried(name);
    std::optional<AttributeRef> ref = names.findAttribute(registration.scope, name);
    if (!value && ref) {
      const auto& answered = (ref->persistent ? persistent_values : dynamic_values).values();
      if (auto it = answered.find(ref->id); it != answered.end()) value = &it->second;
    }
    if (value && value->type() != QZ_NONE) values.insert_or_assign(name, *value);
  }
  return values;
}

// Builds and sends one event message. handle is null for an event of the class, and rcp is null as
// well when the resource is undefined, which is why that case must not read values again.
void EventRegistry::sendEvent(Registration& registration, RMRccp& rccp, RMRcp* rcp,
                              const qz_resource_handle_t* handle, uint32_t flags,
                              const ValuesByName& reported) {
  quelt_link::Array values;
  // Without requested names the event carries the whole report, including attributes that the
  // expression does not use.
  if (registration.names.empty()) {
    for (const auto& [name, value] : reported)
      values.push_back(quelt_link::Array{name, quelt_link::fromOwned(value)});
  } else {
    // The requested attributes in the order asked for (for an undefined
    // resource: the values last known, which reported holds), then the
    // expression's own attributes that the report carried.
    const bool undefined = (flags & kEventResourceUndefined) != 0;
    const ValuesByName requested =
        undefined ? reported : requestedValues(registration, rccp, rcp, reported);
    for (const std::string& name : registration.names)
      if (auto it = requested.find(name); it != requested.end())
        values.push_back(quelt_link::Array{name, quelt_link::fromOwned(it->second)});
    if (!undefined) {
      for (const auto& [name, value] : reported) {
        const bool asked = std::find(registration.names.begin(), registration.names.end(), name) !=
                           registration.names.end();
        if (!asked && value.type() != QZ_NONE && registration.watches(name))
          values.push_back(quelt_link::Array{name, quelt_link::fromOwned(value)});
      }
      // Refreshes what an undefinition event would carry later. Values are laid over the old ones,
      // so an attribute that was not answered this time keeps its last known value.
      if (handle)
        if (auto state = registration.states.find(*handle); state != registration.states.end())
          for (const auto& [name, value] : requested)
            state->second.named.insert_or_assign(name, value);
    }
  }
  Value event = quelt_link::newMessage("event");
  event["reg"] = registration.reg;
  event["class"] = registration.class_name;
  event["handle"] = handle ? quelt_link::fromHandle(*handle) : Value();
  event["node"] = rmcp_.getNodeName();
  event["flags"] = flags;
  event["vals"] = std::move(values);
  send_(event);
}

}  // namespace quelt_rmf_link
