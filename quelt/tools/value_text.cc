/*
 * Converts between text and typed values in both directions. parseValue picks a reader by data
 * type; arrays and structured data split their text and come back to parseValue for each element,
 * so nested values follow the same rules. Text that does not fit its type ends in a
 * ValueSyntaxError, and parsed values travel as OwnedValue so that they have an owner if a later
 * one throws. formatValue and jsonValue walk the same value shapes for output, treating null
 * pointers as empty or zero values, and typeName and typeFromName share one name table.
 */
#include "value_text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "value_typed_text.h"

namespace qzrsrc {

namespace {

// Holds the scalar names; array names are formed by adding "[]". Structured data is absent, so
// typeFromName refuses "sd" though typeName prints it.
const std::map<std::string, qz_data_type_t>& elementTypes() {
  static const std::map<std::string, qz_data_type_t> types = {
      {"i32", QZ_INT32},    {"u32", QZ_UINT32},     {"i64", QZ_INT64},
      {"u64", QZ_UINT64},   {"f32", QZ_FLOAT32},    {"f64", QZ_FLOAT64},
      {"str", QZ_CHAR_PTR}, {"bin", QZ_BINARY_PTR}, {"handle", QZ_RSRC_HANDLE_PTR}};
  return types;
}

[[noreturn]] void bad(const std::string& text, const std::string& what) {
  throw ValueSyntaxError("\"" + text + "\" is not " + what);
}

int64_t parseSigned(const std::string& text, int64_t low, int64_t high) {
  if (text.empty()) bad(text, "an integer");
  // strtoll sets errno on overflow but does not clear it on success, so it must start at 0. Base 0
  // lets the 0x prefix choose hex: "0x1f" reads as 31.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value < low || value > high) bad(text, "an integer in range");
  return value;
}

uint64_t parseUnsigned(const std::string& text, uint64_t high) {
  // strtoull would take "-1" and wrap it to the largest 64-bit value, which passes the range check
  // for u64; hence the test on the first character.
  if (text.empty() || text[0] == '-') bad(text, "an unsigned integer");
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > high) bad(text, "an unsigned integer in range");
  return value;
}

double parseFloat(const std::string& text) {
  if (text.empty()) bad(text, "a number");
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // A number too large for a double, such as "1e999", sets errno and is refused, as is trailing
  // text like "1.5x".
  if (errno != 0 || *end != '\0') bad(text, "a number");
  return value;
}

quelt_cu::OwnedValue parseBinary(const std::string& text) {
  std::string digits = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
  if (digits.size() % 2 != 0) bad(text, "an even number of hex digits");
  std::string bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    std::string pair = digits.substr(i, 2);
    char* end = nullptr;
    unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
    // strtoul also accepts a blank or a sign before a digit, so a pair such as "+1" would pass on
    // the end test alone; the check on the first character stops it.
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) bad(text, "hex digits");
    bytes.push_back(static_cast<char>(byte));
  }
  return quelt_cu::OwnedValue::ofBinary(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Splits a comma list, honouring "\," and "\\".
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  // Without this return the push after the loop would turn empty text into a list of one empty
  // element.
  if (text.empty()) return items;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash before another character is kept as it stands. The text "a\,b,c" gives the
    // elements "a,b" and "c".
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == ',' || text[i + 1] == '\\')) {
      current.push_back(text[++i]);
    } else if (text[i] == ',') {
      items.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(text[i]);
    }
  }
  // The last element has no comma after it; "a," therefore ends with an empty element.
  items.push_back(std::move(current));
  return items;
}

quelt_cu::OwnedValue parseArray(qz_data_type_t type, const std::string& text) {
  // Braces are how lists print elsewhere, not how they are typed: refused
  // rather than stored as an element "{node1".
  if (!text.empty() && (text.front() == '{' || text.back() == '}'))
    throw ValueSyntaxError("\"" + text + "\" is a list in braces; type its elements without " +
                           "them, separated by commas: " + listWithoutBraces(text));
  qz_data_type_t element_type = cu_dtc_element_type(type);
  std::vector<std::string> items = splitList(text);
  // Elements are parsed before the array is allocated, so a bad one throws while every value made
  // so far still has an owner.
  std::vector<quelt_cu::OwnedValue> elements;
  for (const auto& item : items) elements.push_back(parseValue(element_type, item));
  qz_array_t* array = cu_new_array(static_cast<uint32_t>(elements.size()));
  if (!array) throw std::bad_alloc();
  qz_value_t value;
  value.ptr_array = array;
  quelt_cu::OwnedValue owned(type, value);
  // release() hands the value over, leaving the array as its one owner.
  for (size_t i = 0; i < elements.size(); ++i) array->elements[i] = elements[i].release();
  return owned;
}

