// Looks up an attribute by type in a list of Attribute SEQUENCEs, such as the
// attributes of a certificate request or a signer info.
#include <cstring>

#include "cipher/asn1_internal.h"

// Walks the list one attribute at a time and stops at the first whose type matches; a later
// duplicate is not looked at. A negative index selects the whole attribute, otherwise index counts
// from 0 through its value set. The result is the length of what found points to, inside the
// caller's buffer, so that buffer must outlive it. A failed scan passes its negative code on.
int asn1_findAttributeIn(const unsigned char* attributes, int length, const unsigned char* type,
                         int typeLength, int index, unsigned char** found) {
  if (attributes == nullptr || type == nullptr || found == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  Vrisk_asn1elem_t slots[3] = {};
  int result = Vrisk_asn1_scan("X[0]", const_cast<unsigned char*>(attributes), length, slots);
  if (result < 0) return result;
  unsigned char* p = slots[0].value;
  int remaining = slots[0].len;
  while (remaining > 0) {
    result = Vrisk_asn1_scan("30(06[0+]31(*[1]))*[2]", p, remaining, slots);
    if (result < 0) return result;
    unsigned char* const next = slots[2].value;
    const int next_length = slots[2].len;
    // The type is compared with its tag and length bytes, so the caller passes a complete OBJECT
    // IDENTIFIER element.
    if (slots[0].len == typeLength &&
        std::memcmp(slots[0].value, type, static_cast<size_t>(typeLength)) == 0) {
      if (index < 0) {
        *found = p;
        return static_cast<int>(next - p);
      }
      unsigned char* value = slots[1].value;
      int values_left = slots[1].len;
      for (int k = 0; values_left > 0; ++k) {
        result = Vrisk_asn1_scan("X[0+]*[1]", value, values_left, slots);
        if (result < 0) return result;
        if (k == index) {
          *found = slots[0].value;
          return slots[0].len;
        }
        value = slots[1].value;
        values_left = slots[1].len;
      }
      // The type was found but its set has no value at this index; -2 below means the type is
      // absent.
      return -1;
    }
    p = next;
    remaining = next_length;
  }
  return -2;
}

int Vrisk_asn1_findAttribute(const unsigned char* attributes, const unsigned char* type, int index,
                             unsigned char** found) {
  if (attributes == nullptr || type == nullptr || found == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  const int list_length = asn1_elementSize(attributes, -1);
  if (list_length < 0) return list_length;
  const int type_length = asn1_elementSize(type, -1);
  if (type_length < 0) return type_length;
  return asn1_findAttributeIn(attributes, list_length, type, type_length, index, found);
}
