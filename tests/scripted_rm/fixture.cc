/*
 * Loads a JSON fixture that describes resource classes with their attributes, actions, resources
 * and a script, and converts between JSON and typed values. loadFixture reads the attributes of a
 * class before its resources, since the declared type of an attribute decides how a resource's
 * value is read. valueFromJson does that conversion and also builds the structured data that
 * actions answer with; valueToJson goes the other way. Input of a wrong form is reported as a
 * FixtureError.
 */
#include "fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace scripted_rm {

namespace {

using nlohmann::json;

struct TypeName {
  const char* name;
  qz_data_type_t type;
};

// Searched both ways: by name when a fixture is read, by type when a value is written. There is no
// entry for QZ_FLOAT32, so a fixture cannot name that type.
constexpr TypeName kTypes[] = {
    {"int32", QZ_INT32},
    {"uint32", QZ_UINT32},
    {"int64", QZ_INT64},
    {"uint64", QZ_UINT64},
    {"float64", QZ_FLOAT64},
    {"string", QZ_CHAR_PTR},
    {"binary", QZ_BINARY_PTR},
    {"sd", QZ_SD_PTR},
    {"rsrc_handle", QZ_RSRC_HANDLE_PTR},
    {"none", QZ_NONE},
    {"int32_array", QZ_INT32_ARRAY},
    {"uint32_array", QZ_UINT32_ARRAY},
    {"int64_array", QZ_INT64_ARRAY},
    {"uint64_array", QZ_UINT64_ARRAY},
    {"string_array", QZ_CHAR_PTR_ARRAY},
};

// Falls back to a fixed word where typeFromName throws, because the result goes into output and
// error texts.
const char* typeName(qz_data_type_t type) {
  for (const TypeName& entry : kTypes)
    if (entry.type == type) return entry.name;
  return "unknown";
}

// Takes a number or a text. The text form allows hexadecimal, which JSON numbers lack: base 0
// makes strtoull read 0x1f as 31 and, by the leading zero, 010 as 8.
uint64_t unsignedFrom(const json& j) {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  // The library parses a non-negative number as unsigned, but one built in code from a signed
  // integer stays signed; that one is accepted here unless it is negative.
  if (j.is_number_integer() && j.get<int64_t>() >= 0)
    return static_cast<uint64_t>(j.get<int64_t>());
  if (j.is_string()) {
    const std::string text = j.get<std::string>();
    char* end = nullptr;
    // strtoull sets errno on overflow and leaves it alone on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // strtoull takes a leading minus and wraps the result, which would turn -1 into the largest
    // value, so it is refused. Empty text needs its own test because end then points at the
    // terminator; the test of end catches a rest such as the x in 5x.
    if (!text.empty() && text[0] != '-' && *end == '\0' && errno == 0) return value;
  }
  throw FixtureError("not an unsigned integer: " + j.dump());
}

// The signed counterpart, where a minus is allowed. The text 9223372036854775808 is one too large,
// sets errno and ends in the error.
int64_t signedFrom(const json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_string()) {
    const std::string text = j.get<std::string>();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 0);
    if (!text.empty() && *end == '\0' && errno == 0) return value;
  }
  throw FixtureError("not an integer: " + j.dump());
}

// Reads two digits per byte, so 0aff gives the bytes 0x0a and 0xff. The check for an even length
// keeps hex[i + 1] inside the text. A 0x prefix is refused, since strtol stops at the x of the
// first pair.
std::string bytesFromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw FixtureError("odd hex text: " + hex);
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    long byte = std::strtol(pair, &end, 16);
    if (*end != '\0') throw FixtureError("bad hex text: " + hex);
    bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

// A null list stands for a key that was left out and gives no attributes. The second parameter
// goes into the error text to say where the bad entry is.
std::vector<AttributeSpec> attributes(const json& list, const std::string& what) {
  std::vector<AttributeSpec> out;
  if (list.is_null()) return out;
  for (const json& item : list) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
      throw FixtureError(what + ": each attribute is [name, type]");
    out.push_back({item[0].get<std::string>(), typeFromName(item[1].get<std::string>())});
  }
  return out;
}

