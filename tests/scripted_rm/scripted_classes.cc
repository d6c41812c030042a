/*
 * Turns fixture classes into live framework classes whose resources sit in memory. The class
 * object builds its attribute and action tables from its spec, registers them, and then creates
 * the fixture's resources. From then on an attribute or action id in a request is a position in
 * the matching spec list. Requests are answered from the spec and from the values held by the
 * resources, and script steps and set requests meet in one store method, which also sends the
 * change notification. The class lock guards the list of resources, the resource lock guards their
 * values, and one request log is shared by all classes.
 */
#include "scripted_classes.h"

#include "quelt/cu/error.h"
#include "quelt/cu/root.h"
#include "quelt/mc/mc.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/selection.h"

namespace scripted_rm {

namespace {

using nlohmann::json;
using quelt_cu::ErrorPtr;

// These ids go to commonError, apart from kBadSelection, which goes with a text of its own through
// scriptedError. kNotSupported is used both ways.
constexpr int kUnknownAttribute = 0x10006;
constexpr int kUnknownHandle = 0x10008;
constexpr int kBadSelection = 0x1000a;
constexpr int kUnknownAction = 0x1000e;
constexpr int kNotSupported = 0x10010;
constexpr int kWrongType = 0x10014;
// Dynamic class attributes every class has.
constexpr int32_t kResourceDefined = 0;
// Both ids are positions in the kClassDynamic table of the constructor, so reordering that table
// means changing them too.
constexpr int32_t kResourceUndefined = 1;

// The framework fills the error and the returned ErrorPtr takes it over. Callers pass .get() of
// the temporary straight into a response call, which works because a temporary lives until the end
// of the full expression.
ErrorPtr commonError(int id, const char* function) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(id, function, &err);
  return ErrorPtr(err);
}

// The text is passed as the argument of "%1$s" and not as the format itself, so a percent sign in
// a fixture text is not read as a conversion.
ErrorPtr scriptedError(int id, const std::string& text) {
  cu_error_t* err = nullptr;
  cu_pkg_error_1(&err, id, nullptr, "scripted_rm.cat", 1, 1, "%1$s", text.c_str());
  return ErrorPtr(err);
}

std::string handleText(const qz_resource_handle_t& handle) {
  char text[CU_HANDLE_TEXT_SIZE];
  cu_handle_to_text(&handle, text);
  return text;
}

// A missing input is logged as JSON null. The const_cast is there because the value's pointer
// member is not const; valueToJson takes the value by const reference.
json sdJson(const qz_structured_data_t* sd) {
  qz_value_t v;
  v.ptr_sd = const_cast<qz_structured_data_t*>(sd);
  return sd ? valueToJson(QZ_SD_PTR, v) : json(nullptr);
}

// The branches are tried in a fixed order, so an action with both an error and an answer gives the
// error. The response is completed here on every branch, so callers must not complete it again.
void answerAction(quelt_rmf2v::RMActionResponse* response, int32_t number, const ActionSpec& action,
                  const qz_structured_data_t* input) {
  if (action.error) {
    response->actionErrorResponse(number,
                                  scriptedError(action.error->first, action.error->second).get());
  } else if (action.echo) {
    response->actionResponse(number, input);
  } else if (action.answer) {
    response->actionResponse(number, action.answer->value().ptr_sd);
  } else if (!action.answer_by_input.empty()) {
    // The input may be null, empty or start with another type, so count, type and pointer are
    // checked before its text is used as a key. With {"n1": ...}, an input starting with "n1" gets
    // that record; "n2" or an int32 gets no record, just the completion.
    const bool named = input && input->element_count > 0 &&
                       input->elements[0].data_type == QZ_CHAR_PTR &&
                       input->elements[0].value.ptr_char;
    auto found = named ? action.answer_by_input.find(input->elements[0].value.ptr_char)
                       : action.answer_by_input.end();
    if (found != action.answer_by_input.end())
      response->actionResponse(number, found->second.value().ptr_sd);
  } else if (!action.answers.empty()) {
    // One response call for each record: the "Two" action with answers 1 and 2 sends two records
    // and then completes.
    for (const quelt_cu::OwnedValue& record : action.answers)
      response->actionResponse(number, record.value().ptr_sd);
  } else {
    // An action with nothing configured still sends one record with null data, unlike an unmatched
    // answer_by_input, which sends none.
    response->actionResponse(number, nullptr);
  }
  response->responseComplete();
}

// The name is handed over as a pointer into the spec. The constructor passes elements of spec_,
// which live as long as the class object; a temporary ActionSpec would leave the pointer dangling.
quelt_rmf::RMActionDefs actionDef(const ActionSpec& spec) {
  return {spec.name.c_str(), nullptr, nullptr, 1, 2, 0};
}

// The node names of a define's options: a string array as element 0.
std::vector<std::string> optionNodes(const qz_structured_data_t* options) {
  // Null or empty options, or a first element of another type, give an empty list, which makes
  // defineResource take its local path. Null entries within the array are skipped.
  std::vector<std::string> nodes;
  if (!options || options->element_count == 0 ||
      options->elements[0].data_type != QZ_CHAR_PTR_ARRAY)
    return nodes;
  const qz_array_t* names = options->elements[0].value.ptr_array;
  for (uint32_t i = 0; names && i < names->element_count; ++i)
    if (names->elements[i].ptr_char) nodes.emplace_back(names->elements[i].ptr_char);
  return nodes;
}

// Defines the resource on the node's daemon; its handle, or an error text.
std::string defineOnNode(const std::string& node, const std::string& class_name,
                         const std::vector<mc_attribute_t>& attrs, qz_resource_handle_t* handle) {
  // An empty returned text means success, and the handle is written in that case alone. The
  // contact borrows the node's characters, so node must outlive the session start.
  const mc_contact_t contact{0, 0, node.c_str()};
  mc_sess_hndl_t session = nullptr;
  // Nothing has been obtained yet when this fails, so it can return without the cleanup at the
  // end.
  if (mc_start_session_2(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &session) != 0)
    return "no session to " + node;
  mc_rsrc_hndl_rsp_t* answer = nullptr;
  const int rc = mc_define_resource_bp_1(session, &answer, class_name.c_str(), attrs.data(),
                                         static_cast<uint32_t>(attrs.size()), nullptr);
  // A define can fail on two levels: the call itself returns a code, or the call succeeds and the
  // answer carries an error. A call that succeeds without an answer counts as refused.
  std::string failure;
  if (rc != 0)
    failure = "define on " + node + " failed with code " + std::to_string(rc);
  else if (!answer || answer->mc_error.mc_errnum != 0)
    failure = "define on " + node + " refused";
  else
    *handle = answer->mc_rsrc_hndl;
  // The handle was copied out above, which has to happen before the response that holds it is
  // freed. Failed defines come through here as well, so the session is ended for them too.
  mc_free_response_1(answer);
  mc_end_session_1(session);
  return failure;
}

}  // namespace

