// A class as its running resource manager defines it (the daemon's
// "definition" answer): what qzrsrc describe prints, and what the other
// commands check names against before they send anything.
#ifndef QUELT_TOOLS_CLASS_DESCRIPTION_H
#define QUELT_TOOLS_CLASS_DESCRIPTION_H

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quelt/cu/values.h"
#include "quelt/link/message.h"

namespace qzrsrc {

// Property bits of a persistent attribute.
constexpr uint32_t kRequiredAtDefine = 0x04;
constexpr uint32_t kOptionalAtDefine = 0x08;
constexpr uint32_t kNotAtDefine = 0x10;
constexpr uint32_t kReadOnly = 0x20;

struct AttributeInfo {
  std::string name;
  qz_data_type_t type = QZ_NONE;
  std::optional<uint32_t> properties;         // persistent attributes only
  std::optional<quelt_link::Value> default_;  // a persistent attribute's default
};

struct ClassDescription {
  std::string class_name;
  std::vector<AttributeInfo> persistent_class, dynamic_class, persistent_resource, dynamic_resource;
  std::vector<std::string> actions, class_actions;
};

// From the definition value {"pc", "dc", "pr", "dr", "actions", "class_actions"}.
ClassDescription descriptionFrom(const std::string& class_name, const quelt_link::Value& d);

// Name to type, for reading ATTR=VALUE.
std::map<std::string, qz_data_type_t> typesOf(const std::vector<AttributeInfo>& attributes);

// What a command does with an attribute it names.
enum class AttributeUse { kDefine, kSetResources, kSetClass };

// Why name cannot be used so, with what to type instead; "" when it can.
std::string attributeProblem(const ClassDescription& d, const std::string& name, AttributeUse use);

// Why a name a query or a watch asks for is none of the class's attributes
// (persistent or dynamic, of the resources or of the class), with the
// nearest one; "" when it is one.
std::string unknownAttribute(const ClassDescription& d, const std::string& name,
                             bool class_attributes);

// The description as text (one table per kind of attribute, then the
// actions) or as JSON.
std::string describeText(const ClassDescription& d);
nlohmann::json describeJson(const ClassDescription& d);

}  // namespace qzrsrc

#endif