// The answer keys are independent of each other, so an action may carry more than one; choosing
// between them is not done here. A missing name raises a JSON exception, which loadFixture turns
// into a FixtureError.
std::vector<ActionSpec> actions(const json& list) {
  std::vector<ActionSpec> out;
  if (list.is_null()) return out;
  for (const json& item : list) {
    ActionSpec action;
    action.name = item.at("name").get<std::string>();
    action.echo = item.value("echo", false);
    // Answers are converted while loading, so a malformed one stops the load and does not wait
    // until the action is run.
    if (item.contains("answer")) action.answer = valueFromJson(QZ_SD_PTR, item.at("answer"));
    if (item.contains("answers"))
      for (const json& record : item.at("answers"))
        action.answers.push_back(valueFromJson(QZ_SD_PTR, record));
    if (item.contains("answer_by_input"))
      for (const auto& [input, record] : item.at("answer_by_input").items())
        action.answer_by_input.emplace(input, valueFromJson(QZ_SD_PTR, record));
    if (item.contains("error"))
      action.error = {item.at("error").at("id").get<int>(),
                      item.at("error").at("text").get<std::string>()};
    out.push_back(std::move(action));
  }
  return out;
}

// The persistent list is searched first and wins if a name is in both. The pointer leads into
// spec, so it holds as long as those vectors are not changed.
const AttributeSpec* findAttribute(const ClassSpec& spec, const std::string& name) {
  for (const auto* list : {&spec.persistent, &spec.dynamic})
    for (const AttributeSpec& attribute : *list)
      if (attribute.name == name) return &attribute;
  return nullptr;
}

}  // namespace

qz_data_type_t typeFromName(const std::string& name) {
  for (const TypeName& entry : kTypes)
    if (name == entry.name) return entry.type;
  throw FixtureError("unknown type " + name);
}