// Opening a file stream does not create directories, so they are made first. Append mode keeps the
// lines of earlier runs.
RequestLog::RequestLog(const std::string& path) {
  quelt_cu::makeParentDirectories(path);
  out_.open(path, std::ios::app);
}

void RequestLog::write(const json& entry) {
  // Classes and resources share this log, and the lock keeps their lines from mixing. dump()
  // without an indent puts the entry on one line, and the flush lets a test read it while the
  // manager is still running.
  std::lock_guard<std::mutex> guard(mutex_);
  out_ << entry.dump() << "\n";
  out_.flush();
}

// The base class is initialized before the members, so spec.name is read before spec is moved into
// spec_. The body must use spec_, since spec has been moved from by then.
ScriptedRccp::ScriptedRccp(ClassSpec spec, quelt_rmf2v::RMRmcp* rmcp, RequestLog& log)
    : RMRccp(spec.name.c_str(), 0, rmcp), spec_(std::move(spec)), log_(log) {
  // The position in this list becomes the attribute's id: with Hostname and NodeNameList, 0 and 1.
  // The request handlers index spec_.persistent by that id, so both lists must keep the same
  // order.
  for (const AttributeSpec& a : spec_.persistent)
    persistent_defs_.push_back({a.name.c_str(), a.type, 0, nullptr, 0, 0x0b, 2, 0});
  for (const AttributeSpec& a : spec_.dynamic)
    dynamic_defs_.push_back({a.name.c_str(), a.type, nullptr, 2, 1, 2, 0});
  for (const ActionSpec& a : spec_.actions) action_defs_.push_back(actionDef(a));
  for (const ActionSpec& a : spec_.class_actions) class_action_defs_.push_back(actionDef(a));
  // Static because kClassPersistent, itself static, holds its address. The lambda is there to set
  // the val_uint32 member by name.
  static const qz_value_t kVariety = [] {
    qz_value_t v;
    v.val_uint32 = 1;
    return v;
  }();
  static const quelt_rmf::RMPersAttrDefs kClassPersistent[] = {
      {"Variety", QZ_UINT32, 0, &kVariety, 1, 0x20, 2, 0}};
  // The order gives the ids 0, 1 and 2. A new entry also needs the count below raised, along with
  // the upper bound of 2 in startMonitoringClassAttrs and reportDynAttributeValues.
  static const quelt_rmf::RMDynAttrDefs kClassDynamic[] = {
      {"ResourceDefined", QZ_NONE, nullptr, 3, 1, 2, 0},
      {"ResourceUndefined", QZ_NONE, nullptr, 3, 1, 2, 0},
      {"ConfigChanged", QZ_NONE, nullptr, 3, 1, 2, 0}};
  quelt_rmf2v::RMClassDefinition definition;
  definition.persistent_class = kClassPersistent;
  definition.persistent_class_count = 1;
  definition.dynamic_class = kClassDynamic;
  definition.dynamic_class_count = 3;
  // The definition gets raw pointers into the member vectors. They are complete at this point and
  // must not grow later, as a reallocation would move the tables.
  definition.persistent_resource = persistent_defs_.data();
  definition.persistent_resource_count = static_cast<uint32_t>(persistent_defs_.size());
  definition.dynamic_resource = dynamic_defs_.data();
  definition.dynamic_resource_count = static_cast<uint32_t>(dynamic_defs_.size());
  definition.resource_actions = action_defs_.data();
  definition.resource_action_count = static_cast<uint32_t>(action_defs_.size());
  definition.class_actions = class_action_defs_.data();
  definition.class_action_count = static_cast<uint32_t>(class_action_defs_.size());
  setClassDefinition(definition);
  // Adding in fixture order makes a resource's index in by_position_ the one a script step names.
  // The values are moved out, so the emptied specs are dropped afterwards.
  for (ResourceSpec& resource : spec_.resources) addResource(std::move(resource.values));
  spec_.resources.clear();
}

