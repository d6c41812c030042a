/*
 * Checks a host name by cutting it at each dot and testing the labels in turn, stopping at the
 * first bad one.
 */
#include "common/hostname_syntax.h"

#include <cstring>
#include <string_view>

namespace {

constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!isLabelCharacter(c)) return false;
  return true;
}

}  // namespace

bool is_valid_host_name_syntax(const char* host_name) {
  if (!host_name) return false;
  // Reads at most 255 bytes: 253, a trailing dot, and one more that exposes an overlong name
  // without scanning the rest.
  std::string_view name(host_name, strnlen(host_name, kMaxNameLength + 2));
  // Only one dot is dropped: "host.." becomes "host.", whose last label is empty and fails.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return false;
  while (true) {
    size_t dot = name.find('.');
    if (!isValidLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}
