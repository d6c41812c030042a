// The fixture of the scripted resource manager: its name, classes,
// resources, action answers and timed changes, read from a JSON file.
//
// {
//   "rm_name": "Test.Scripted",
//   "classes": [{
//     "name": "Vorda.ManagementServer",
//     "persistent": [["Hostname", "string"], ["NodeNameList", "string_array"]],
//     "dynamic": [["OpState", "int32"]],
//     "actions": [{"name": "SyncData", "answer": [["int32", 1], ["string", "x"]]}],
//     "class_actions": [{"name": "GetKey", "error": {"id": 267, "text": "no key"}},
//                       {"name": "Echo", "echo": true},
//                       {"name": "Two", "answers": [[["int32", 1]], [["int32", 2]]]},
//                       {"name": "Ask", "answer_by_input": {"n1": [["int32", 1]]}}],
//     "definable": true, "define_on_nodes": false,
//     "resources": [{"Hostname": "ms1", "NodeNameList": ["n1"], "OpState": 1}]
//   }],
//   "script": [{"after_ms": 500, "class": "Vorda.ManagementServer", "resource": 0,
//               "set": {"OpState": 2}}]
// }
//
// Types: int32, uint32, int64, uint64, float64, string, binary (hex text),
// sd ([[type, value], ...]), and the arrays int32_array, uint32_array,
// int64_array, uint64_array, string_array. Integers may be given as numbers
// or as decimal or 0x text.
#ifndef KELMO_TESTS_SCRIPTED_RM_FIXTURE_H
#define KELMO_TESTS_SCRIPTED_RM_FIXTURE_H

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/cu/owned_value.h"

namespace scripted_rm {

class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AttributeSpec {
  std::string name;
  qz_data_type_t type;
};

struct ActionSpec {
  std::string name;
  bool echo = false;                                 // answer the input as output
  std::optional<quelt_cu::OwnedValue> answer;        // structured data
  std::vector<quelt_cu::OwnedValue> answers;         // several output records, in order
  // The record for the input whose first element is that string (no record
  // for any other input).
  std::map<std::string, quelt_cu::OwnedValue> answer_by_input;
  std::optional<std::pair<int, std::string>> error;  // error id and text
};

struct ResourceSpec {
  std::map<std::string, quelt_cu::OwnedValue> values;
};

struct ClassSpec {
  std::string name;
  std::vector<AttributeSpec> persistent;
  std::vector<AttributeSpec> dynamic;
  std::vector<ActionSpec> actions;
  std::vector<ActionSpec> class_actions;
  bool definable = true;
  // A define whose option structured data holds a string array of node
  // names is made on each of those nodes' daemons instead (as a domain-wide
  // class defines its resource on the nodes it spans); the answer is the
  // handle the first node gave.
  bool define_on_nodes = false;
  std::vector<ResourceSpec> resources;
};

struct ScriptStep {
  int after_ms = 0;
  std::string class_name;
  size_t resource = 0;
  std::map<std::string, nlohmann::json> set;
};

struct Fixture {
  std::string rm_name = "Test.Scripted";
  std::vector<ClassSpec> classes;
  std::vector<ScriptStep> script;
};

// Throws FixtureError naming what is wrong.
Fixture loadFixture(const std::string& path);

qz_data_type_t typeFromName(const std::string& name);
// A typed value from JSON; throws FixtureError when it does not fit the type.
quelt_cu::OwnedValue valueFromJson(qz_data_type_t type, const nlohmann::json& json);
// The JSON form of a value, for the request log.
nlohmann::json valueToJson(qz_data_type_t type, const qz_value_t& value);

}  // namespace scripted_rm

#endif