// A null slot is a resource that undefineResources has already deleted, so skipping it avoids a
// second delete.
ScriptedRccp::~ScriptedRccp() {
  for (ScriptedRcp* rcp : by_position_)
    if (rcp) rcp->deleteRcp();
}

int ScriptedRccp::persistentId(const std::string& name) const {
  for (size_t i = 0; i < spec_.persistent.size(); ++i)
    if (spec_.persistent[i].name == name) return static_cast<int>(i);
  return -1;
}

// The persistent list is searched first, so a name found in both lists gets its persistent type.
// store resolves names in the same order.
const AttributeSpec* ScriptedRccp::findAttribute(const std::string& name) const {
  for (const auto* list : {&spec_.persistent, &spec_.dynamic})
    for (const AttributeSpec& attribute : *list)
      if (attribute.name == name) return &attribute;
  return nullptr;
}

int ScriptedRccp::dynamicId(const std::string& name) const {
  for (size_t i = 0; i < spec_.dynamic.size(); ++i)
    if (spec_.dynamic[i].name == name) return static_cast<int>(i);
  return -1;
}

// Null covers both an index past the end and a slot whose resource was undefined.
ScriptedRcp* ScriptedRccp::resourceAt(size_t index) {
  return index < by_position_.size() ? by_position_[index] : nullptr;
}