// A null binary prints like an empty one, as "0x". Two digits per byte keep the leading zero, so
// the result reads back through parseBinary.
std::string hexBytes(const qz_binary_t* binary) {
  std::string out = "0x";
  char pair[3];
  for (uint32_t i = 0; binary && i < binary->length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", binary->data[i]);
    out += pair;
  }
  return out;
}

std::string handleText(const qz_resource_handle_t* handle) {
  char text[CU_HANDLE_TEXT_SIZE] = {};
  qz_resource_handle_t none{};
  // A null handle is written as the text of an all-zero handle.
  cu_handle_to_text(handle ? handle : &none, text);
  return text;
}

std::string quoted(qz_data_type_t type, const qz_value_t& value) {
  std::string text = formatValue(type, value);
  return type == QZ_CHAR_PTR ? "\"" + text + "\"" : text;
}

}  // namespace

std::string typeName(qz_data_type_t type) {
  for (const auto& [name, code] : elementTypes()) {
    if (code == type) return name;
    if (cu_dtc_array_type(code) == type) return name + "[]";
  }
  if (type == QZ_SD_PTR) return "sd";
  if (type == QZ_SD_PTR_ARRAY) return "sd[]";
  if (type == QZ_NONE) return "none";
  return "type" + std::to_string(static_cast<int>(type));
}

qz_data_type_t typeFromName(const std::string& name) {
  // A bare "[]" is too short to count as an array and is looked up, and refused, as a name.
  bool array = name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0;
  auto it = elementTypes().find(array ? name.substr(0, name.size() - 2) : name);
  if (it == elementTypes().end()) bad(name, "a type name (i32 u32 i64 u64 f32 f64 str bin handle)");
  return array ? cu_dtc_array_type(it->second) : it->second;
}