// Calls itself for the elements of structured data, so these may be nested. QZ_RSRC_HANDLE_PTR has
// a type name but no case here, so a fixture value of that type ends in the error at the bottom.
quelt_cu::OwnedValue valueFromJson(qz_data_type_t type, const json& j) {
  switch (type) {
    case QZ_NONE:
      return quelt_cu::OwnedValue(QZ_NONE, qz_value_t{});
    case QZ_INT32:
      return quelt_cu::OwnedValue::ofInt32(static_cast<int32_t>(signedFrom(j)));
    case QZ_UINT32:
      return quelt_cu::OwnedValue::ofUint32(static_cast<uint32_t>(unsignedFrom(j)));
    case QZ_INT64:
      return quelt_cu::OwnedValue::ofInt64(signedFrom(j));
    case QZ_UINT64:
      return quelt_cu::OwnedValue::ofUint64(unsignedFrom(j));
    case QZ_FLOAT64: {
      if (!j.is_number()) throw FixtureError("not a number: " + j.dump());
      qz_value_t v;
      v.val_float64 = j.get<double>();
      return quelt_cu::OwnedValue(QZ_FLOAT64, v);
    }
    case QZ_CHAR_PTR:
      if (!j.is_string()) throw FixtureError("not a string: " + j.dump());
      return quelt_cu::OwnedValue::ofString(j.get<std::string>());
    case QZ_BINARY_PTR: {
      if (!j.is_string()) throw FixtureError("binary values are hex text: " + j.dump());
      std::string bytes = bytesFromHex(j.get<std::string>());
      return quelt_cu::OwnedValue::ofBinary(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case QZ_SD_PTR: {
      if (!j.is_array()) throw FixtureError("structured data is [[type, value], ...]");
      // The elements are held as owned values until all are read. If a later one throws, the
      // earlier ones are freed, and the raw structure has not been allocated yet.
      std::vector<quelt_cu::OwnedValue> elements;
      for (const json& element : j) {
        if (!element.is_array() || element.size() != 2 || !element[0].is_string())
          throw FixtureError("structured-data element is [type, value]: " + element.dump());
        elements.push_back(valueFromJson(typeFromName(element[0].get<std::string>()), element[1]));
      }
      qz_structured_data_t* sd = cu_new_sd(static_cast<uint32_t>(elements.size()));
      if (!sd) throw std::bad_alloc();
      for (size_t i = 0; i < elements.size(); ++i) {
        sd->elements[i].data_type = elements[i].type();
        // release() hands the value over to the structure; without it the vector would free what
        // sd still points to.
        sd->elements[i].value = elements[i].release();
      }
      qz_value_t v;
      v.ptr_sd = sd;
      return quelt_cu::OwnedValue(QZ_SD_PTR, v);
    }
    case QZ_CHAR_PTR_ARRAY: {
      if (!j.is_array()) throw FixtureError("not an array: " + j.dump());
      std::vector<std::string> items;
      for (const json& item : j) {
        if (!item.is_string()) throw FixtureError("not a string: " + item.dump());
        items.push_back(item.get<std::string>());
      }
      return quelt_cu::OwnedValue::ofStringArray(items);
    }
    case QZ_INT32_ARRAY:
    case QZ_UINT32_ARRAY:
    case QZ_INT64_ARRAY:
    case QZ_UINT64_ARRAY: {
      if (!j.is_array()) throw FixtureError("not an array: " + j.dump());
      qz_array_t* array = cu_new_array(static_cast<uint32_t>(j.size()));
      if (!array) throw std::bad_alloc();
      qz_value_t v;
      v.ptr_array = array;
      // Takes ownership before the loop, because reading an element may throw and the array would
      // then leak.
      quelt_cu::OwnedValue owned(type, v);
      for (size_t i = 0; i < j.size(); ++i) {
        qz_value_t& slot = array->elements[i];
        // The case labels leave four possible types, so one of these lines applies to each
        // element.
        if (type == QZ_INT32_ARRAY) slot.val_int32 = static_cast<int32_t>(signedFrom(j[i]));
        if (type == QZ_UINT32_ARRAY) slot.val_uint32 = static_cast<uint32_t>(unsignedFrom(j[i]));
        if (type == QZ_INT64_ARRAY) slot.val_int64 = signedFrom(j[i]);
        if (type == QZ_UINT64_ARRAY) slot.val_uint64 = unsignedFrom(j[i]);
      }
      return owned;
    }
    default:
      throw FixtureError(std::string("values of type ") + typeName(type) + " are not supported");
  }
}

// Covers more types than valueFromJson reads, among them QZ_FLOAT32 and resource handles. A null
// pointer is no error: strings and binary values become JSON null, structured data and arrays an
// empty list.
json valueToJson(qz_data_type_t type, const qz_value_t& v) {
  switch (type) {
    case QZ_NONE:
      return nullptr;
    case QZ_INT32:
      return v.val_int32;
    case QZ_UINT32:
      return v.val_uint32;
    case QZ_INT64:
      return v.val_int64;
    case QZ_UINT64:
      return v.val_uint64;
    case QZ_FLOAT32:
      return v.val_float32;
    case QZ_FLOAT64:
      return v.val_float64;
    case QZ_CHAR_PTR:
      return v.ptr_char ? json(v.ptr_char) : json(nullptr);
    case QZ_BINARY_PTR: {
      if (!v.ptr_binary) return nullptr;
      static const char* digits = "0123456789abcdef";
      std::string hex;
      for (uint32_t i = 0; i < v.ptr_binary->length; ++i) {
        // The high four bits go first, so 0x0a is written as 0a, the order that bytesFromHex
        // reads.
        hex.push_back(digits[v.ptr_binary->data[i] >> 4]);
        hex.push_back(digits[v.ptr_binary->data[i] & 15]);
      }
      return hex;
    }
    case QZ_RSRC_HANDLE_PTR: {
      char text[CU_HANDLE_TEXT_SIZE];
      cu_handle_to_text(v.ptr_rsrc_handle, text);
      // The buffer is local, but the returned JSON value keeps its own copy of the text.
      return text;
    }
    case QZ_SD_PTR: {
      json out = json::array();
      if (!v.ptr_sd) return out;
      for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i) {
        const qz_sd_element_t& e = v.ptr_sd->elements[i];
        // Gives the pair of type and value that valueFromJson reads back: a uint32 of 5 becomes
        // ["uint32", 5].
        out.push_back({typeName(e.data_type), valueToJson(e.data_type, e.value)});
      }
      return out;
    }
    default:
      break;
  }
  // Arrays are recognised by their flag, so a type without a case above is still written element
  // by element.
  if (cu_dtc_flags(type) & CU_DTC_ARRAY) {
    json out = json::array();
    if (!v.ptr_array) return out;
    for (uint32_t i = 0; i < v.ptr_array->element_count; ++i)
      out.push_back(valueToJson(cu_dtc_element_type(type), v.ptr_array->elements[i]));
    return out;
  }
  // The last resort for a type without a JSON form: its name in angle brackets, or <unknown> if
  // the table lacks it.
  return std::string("<") + typeName(type) + ">";
}

Fixture loadFixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw FixtureError("cannot read the fixture " + path);
  json root;
  // Parsing has its own handler so that text which is not JSON gets a different message from valid
  // JSON with missing or mistyped keys.
  try {
    root = json::parse(in);
  } catch (const json::exception& e) {
    throw FixtureError("fixture " + path + " is not JSON: " + e.what());
  }
  try {
    Fixture fixture;
    // Passing the field's own value as the default keeps the name that Fixture starts with when
    // the key is absent.
    fixture.rm_name = root.value("rm_name", fixture.rm_name);
    // Keys read with at() are required, those read with value() optional. A class may thus consist
    // of a name alone; it is then definable, not defined on nodes, and has no resources.
    for (const json& c : root.at("classes")) {
      ClassSpec spec;
      spec.name = c.at("name").get<std::string>();
      spec.persistent = attributes(c.value("persistent", json()), spec.name);
      spec.dynamic = attributes(c.value("dynamic", json()), spec.name);
      spec.actions = actions(c.value("actions", json()));
      spec.class_actions = actions(c.value("class_actions", json()));
      spec.definable = c.value("definable", true);
      spec.define_on_nodes = c.value("define_on_nodes", false);
      for (const json& r : c.value("resources", json::array())) {
        ResourceSpec resource;
        for (const auto& [name, value] : r.items()) {
          // Needs the attribute lists filled above. The type found here decides the reading: the
          // text 0x10 becomes 16 for a uint32 attribute and stays text for a string.
          const AttributeSpec* attribute = findAttribute(spec, name);
          if (!attribute) throw FixtureError(spec.name + " has no attribute " + name);
          resource.values.emplace(name, valueFromJson(attribute->type, value));
        }
        spec.resources.push_back(std::move(resource));
      }
      fixture.classes.push_back(std::move(spec));
    }
    // A step needs a class and a set object; the delay and the resource default to 0. Neither the
    // class nor the attribute names are looked up here, so an unknown name does not stop the load.
    for (const json& s : root.value("script", json::array())) {
      ScriptStep step;
      step.after_ms = s.value("after_ms", 0);
      step.class_name = s.at("class").get<std::string>();
      step.resource = s.value("resource", 0u);
      for (const auto& [name, value] : s.at("set").items()) step.set[name] = value;
      fixture.script.push_back(std::move(step));
    }
    return fixture;
  } catch (const json::exception& e) {
    throw FixtureError("fixture " + path + ": " + e.what());
  }
}

}  // namespace scripted_rm