// The new resource takes the next position: after two fixture resources, the first one defined at
// run time is 2. The list holds plain pointers, released through deleteRcp by undefineResources or
// the destructor.
ScriptedRcp* ScriptedRccp::addResource(std::map<std::string, quelt_cu::OwnedValue> values) {
  qz_resource_handle_t handle;
  makeResourceHandles(0, 1, 1, &handle);
  auto* rcp = new ScriptedRcp(handle, this, std::move(values));
  by_position_.push_back(rcp);
  return rcp;
}

void ScriptedRccp::pushClassEvent(int32_t dynamic_id) {
  rm_attribute_value_t value{dynamic_id, QZ_NONE, {}};
  value.rm_value.val_uint32 = 1;
  notifyDynamicClassAttrsModified(&value, 1);
}

// The class lock keeps the resource from being undefined between lookup and store. store then
// takes the resource lock, so the order is class first, resource second.
void ScriptedRccp::applyStep(const ScriptStep& step) {
  auto lock = lockRccp();
  ScriptedRcp* rcp = resourceAt(step.resource);
  if (!rcp) return;
  for (const auto& [name, value] : step.set) {
    // The JSON is typed by the declared attribute: {"OpState": 2} with OpState as int32 becomes an
    // int32 of 2. Undeclared names are skipped.
    const AttributeSpec* attribute = findAttribute(name);
    if (attribute) rcp->store(name, valueFromJson(attribute->type, value));
  }
}

void ScriptedRccp::enumerateSelectResources(quelt_rmf2v::RMEnumResourcesResponse* response,
                                            const char* selection) {
  auto lock = lockRccp();
  log_.write(
      {{"op", "enumerate"}, {"class", spec_.name}, {"selection", selection ? selection : ""}});
  // Both parsing and matching run inside the try. Handles are collected first and sent together,
  // so a selection error is not preceded by a partial list.
  try {
    quelt_rmf::Selection compiled(selection ? selection : "");
    std::vector<qz_resource_handle_t> matching;
    for (ScriptedRcp* rcp : by_position_) {
      if (!rcp) continue;
      // Gives the selection a column's value for the current resource. Returning false tells it
      // that the class declares no such attribute.
      auto lookup = [&](std::string_view column, quelt_rmf::SelectionValue& out) {
        const std::string name(column);
        if (const quelt_cu::OwnedValue* value = rcp->value(name)) {
          out.dataType = value->type();
          out.value = value->value();
          return true;
        }
        // An attribute without a value reads as zero (an empty text).
        const AttributeSpec* attribute = findAttribute(name);
        if (!attribute) return false;
        out.dataType = attribute->type;
        out.value = qz_value_t{};
        return true;
      };
      if (compiled.matches(quelt_rmf::SelectionLookup(lookup)))
        matching.push_back(*rcp->getResourceHandle());
    }
    // No match sends no handles, just the completion below.
    if (!matching.empty())
      response->enumResourcesResponse(matching.data(), static_cast<uint32_t>(matching.size()));
  } catch (const quelt_rmf::RMSelectionError& e) {
    response->enumErrorResponse(scriptedError(kBadSelection, e.what()).get());
  }
  response->responseComplete();
}