quelt_cu::OwnedValue parseValue(qz_data_type_t type, const std::string& text) {
  switch (type) {
    case QZ_INT32:
      // The limits passed are those of the target type, so the cast cannot change the number.
      return quelt_cu::OwnedValue::ofInt32(static_cast<int32_t>(parseSigned(
          text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
    case QZ_UINT32:
      return quelt_cu::OwnedValue::ofUint32(
          static_cast<uint32_t>(parseUnsigned(text, std::numeric_limits<uint32_t>::max())));
    case QZ_INT64:
      return quelt_cu::OwnedValue::ofInt64(parseSigned(text, std::numeric_limits<int64_t>::min(),
                                                       std::numeric_limits<int64_t>::max()));
    case QZ_UINT64:
      return quelt_cu::OwnedValue::ofUint64(
          parseUnsigned(text, std::numeric_limits<uint64_t>::max()));
    case QZ_FLOAT32: {
      qz_value_t value;
      value.val_float32 = static_cast<float>(parseFloat(text));
      return quelt_cu::OwnedValue(QZ_FLOAT32, value);
    }
    case QZ_FLOAT64: {
      qz_value_t value;
      value.val_float64 = parseFloat(text);
      return quelt_cu::OwnedValue(QZ_FLOAT64, value);
    }
    case QZ_CHAR_PTR:
      return quelt_cu::OwnedValue::ofString(text);
    case QZ_BINARY_PTR:
      return parseBinary(text);
    case QZ_RSRC_HANDLE_PTR: {
      qz_resource_handle_t handle{};
      if (cu_handle_from_text(text.c_str(), &handle) != 0) bad(text, "a resource handle");
      return quelt_cu::OwnedValue::ofHandle(handle);
    }
    case QZ_SD_PTR:
      // Items are split here before they are typed, so a comma inside an item needs a backslash:
      // "u32:1,str[]:a\,b" gives "u32:1" and "str[]:a,b", and the second is split again into a and
      // b.
      return parseStructuredData(splitList(text));
    default:
      // Array types have no case of their own and are told by their flag.
      if (cu_dtc_flags(type) & CU_DTC_ARRAY) return parseArray(type, text);
      throw ValueSyntaxError("values of data type " + std::to_string(static_cast<int>(type)) +
                             " cannot be given on the command line");
  }
}

quelt_cu::OwnedValue parseTypedElement(const std::string& element) {
  // The first colon ends the type name, so "str:a:b" is the string "a:b".
  size_t colon = element.find(':');
  if (colon == std::string::npos) bad(element, "a typed element TYPE:VALUE (e.g. u32:5)");
  return parseValue(typeFromName(element.substr(0, colon)), element.substr(colon + 1));
}

quelt_cu::OwnedValue parseStructuredData(const std::vector<std::string>& elements) {
  std::vector<quelt_cu::OwnedValue> values;
  for (const auto& element : elements) values.push_back(parseTypedElement(element));
  qz_structured_data_t* sd = cu_new_sd(static_cast<uint32_t>(values.size()));
  if (!sd) throw std::bad_alloc();
  qz_value_t value;
  value.ptr_sd = sd;
  quelt_cu::OwnedValue owned(QZ_SD_PTR, value);
  for (size_t i = 0; i < values.size(); ++i) {
    // The type is read before release() gives the value up.
    sd->elements[i].data_type = values[i].type();
    sd->elements[i].value = values[i].release();
  }
  return owned;
}

std::string formatValue(qz_data_type_t type, const qz_value_t& value) {
  char number[64];
  switch (type) {
    case QZ_NONE:
      return "";
    case QZ_INT32:
      return std::to_string(value.val_int32);
    case QZ_UINT32:
      return std::to_string(value.val_uint32);
    case QZ_INT64:
      return std::to_string(value.val_int64);
    case QZ_UINT64:
      return std::to_string(value.val_uint64);
    case QZ_FLOAT32:
      // %g keeps six significant digits: 1234567 prints as 1.23457e+06.
      std::snprintf(number, sizeof number, "%g", static_cast<double>(value.val_float32));
      return number;
    case QZ_FLOAT64:
      std::snprintf(number, sizeof number, "%g", value.val_float64);
      return number;
    case QZ_CHAR_PTR:
      return value.ptr_char ? value.ptr_char : "";
    case QZ_BINARY_PTR:
      return hexBytes(value.ptr_binary);
    case QZ_RSRC_HANDLE_PTR:
      return handleText(value.ptr_rsrc_handle);
    case QZ_SD_PTR: {
      std::string out = "[";
      const qz_structured_data_t* sd = value.ptr_sd;
      // Elements carry their own types, printed before each value, as in [u32:5, str:"a"].
      for (uint32_t i = 0; sd && i < sd->element_count; ++i) {
        if (i) out += ", ";
        out += typeName(sd->elements[i].data_type) + ":" +
               quoted(sd->elements[i].data_type, sd->elements[i].value);
      }
      return out + "]";
    }
    default:
      break;
  }
  if (cu_dtc_flags(type) & CU_DTC_ARRAY) {
    qz_data_type_t element_type = cu_dtc_element_type(type);
    std::string out = "{";
    const qz_array_t* array = value.ptr_array;
    for (uint32_t i = 0; array && i < array->element_count; ++i) {
      if (i) out += ", ";
      out += quoted(element_type, array->elements[i]);
    }
    return out + "}";
  }
  return "(data type " + std::to_string(static_cast<int>(type)) + ")";
}

nlohmann::json jsonValue(qz_data_type_t type, const qz_value_t& value) {
  switch (type) {
    case QZ_NONE:
      return nullptr;
    case QZ_INT32:
      return value.val_int32;
    case QZ_UINT32:
      return value.val_uint32;
    case QZ_INT64:
      return value.val_int64;
    case QZ_UINT64:
      return value.val_uint64;
    case QZ_FLOAT32:
      return value.val_float32;
    case QZ_FLOAT64:
      return value.val_float64;
    case QZ_CHAR_PTR:
      return value.ptr_char ? value.ptr_char : "";
    case QZ_BINARY_PTR:
    case QZ_RSRC_HANDLE_PTR:
      return formatValue(type, value);
    case QZ_SD_PTR: {
      nlohmann::json out = nlohmann::json::array();
      const qz_structured_data_t* sd = value.ptr_sd;
      // The braces make a JSON object, because each inner pair starts with a string key.
      for (uint32_t i = 0; sd && i < sd->element_count; ++i)
        out.push_back({{"type", typeName(sd->elements[i].data_type)},
                       {"value", jsonValue(sd->elements[i].data_type, sd->elements[i].value)}});
      return out;
    }
    default:
      break;
  }
  // Reached for arrays and for types without a case; a null array, or a type that is not an array,
  // gives an empty list.
  nlohmann::json out = nlohmann::json::array();
  if (cu_dtc_flags(type) & CU_DTC_ARRAY) {
    const qz_array_t* array = value.ptr_array;
    for (uint32_t i = 0; array && i < array->element_count; ++i)
      out.push_back(jsonValue(cu_dtc_element_type(type), array->elements[i]));
  }
  return out;
}

}  // namespace qzrsrc
