/*
 * Turns the description of a resource class, received as a generic value, into a structure and
 * answers questions from it. descriptionFrom fills four attribute lists, persistent and dynamic
 * for both the class and its resources, plus two lists of action names. From these the rest
 * produces text tables, JSON, and messages for attribute names that a command cannot use. The
 * checking functions return an empty string when the name is acceptable, so a caller tests for
 * empty and prints anything else.
 */
#include "class_description.h"

#include <algorithm>

#include "name_hints.h"
#include "value_text.h"
#include "value_typed_text.h"

namespace qzrsrc {

namespace {

using quelt_link::Value;

// An entry is an array of name, type, properties and default, in that order. The last two may be
// absent or nil and then stay unset, which later code tells apart from zero properties or an empty
// default. A missing list gives no attributes.
std::vector<AttributeInfo> attributesFrom(const Value& d, const char* key) {
  std::vector<AttributeInfo> out;
  const Value* list = d.find(key);
  if (!list || !list->isArray()) return out;
  for (const Value& entry : list->asArray()) {
    const auto& fields = entry.asArray();
    AttributeInfo info;
    info.name = fields.at(0).asString();
    info.type = static_cast<qz_data_type_t>(fields.at(1).asUint());
    if (fields.size() > 2 && !fields[2].isNil())
      info.properties = static_cast<uint32_t>(fields[2].asUint());
    if (fields.size() > 3 && !fields[3].isNil()) info.default_ = fields[3];
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> namesFrom(const Value& d, const char* key) {
  std::vector<std::string> out;
  if (const Value* list = d.find(key); list && list->isArray())
    for (const Value& name : list->asArray()) out.push_back(name.asString());
  return out;
}

std::vector<std::string> namesOf(const std::vector<AttributeInfo>& attributes) {
  std::vector<std::string> out;
  for (const auto& a : attributes) out.push_back(a.name);
  return out;
}

// Exact comparison, so a name in different case is not found.
bool has(const std::vector<AttributeInfo>& attributes, const std::string& name) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [&](const AttributeInfo& a) { return a.name == name; });
}

std::string atDefine(const AttributeInfo& a) {
  if (!a.properties) return "";
  // The first matching flag wins: required comes before optional, and optional before not allowed.
  std::string text = *a.properties & kRequiredAtDefine   ? "required"
                     : *a.properties & kOptionalAtDefine ? "optional"
                     : *a.properties & kNotAtDefine      ? "not allowed"
                                                         : "";
  // Joined with a comma that attributesJson relies on to separate the two parts, as in "required,
  // read-only".
  if (*a.properties & kReadOnly) text += text.empty() ? "read-only" : ", read-only";
  return text;
}

std::string defaultText(const AttributeInfo& a) {
  if (!a.default_) return "";
  quelt_cu::OwnedValue value = quelt_link::toOwned(*a.default_);
  std::string text = formatAsTyped(value.type(), value.value());
  // An empty default is shown as a pair of quotes, so it differs from the blank of an attribute
  // without one.
  return text.empty() ? "\"\"" : text;
}

// Text that fills or exceeds the width still gets one space, so neighbouring columns never run
// together.
std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

void table(std::string& out, const std::string& title, const std::vector<AttributeInfo>& list,
           bool persistent) {
  out += title + (list.empty() ? ": none\n" : ":\n");
  if (list.empty()) return;
  // Starts at the length of the heading NAME. With a longest name of 12 characters the column
  // becomes 14 wide, leaving two spaces after it.
  size_t width = 4;
  for (const auto& a : list) width = std::max(width, a.name.size());
  width += 2;
  out += "  " + padded("NAME", width) + (persistent ? padded("TYPE", 8) : "TYPE");
  out += persistent ? padded("AT DEFINE", 22) + "DEFAULT\n" : "\n";
  for (const auto& a : list) {
    std::string line = "  " + padded(a.name, width) + padded(typeName(a.type), 8);
    // Both parts may be blank, and the padding would then end the line in spaces, which the loop
    // below removes.
    if (persistent) line += padded(atDefine(a), 22) + defaultText(a);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
}

nlohmann::json attributesJson(const std::vector<AttributeInfo>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : list) {
    nlohmann::json row = {{"name", a.name}, {"type", typeName(a.type)}};
    // Without properties the row has only name and type; the other keys are left out, not set to
    // null.
    if (a.properties) {
      std::string define = atDefine(a);
      // Keeps the part before the comma: "required, read-only" becomes "required". Without a comma
      // find returns npos and the whole text stays.
      row["define"] = define.substr(0, define.find(','));
      row["read_only"] = (*a.properties & kReadOnly) != 0;
      if (a.default_) {
        quelt_cu::OwnedValue value = quelt_link::toOwned(*a.default_);
        row["default"] = jsonValue(value.type(), value.value());
      } else {
        // An explicit null says that the attribute has properties but no default.
        row["default"] = nullptr;
      }
    }
    out.push_back(row);
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

std::string notAnAttribute(const std::string& class_name, const std::string& name,
                           const std::vector<std::string>& known, const std::string& what) {
  // A hint replaces the pointer to the describe command and is appended as it is, with no
  // separator added here.
  std::string hint = didYouMean(name, known);
  return name + " is not " + what + " of " + class_name +
         (hint.empty() ? " (qzrsrc describe " + class_name + " lists them)" : hint);
}

}  // namespace

// A key that is absent leaves its list empty, so a partial description is accepted without an
// error.
ClassDescription descriptionFrom(const std::string& class_name, const Value& d) {
  ClassDescription out;
  out.class_name = class_name;
  out.persistent_class = attributesFrom(d, "pc");
  out.dynamic_class = attributesFrom(d, "dc");
  out.persistent_resource = attributesFrom(d, "pr");
  out.dynamic_resource = attributesFrom(d, "dr");
  out.actions = namesFrom(d, "actions");
  out.class_actions = namesFrom(d, "class_actions");
  return out;
}

// If a name occurs twice, the later type replaces the earlier one.
std::map<std::string, qz_data_type_t> typesOf(const std::vector<AttributeInfo>& attributes) {
  std::map<std::string, qz_data_type_t> out;
  for (const auto& a : attributes) out[a.name] = a.type;
  return out;
}

std::string attributeProblem(const ClassDescription& d, const std::string& name, AttributeUse use) {
  const std::string& c = d.class_name;
  // Both are looked up for every use: one decides whether the name is allowed, the other whether
  // the message can point to the right command. A name that is in both lists is allowed for either
  // use.
  const bool resource = has(d.persistent_resource, name);
  const bool class_attribute = has(d.persistent_class, name);
  switch (use) {
    case AttributeUse::kDefine:
    case AttributeUse::kSetResources:
      if (resource) return "";
      if (class_attribute)
        return name + " is a class attribute of " + c +
               (use == AttributeUse::kDefine ? ": set it with qzrsrc set " + c + " " + name + "=..."
                                             : ": leave out -s to set it");
      break;
    case AttributeUse::kSetClass:
      if (class_attribute) return "";
      if (resource)
        return name + " is a resource attribute of " + c + ": add -s '' to set it on every " +
               "resource, or -s SELECTION to set it on some";
      break;
  }
  // Persistent names have returned by now, so this catches those that can only be read.
  if (has(d.dynamic_resource, name) || has(d.dynamic_class, name))
    return name + " is a dynamic attribute of " + c + ": it is read (qzrsrc show), not set";
  // Suggestions come only from the list this use can set, so a hint does not lead to a name that
  // would be refused next.
  return notAnAttribute(
      c, name, namesOf(use == AttributeUse::kSetClass ? d.persistent_class : d.persistent_resource),
      "an attribute");
}

// The check for uses where dynamic attributes are as acceptable as persistent ones.
// class_attributes selects which pair of lists is searched.
std::string unknownAttribute(const ClassDescription& d, const std::string& name,
                             bool class_attributes) {
  const auto& persistent = class_attributes ? d.persistent_class : d.persistent_resource;
  const auto& dynamic = class_attributes ? d.dynamic_class : d.dynamic_resource;
  if (has(persistent, name) || has(dynamic, name)) return "";
  // Both lists feed the suggestion, since a name from either would have been accepted above.
  std::vector<std::string> known = namesOf(persistent);
  for (const auto& a : dynamic) known.push_back(a.name);
  return notAnAttribute(d.class_name, name, known,
                        class_attributes ? "a class attribute" : "an attribute");
}

std::string describeText(const ClassDescription& d) {
  std::string out = "Class " + d.class_name + "\n";
  // The last argument adds the columns for define rules and defaults, which the dynamic tables go
  // without.
  table(out, "Persistent resource attributes", d.persistent_resource, true);
  table(out, "Dynamic resource attributes", d.dynamic_resource, false);
  table(out, "Persistent class attributes", d.persistent_class, true);
  table(out, "Dynamic class attributes", d.dynamic_class, false);
  out += "Resource actions: " + joined(d.actions) + "\n";
  out += "Class actions: " + joined(d.class_actions) + "\n";
  return out;
}

// Empty lists appear as empty arrays here, where the text form writes "none".
nlohmann::json describeJson(const ClassDescription& d) {
  return {{"class", d.class_name},
          {"persistent_resource", attributesJson(d.persistent_resource)},
          {"dynamic_resource", attributesJson(d.dynamic_resource)},
          {"persistent_class", attributesJson(d.persistent_class)},
          {"dynamic_class", attributesJson(d.dynamic_class)},
          {"actions", d.actions},
          {"class_actions", d.class_actions}};
}

}  // namespace qzrsrc