void ScriptedRccp::defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                                  const qz_structured_data_t* options,
                                  const rm_attribute_value_t* values, uint32_t count) {
  auto lock = lockRccp();
  json logged = json::object();
  std::map<std::string, quelt_cu::OwnedValue> stored;
  // All attributes are checked before anything is created, so a bad one leaves no half-made
  // resource behind.
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    // The sign is tested before the cast, since a negative id would turn into a huge size_t. With
    // two persistent attributes, ids 0 and 1 pass and 2 is refused.
    if (id < 0 || static_cast<size_t>(id) >= spec_.persistent.size()) {
      response->defineResourceResponse(nullptr, commonError(kUnknownAttribute, "define").get());
      return;
    }
    if (values[i].rm_data_type != spec_.persistent[id].type) {
      response->defineResourceResponse(nullptr, commonError(kWrongType, "define").get());
      return;
    }
    logged[spec_.persistent[id].name] = valueToJson(values[i].rm_data_type, values[i].rm_value);
    // The resource keeps its values after the request has ended, so it needs copies of its own.
    stored.emplace(spec_.persistent[id].name,
                   quelt_cu::OwnedValue::copyOf(values[i].rm_data_type, values[i].rm_value));
  }
  const std::vector<std::string> nodes =
      spec_.define_on_nodes ? optionNodes(options) : std::vector<std::string>{};
  json entry = {{"op", "define"}, {"class", spec_.name}, {"attrs", logged}};
  if (!nodes.empty()) entry["nodes"] = nodes;
  log_.write(entry);
  if (!nodes.empty()) {
    // These entries borrow names from spec_ and values from the request; both last until the
    // defines below have returned.
    std::vector<mc_attribute_t> attrs;
    for (uint32_t i = 0; i < count; ++i)
      attrs.push_back({spec_.persistent[values[i].rm_attribute_id].name.c_str(),
                       values[i].rm_data_type, values[i].rm_value});
    qz_resource_handle_t first{};
    // The nodes are taken in order, and the first failure ends the request with the text that
    // names the node.
    for (size_t n = 0; n < nodes.size(); ++n) {
      qz_resource_handle_t handle{};
      const std::string failure = defineOnNode(nodes[n], spec_.name, attrs, &handle);
      if (!failure.empty()) {
        response->defineResourceResponse(nullptr, scriptedError(kNotSupported, failure).get());
        return;
      }
      if (n == 0) first = handle;
    }
    response->defineResourceResponse(&first, nullptr);
    return;
  }
  // Tested after the node path, so a class with definable false can still define on the nodes its
  // options name.
  if (!spec_.definable) {
    response->defineResourceResponse(nullptr, commonError(kNotSupported, "define").get());
    return;
  }
  ScriptedRcp* rcp = addResource(std::move(stored));
  // The requester is answered first; then the resource is announced, and last comes the class
  // event.
  response->defineResourceResponse(rcp->getResourceHandle(), nullptr);
  notifyResourcesDefined(rcp->getResourceHandle(), 1);
  pushClassEvent(kResourceDefined);
}

void ScriptedRccp::undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                                     const qz_structured_data_t*,
                                     const qz_resource_handle_t* handles, uint32_t count) {
  auto lock = lockRccp();
  for (uint32_t i = 0; i < count; ++i) {
    log_.write({{"op", "undefine"}, {"class", spec_.name}, {"handle", handleText(handles[i])}});
    quelt_rmf2v::RMRcp* found = findRcpByHandle(handles[i]);
    // An unknown handle gets its own error and the loop goes on, so the other handles are still
    // undefined.
    if (!found) {
      response->undefineResourcesResponse(&handles[i],
                                          commonError(kUnknownHandle, "undefine").get());
      continue;
    }
    // The slot is emptied and not erased, so later positions keep their meaning: after position 1
    // is undefined, a script step for resource 2 still finds the same one. It must happen before
    // deleteRcp, or the list would hold a dangling pointer.
    for (ScriptedRcp*& slot : by_position_)
      if (slot == found) slot = nullptr;
    qz_resource_handle_t handle = handles[i];
    found->deleteRcp();
    response->undefineResourcesResponse(&handle, nullptr);
    notifyResourcesUndefined(&handle, 1);
    pushClassEvent(kResourceUndefined);
  }
  response->responseComplete();
}

// Id 0 is Variety, the one persistent class attribute, answered with the same 1 as kVariety. For
// ids 0 and 5 this sends a value, then an error, then the completion.
void ScriptedRccp::getClassAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response,
                                           const int32_t* ids, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] != 0) {
      response->attributeErrorResponse(ids[i], commonError(kUnknownAttribute, "query").get());
      continue;
    }
    rm_attribute_value_t value{0, QZ_UINT32, {}};
    value.rm_value.val_uint32 = 1;
    response->attributeValueResponse(&value, 1);
  }
  response->responseComplete();
}

void ScriptedRccp::invokeClassAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                                     const qz_structured_data_t* input) {
  auto lock = lockRccp();
  // An action number outside the list has no name to log, so the number itself is written.
  if (action < 0 || static_cast<size_t>(action) >= spec_.class_actions.size()) {
    log_.write({{"op", "class_action"}, {"class", spec_.name}, {"number", action}});
    response->actionErrorResponse(action, commonError(kUnknownAction, nullptr).get());
    response->responseComplete();
    return;
  }
  const ActionSpec& spec = spec_.class_actions[action];
  log_.write({{"op", "class_action"},
              {"class", spec_.name},
              {"name", spec.name},
              {"input", sdJson(input)}});
  // answerAction completes the response, which is why just the early return above does so itself.
  answerAction(response, action, spec, input);
}

