/*
 * Translates between the names of a class's attributes and actions and their numeric ids, using
 * the arrays of its class definition. An id is simply the index in its array, so the order of
 * entries must be kept wherever lists are built. Attributes are split by scope (class or resource)
 * and by persistent or dynamic; the lookups go through tableOf, which hides that split behind one
 * Table view. toValue packs the whole definition into a map for the link.
 */
#include "class_names.h"

#include "quelt/rmf/RMTable.h"

namespace quelt_rmf_link {

namespace {

using quelt_rmf2v::RMClassDefinition;

// A view of one attribute array, which it does not own. At most one of the two pointers is set,
// and the accessors choose by whether persistent is null. They check no bounds: callers must keep
// i below count.
struct Table {
  const quelt_rmf::RMPersAttrDefs* persistent = nullptr;
  const quelt_rmf::RMDynAttrDefs* dynamic = nullptr;
  uint32_t count = 0;

  const char* name(uint32_t i) const { return persistent ? persistent[i].name : dynamic[i].name; }
  // Dynamic attributes have no properties here and report 0.
  uint32_t properties(uint32_t i) const { return persistent ? persistent[i].properties : 0; }
  // The default a new row takes, or nil.
  quelt_link::Value defaultValue(uint32_t i) const {
    if (!persistent || !persistent[i].hasDefault || !persistent[i].defaultValue)
      return quelt_link::Value();
    return quelt_link::fromQzValue(persistent[i].dataType, *persistent[i].defaultValue);
  }
  qz_data_type_t type(uint32_t i) const {
    return persistent ? persistent[i].dataType : dynamic[i].dataType;
  }
};

Table persistentTable(const RMClassDefinition& d, Scope scope) {
  if (scope == Scope::kClass) return {d.persistent_class, nullptr, d.persistent_class_count};
  return {d.persistent_resource, nullptr, d.persistent_resource_count};
}

Table dynamicTable(const RMClassDefinition& d, Scope scope) {
  if (scope == Scope::kClass) return {nullptr, d.dynamic_class, d.dynamic_class_count};
  return {nullptr, d.dynamic_resource, d.dynamic_resource_count};
}

Table tableOf(const RMClassDefinition& d, Scope scope, bool persistent) {
  Table table = persistent ? persistentTable(d, scope) : dynamicTable(d, scope);
  // A definition may give a count with a null array. Setting the count to 0 makes loops over the
  // table end at once instead of following a null pointer.
  if (!table.persistent && !table.dynamic) table.count = 0;
  return table;
}

// A persistent attribute becomes four items (name, type, properties, default) and a dynamic one
// only two (name, type). An attribute without a name still gets an entry, with an empty name, so
// that list positions go on matching the ids.
quelt_link::Value attributesValue(const Table& table) {
  quelt_link::Array list;
  list.reserve(table.count);
  for (uint32_t i = 0; i < table.count; ++i) {
    const char* name = table.name(i);
    quelt_link::Array entry;
    entry.reserve(table.persistent ? 4 : 2);
    entry.emplace_back(name ? name : "");
    entry.emplace_back(static_cast<uint32_t>(table.type(i)));
    if (table.persistent) {
      entry.emplace_back(table.properties(i));
      entry.push_back(table.defaultValue(i));
    }
    list.emplace_back(std::move(entry));
  }
  return list;
}

quelt_link::Value actionsValue(const quelt_rmf::RMActionDefs* actions, uint32_t count) {
  quelt_link::Array list;
  // The null check sits in the loop condition, so a count without an array yields an empty list.
  for (uint32_t i = 0; actions && i < count; ++i)
    list.push_back(actions[i].name ? actions[i].name : "");
  return list;
}

}  // namespace

// Looks only at the counts: a single action or attribute of either scope is enough.
bool ClassNames::defined() const {
  const RMClassDefinition& d = definition_;
  return d.persistent_class_count || d.dynamic_class_count || d.persistent_resource_count ||
         d.dynamic_resource_count || d.resource_action_count || d.class_action_count;
}

// Persistent attributes are searched first, so a name found in both arrays resolves to the
// persistent one. Ids are separate for each array: id 0 can exist in both, which is why the result
// also carries the persistent flag. Entries without a name never match.
std::optional<AttributeRef> ClassNames::findAttribute(Scope scope, std::string_view name) const {
  for (bool persistent : {true, false}) {
    Table table = tableOf(definition_, scope, persistent);
    for (uint32_t i = 0; i < table.count; ++i) {
      if (table.name(i) && name == table.name(i))
        return AttributeRef{static_cast<int32_t>(i), persistent, table.type(i), std::string(name)};
    }
  }
  return std::nullopt;
}

std::vector<AttributeRef> ClassNames::attributes(Scope scope, bool persistent) const {
  Table table = tableOf(definition_, scope, persistent);
  std::vector<AttributeRef> all;
  for (uint32_t i = 0; i < table.count; ++i)
    all.push_back(
        {static_cast<int32_t>(i), persistent, table.type(i), table.name(i) ? table.name(i) : ""});
  return all;
}

// Falls back to the number as text when the id is negative, out of range or has no name: id 7 in a
// table of three gives "7".
std::string ClassNames::attributeName(Scope scope, bool persistent, int32_t id) const {
  Table table = tableOf(definition_, scope, persistent);
  if (id >= 0 && static_cast<uint32_t>(id) < table.count && table.name(id)) return table.name(id);
  return std::to_string(id);
}

// The index of the first match is the action id; class and resource actions are numbered
// separately.
std::optional<int32_t> ClassNames::findAction(Scope scope, std::string_view name) const {
  const quelt_rmf::RMActionDefs* actions =
      scope == Scope::kClass ? definition_.class_actions : definition_.resource_actions;
  uint32_t count =
      scope == Scope::kClass ? definition_.class_action_count : definition_.resource_action_count;
  for (uint32_t i = 0; actions && i < count; ++i)
    if (actions[i].name && name == actions[i].name) return static_cast<int32_t>(i);
  return std::nullopt;
}

// All six keys are present even when their lists are empty.
quelt_link::Value ClassNames::toValue() const {
  const RMClassDefinition& d = definition_;
  quelt_link::Map map;
  map["pc"] = attributesValue(tableOf(d, Scope::kClass, true));
  map["dc"] = attributesValue(tableOf(d, Scope::kClass, false));
  map["pr"] = attributesValue(tableOf(d, Scope::kResource, true));
  map["dr"] = attributesValue(tableOf(d, Scope::kResource, false));
  map["actions"] = actionsValue(d.resource_actions, d.resource_action_count);
  map["class_actions"] = actionsValue(d.class_actions, d.class_action_count);
  return map;
}

}  // namespace quelt_rmf_link
