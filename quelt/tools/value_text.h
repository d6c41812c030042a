// Values as qzrsrc reads them from its command line and prints them.
//
// Text of a value of a known data type (ATTR=VALUE, typed by the class):
//   integers   decimal or 0x hex ("5", "-1", "0x1f"), range-checked
//   floats     as strtod reads them ("1.5", "1e3")
//   strings    the text as it stands
//   binaries   hex digits, optionally after 0x ("0a1b")
//   handles    the five-field text form cu_handle_to_text writes
//   arrays     a comma list of elements ("a,b,c"); "\," is a comma inside an
//              element and "\\" a backslash; "" is the empty array; a list in
//              braces ("{a,b}") is refused with the form to type instead
//   structured data  a comma list of typed elements (below)
// A typed element (action input, structured data) is TYPE:TEXT with TYPE one
// of i32 u32 i64 u64 f32 f64 str bin handle, or one of those with "[]" for an
// array: "u32:5", "str:text", "u64:0x1f", "i32:-1", "str[]:a,b".
#ifndef QUELT_TOOLS_VALUE_TEXT_H
#define QUELT_TOOLS_VALUE_TEXT_H

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/cu/owned_value.h"

namespace qzrsrc {

// A value text that does not read as its type: a usage error.
class ValueSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

quelt_cu::OwnedValue parseValue(qz_data_type_t type, const std::string& text);
// One typed element "TYPE:TEXT".
quelt_cu::OwnedValue parseTypedElement(const std::string& element);
// Structured data of typed elements, one per item.
quelt_cu::OwnedValue parseStructuredData(const std::vector<std::string>& elements);
// The data type a type name of a class definition or of a typed element
// names; throws ValueSyntaxError for an unknown name.
qz_data_type_t typeFromName(const std::string& name);
// The type name of a data type as typed elements write it ("u32", "str[]",
// "sd", "none").
std::string typeName(qz_data_type_t type);

// Human-readable text: numbers in decimal, strings as they are (quoted
// inside arrays and structured data), binaries in hex, arrays in braces.
std::string formatValue(qz_data_type_t type, const qz_value_t& value);
// JSON: numbers, strings, arrays; binaries as hex text, handles as their
// text form, structured data as [{"type": name, "value": v}, ...].
nlohmann::json jsonValue(qz_data_type_t type, const qz_value_t& value);

}  // namespace qzrsrc

#endif