void ScriptedRccp::startMonitoringClassAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                             const rm_monitoring_data_t* entries, uint32_t count) {
  // Valid ids get no value here; a response is sent for ids outside the class table, followed by
  // the completion.
  for (uint32_t i = 0; i < count; ++i)
    if (entries[i].rm_attribute_id < 0 || entries[i].rm_attribute_id > 2)
      response->attributeErrorResponse(entries[i].rm_attribute_id,
                                       commonError(kUnknownAttribute, "monitor").get());
  response->responseComplete();
}

void ScriptedRccp::reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                            quelt_rmf2v::RMAttributeValueResponse* response) {
  std::vector<rm_attribute_value_t> values;
  for (uint32_t i = 0; i < count; ++i) {
    // Ids outside the class table are dropped without an error.
    if (ids[i] < 0 || ids[i] > 2) continue;
    rm_attribute_value_t value{ids[i], QZ_NONE, {}};
    value.rm_value.val_uint32 = 1;
    values.push_back(value);
  }
  if (values.empty()) return;
  // With a response the values answer a request; without one they go out as a notification. The
  // response is not completed here.
  if (response)
    response->attributeValueResponse(values.data(), static_cast<uint32_t>(values.size()));
  else
    notifyDynamicClassAttrsModified(values.data(), static_cast<uint32_t>(values.size()));
}

ScriptedRcp::ScriptedRcp(const qz_resource_handle_t& handle, ScriptedRccp* rccp,
                         std::map<std::string, quelt_cu::OwnedValue> values)
    : RMRcp(&handle, rccp, 1), values_(std::move(values)) {}

// The pointer leads into values_. Storing other names leaves it valid, as map entries do not move,
// but storing the same name changes what it shows.
const quelt_cu::OwnedValue* ScriptedRcp::value(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

void ScriptedRcp::store(const std::string& name, quelt_cu::OwnedValue value) {
  // setAttributeValues calls this while holding the same lock, so it relies on one thread being
  // able to take the resource lock twice.
  auto lock = lockRcp();
  values_[name] = std::move(value);
  // The argument has been moved from, so the report is built from the stored value.
  const quelt_cu::OwnedValue& stored = values_[name];
  int id = scripted()->persistentId(name);
  rm_attribute_value_t report{id, stored.type(), stored.value()};
  if (id >= 0) {
    notifyPersistentResourceAttrsModified(&report, 1);
  } else {
    // Not persistent, so the id is looked up again in the dynamic table. For a sole dynamic
    // OpState, persistentId gives -1 and dynamicId 0, and the dynamic notification is sent.
    report.rm_attribute_id = scripted()->dynamicId(name);
    if (report.rm_attribute_id >= 0) notifyDynamicResourceAttrsModified(&report, 1);
  }
}

void ScriptedRcp::getAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response,
                                     const int32_t* ids, uint32_t count) {
  auto lock = lockRcp();
  const auto& persistent = scripted()->spec().persistent;
  // These ids index the persistent list; dynamic values go out through reportDynAttributeValues.
  // With two attributes and just Hostname stored, ids 0, 1 and 9 give a value, nothing and an
  // error.
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || static_cast<size_t>(ids[i]) >= persistent.size()) {
      response->attributeErrorResponse(ids[i], commonError(kUnknownAttribute, "query").get());
      continue;
    }
    const quelt_cu::OwnedValue* stored = value(persistent[ids[i]].name);
    if (!stored) continue;  // no value: nothing to answer
    rm_attribute_value_t answer{ids[i], stored->type(), stored->value()};
    response->attributeValueResponse(&answer, 1);
  }
  response->responseComplete();
}

