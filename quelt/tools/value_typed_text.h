// Values printed the way qzrsrc reads them back: a list as its comma list
// ("node1,node2", commas and backslashes inside an element escaped as "\,"
// and "\\"; an empty list prints as nothing), structured data as its typed
// elements separated by spaces ("i32:0 str[]:a,b", as action input is typed),
// scalars as formatValue prints them. What show prints after "name = " can be typed as name=...
// again.
#ifndef QUELT_TOOLS_VALUE_TYPED_TEXT_H
#define QUELT_TOOLS_VALUE_TYPED_TEXT_H

#include <string>

#include "quelt/cu/values.h"

namespace qzrsrc {

std::string formatAsTyped(qz_data_type_t type, const qz_value_t& value);

// A list typed in braces ("{node1,node2}", '{"a", "b"}') as it is typed
// instead ("node1,node2").
std::string listWithoutBraces(const std::string& text);

}  // namespace qzrsrc

#endif
