// What the coded numbers of some attributes mean, for qzrsrc's text output
// ("1 (reachable)"). JSON output keeps the bare number.
#ifndef QUELT_TOOLS_VALUE_MEANINGS_H
#define QUELT_TOOLS_VALUE_MEANINGS_H

#include <string>

#include "quelt/cu/values.h"

namespace qzrsrc {

// The meaning of a coded value of the class's attribute, or "" when the
// attribute has no codes or the value is not one of them.
std::string valueMeaning(const std::string& class_name, const std::string& attribute,
                         qz_data_type_t type, const qz_value_t& value);

// The value as formatAsTyped gives it, followed by its meaning in
// parentheses when it has one.
std::string formatValueWithMeaning(const std::string& class_name, const std::string& attribute,
                                   qz_data_type_t type, const qz_value_t& value);

}  // namespace qzrsrc

#endif