void ScriptedRcp::setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                                     const rm_attribute_value_t* values, uint32_t count) {
  auto lock = lockRcp();
  const auto& persistent = scripted()->spec().persistent;
  json logged = json::object();
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    // Unlike a define, a bad entry gets its own error and the rest are still applied.
    if (id < 0 || static_cast<size_t>(id) >= persistent.size()) {
      response->attributeIdResponse(id, commonError(kUnknownAttribute, "set").get());
      continue;
    }
    if (values[i].rm_data_type != persistent[id].type) {
      response->attributeIdResponse(id, commonError(kWrongType, "set").get());
      continue;
    }
    logged[persistent[id].name] = valueToJson(values[i].rm_data_type, values[i].rm_value);
    store(persistent[id].name,
          quelt_cu::OwnedValue::copyOf(values[i].rm_data_type, values[i].rm_value));
    // A null error reports success for this id. The change notification has already gone out from
    // store.
    response->attributeIdResponse(id, nullptr);
  }
  // One entry covers the whole request and lists the attributes that were accepted, so it is
  // written after the loop.
  scripted()->log().write({{"op", "set"},
                           {"class", scripted()->spec().name},
                           {"handle", handleText(*getResourceHandle())},
                           {"attrs", logged}});
  response->responseComplete();
}

void ScriptedRcp::invokeAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                               const qz_structured_data_t* input) {
  const auto& actions = scripted()->spec().actions;
  if (action < 0 || static_cast<size_t>(action) >= actions.size()) {
    response->actionErrorResponse(action, commonError(kUnknownAction, nullptr).get());
    response->responseComplete();
    return;
  }
  scripted()->log().write({{"op", "action"},
                           {"class", scripted()->spec().name},
                           {"handle", handleText(*getResourceHandle())},
                           {"name", actions[action].name},
                           {"input", sdJson(input)}});
  // Completes the response, so nothing may be sent on it afterwards.
  answerAction(response, action, actions[action], input);
}

void ScriptedRcp::startMonitoringResourceAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                               const rm_monitoring_data_t* entries,
                                               uint32_t count) {
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < count; ++i) ids.push_back(entries[i].rm_attribute_id);
  // Passing the response makes the current values the first answer to the monitoring request.
  reportDynAttributeValues(ids.data(), count, response);
  // Needed here because reportDynAttributeValues does not complete the response, and sends nothing
  // at all when no value is stored.
  response->responseComplete();
}

void ScriptedRcp::reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                           quelt_rmf2v::RMAttributeValueResponse* response) {
  // Held until the values are sent, because the entries gathered below refer to data owned by
  // values_.
  auto lock = lockRcp();
  const auto& dynamic = scripted()->spec().dynamic;
  std::vector<rm_attribute_value_t> values;
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || static_cast<size_t>(ids[i]) >= dynamic.size()) continue;
    const quelt_cu::OwnedValue* stored = value(dynamic[ids[i]].name);
    // Ids out of range and attributes without a value are left out, so the answer may be shorter
    // than the request.
    if (stored) values.push_back({ids[i], stored->type(), stored->value()});
  }
  if (values.empty()) return;
  if (response)
    response->attributeValueResponse(values.data(), static_cast<uint32_t>(values.size()));
  else
    notifyDynamicResourceAttrsModified(values.data(), static_cast<uint32_t>(values.size()));
}

void ScriptedRcp::setOpState(int32_t state, const char* op,
                             quelt_rmf2v::RMSimpleResponse* response) {
  scripted()->log().write({{"op", op},
                           {"class", scripted()->spec().name},
                           {"handle", handleText(*getResourceHandle())}});
  // A class without a dynamic OpState still logs the request and answers success, with nothing
  // stored. Otherwise store reports the new state before the response is sent.
  if (scripted()->dynamicId("OpState") >= 0) store("OpState", quelt_cu::OwnedValue::ofInt32(state));
  response->simpleResponse(nullptr);
}

// Sets OpState to 1 at once, where offline sets 2; a fixture that needs an intermediate state has
// to set it with a script step.
void ScriptedRcp::online(quelt_rmf2v::RMSimpleResponse* response) {
  setOpState(1, "online", response);
}

void ScriptedRcp::offline(quelt_rmf2v::RMSimpleResponse* response) {
  setOpState(2, "offline", response);
}

}  // namespace scripted_rm
