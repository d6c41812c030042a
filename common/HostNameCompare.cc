// Comparisons of value arrays and plain tests of names and addresses.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/HostNameUtils.h"

namespace KELMO_COMMON {

namespace {

constexpr uint64_t kIgnoreCase = 0x4;
constexpr size_t kDotSearchLength = 15;

bool sameValue(const qz_value_t& a, const qz_value_t& b, int data_type, uint64_t flags) {
  switch (data_type) {
    case QZ_INT32:
    case QZ_UINT32:
      // Both signednesses compare the same bits, so -1 as int32 equals 4294967295.
      return a.val_uint32 == b.val_uint32;
    case QZ_INT64:
    case QZ_UINT64:
      return a.val_uint64 == b.val_uint64;
    case QZ_FLOAT32:
      return a.val_float32 == b.val_float32;
    case QZ_FLOAT64:
      return a.val_float64 == b.val_float64;
    case QZ_CHAR_PTR:
      // A null string matches nothing, not even another null.
      if (!a.ptr_char || !b.ptr_char) return false;
      return (flags & kIgnoreCase) ? strcasecmp(a.ptr_char, b.ptr_char) == 0
                                   : std::strcmp(a.ptr_char, b.ptr_char) == 0;
    default:
      return false;
  }
}

// Treats a null array as empty, so the loops below never dereference one and areEqual finds null
// equal to an empty array.
uint32_t countOf(const qz_array_t* array) {
  return array ? array->element_count : 0;
}

}  // namespace

bool isElementOf(qz_value_t value, const qz_array_t* array, int data_type, uint64_t flags) {
  for (uint32_t i = 0; i < countOf(array); ++i)
    if (sameValue(array->elements[i], value, data_type, flags)) return true;
  return false;
}

bool areEqual(const qz_array_t* first, const qz_array_t* second, int data_type, uint64_t flags) {
  if (countOf(first) != countOf(second)) return false;
  // Order does not matter, and repeats are not weighed: {1, 1, 2} matches {1, 2, 2}.
  for (uint32_t i = 0; i < countOf(first); ++i)
    if (!isElementOf(first->elements[i], second, data_type, flags)) return false;
  return true;
}

bool isValidNonLocalMachineName(const char* host_name) {
  if (!host_name || !*host_name) return false;
  for (const char* local : {"localhost", "loopback", "localhost.localdomain"})
    if (strcasecmp(host_name, local) == 0) return false;
  return true;
}

bool isValidNonLoopbackIPAddress(const char* address) {
  in_addr parsed{};
  if (!address || !inet_aton(address, &parsed)) return false;
  if (!std::memchr(address, '.', strnlen(address, kDotSearchLength))) return false;
  const long first = std::strtol(address, nullptr, 10);
  return first != 0 && first != 127;
}

}  // namespace KELMO_COMMON

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which bytes above 127 can become where char is signed.
void strtolower(char* text) {
  for (; text && *text; ++text)
    *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}
