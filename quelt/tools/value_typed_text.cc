/*
 * Prints values in the form that the command line takes, and rewrites a braced list into that form
 * for an error message. formatAsTyped walks structured data and arrays itself and leaves scalars
 * to formatValue. Array elements are escaped to match splitList; scalars are not, since parseValue
 * takes them whole.
 */
#include "value_typed_text.h"

#include "value_text.h"

namespace qzrsrc {

namespace {

std::string escapedElement(const std::string& text) {
  std::string out;
  for (char c : text) {
    // splitList undoes this: "a,b" becomes "a\,b" and is read back as one element.
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string formatAsTyped(qz_data_type_t type, const qz_value_t& value) {
  if (type == QZ_SD_PTR) {
    std::string out;
    const qz_structured_data_t* sd = value.ptr_sd;
    for (uint32_t i = 0; sd && i < sd->element_count; ++i)
      out += (i ? " " : "") + typeName(sd->elements[i].data_type) + ":" +
             formatAsTyped(sd->elements[i].data_type, sd->elements[i].value);
    return out;
  }
  if (!(cu_dtc_flags(type) & CU_DTC_ARRAY)) return formatValue(type, value);
  qz_data_type_t element_type = cu_dtc_element_type(type);
  std::string out;
  const qz_array_t* array = value.ptr_array;
  for (uint32_t i = 0; array && i < array->element_count; ++i) {
    if (i) out += ",";
    out += escapedElement(formatValue(element_type, array->elements[i]));
  }
  return out;
}

std::string listWithoutBraces(const std::string& text) {
  std::string inner = trimmed(text);
  // Each brace is dropped on its own, as parseArray also refuses a text with just one of them.
  if (!inner.empty() && inner.front() == '{') inner.erase(0, 1);
  if (!inner.empty() && inner.back() == '}') inner.pop_back();
  std::string out;
  size_t start = 0;
  // After a trailing comma start equals the size, which substr still allows; the empty item is
  // dropped below.
  while (start <= inner.size()) {
    size_t comma = inner.find(',', start);
    std::string item = trimmed(
        inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') &&
        item.back() == item.front())
      item = item.substr(1, item.size() - 2);
    if (!item.empty()) out += (out.empty() ? "" : ",") + item;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace qzrsrc
