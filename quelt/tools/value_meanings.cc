/*
 * Turns the coded integers of certain class attributes into words. A constant table ties a class
 * and attribute name to a list of codes; valueMeaning widens the value to 64 bits, finds the entry
 * and then the code. formatValueWithMeaning appends the result to the typed text, and an empty
 * meaning leaves that text unchanged.
 */
#include "value_meanings.h"

#include <cstdint>
#include <cstring>

#include "value_text.h"
#include "value_typed_text.h"

namespace qzrsrc {

namespace {

struct Code {
  int64_t number;
  const char* meaning;
};

// The reachability a node's or an address's Status carries.
constexpr Code kReachability[] = {{1, "reachable"}, {0, "unreachable"}, {127, "undetermined"}};
constexpr Code kPower[] = {{1, "powered on"}, {0, "powered off"}, {127, "undetermined"}};

struct CodedAttribute {
  const char* class_name;
  const char* attribute;
  const Code* codes;
  size_t count;
};

// N is deduced from the array, so an entry's count cannot drift from its code list.
template <size_t N>
constexpr CodedAttribute coded(const char* class_name, const char* attribute,
                               const Code (&codes)[N]) {
  return {class_name, attribute, codes, N};
}

constexpr CodedAttribute kCodedAttributes[] = {
    coded("Vorda.ManagedNode", "Status", kReachability),
    coded("Vorda.ManagedNode", "PowerStatus", kPower),
    coded("Vorda.MNNetworkInterface", "Status", kReachability),
};

bool integerOf(qz_data_type_t type, const qz_value_t& value, int64_t* number) {
  switch (type) {
    case QZ_INT32:
      *number = value.val_int32;
      return true;
    case QZ_UINT32:
      *number = value.val_uint32;
      return true;
    case QZ_INT64:
      *number = value.val_int64;
      return true;
    // A value above INT64_MAX turns negative here and matches no code, as the codes in the tables
    // are all 0 or more.
    case QZ_UINT64:
      *number = static_cast<int64_t>(value.val_uint64);
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string valueMeaning(const std::string& class_name, const std::string& attribute,
                         qz_data_type_t type, const qz_value_t& value) {
  int64_t number = 0;
  if (!integerOf(type, value, &number)) return "";
  for (const CodedAttribute& entry : kCodedAttributes) {
    // Both names must match exactly. With PowerStatus of Vorda.ManagedNode, 1 gives "powered on"
    // while 5 falls through to the empty string.
    if (class_name != entry.class_name || attribute != entry.attribute) continue;
    for (size_t i = 0; i < entry.count; ++i)
      if (entry.codes[i].number == number) return entry.codes[i].meaning;
  }
  return "";
}

std::string formatValueWithMeaning(const std::string& class_name, const std::string& attribute,
                                   qz_data_type_t type, const qz_value_t& value) {
  std::string text = formatAsTyped(type, value);
  const std::string meaning = valueMeaning(class_name, attribute, type, value);
  if (!meaning.empty()) text += " (" + meaning + ")";
  return text;
}

}  // namespace qzrsrc
