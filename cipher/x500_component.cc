// One component of an X.500 name, by attribute type and occurrence, as
// unescaped UTF-8.
#include <cstring>

#include "cipher/asn1_internal.h"
#include "cipher/x500_name_text.h"

namespace {

// Room for the encoded attribute type.
constexpr int kTypeScratch = 129;

// The value's characters as UTF-8, read as the name text reads them: a
// UTF8String by whole sequences (so a cut text never ends inside one),
// BMPString by 16-bit units, UniversalString by 32-bit units, every other
// type byte by byte.
void append_component(text_cursor* out, int tag, const unsigned char* content, int length) {
  const bool decoded =
      tag == asn1_TAG_UTF8STRING || tag == asn1_TAG_BMPSTRING || tag == asn1_TAG_UNIVERSALSTRING;
  for (name_value_chars chars(decoded ? tag : 0, content, length); !chars.done();)
    append_codepoint(out, chars.next());
}

// Scans the front of rest with the template, whose "*[rest_slot]" records
// what follows; moves rest on.
int step(const char* format, Vrisk_item_t* rest, Vrisk_asn1elem_t* slots, int rest_slot) {
  const int result = Vrisk_asn1_scan(format, rest->data, rest->len, slots);
  if (result < 0) return result;
  *rest = {slots[rest_slot].value, slots[rest_slot].len};
  return 0;
}

}  // namespace

int x500name_component(const unsigned char* name, int length, const char* type, int n, char* buffer,
                       int capacity) {
  if (name == nullptr || type == nullptr || buffer == nullptr || n < 0 || capacity <= 0)
    return Vrisk_ERR_UNSUPPORTED;
  unsigned char scratch[kTypeScratch];
  Vrisk_asn1elem_t type_slot[1] = {};
  type_slot[0].value = reinterpret_cast<unsigned char*>(const_cast<char*>(type));
  type_slot[0].func = Vrisk_asn1_encodeOID;
  const int start = Vrisk_asn1_format("06(X[0&+])", scratch, kTypeScratch, type_slot);
  if (asn1_isErrorCode(start)) return start;
  if (start < 0) return Vrisk_ERR_BAD_LENGTH;
  const unsigned char* wanted = scratch + start;
  const int wanted_length = kTypeScratch - start;

  Vrisk_asn1elem_t slots[7] = {};
  int result = Vrisk_asn1_scan("30[1]", const_cast<unsigned char*>(name), length, slots);
  if (result < 0) return result;
  Vrisk_item_t rdns{slots[1].value, slots[1].len};
  while (rdns.len > 0) {
    result = step("31[2]*[5]", &rdns, slots, 5);
    if (result < 0) return result;
    Vrisk_item_t values{slots[2].value, slots[2].len};
    while (values.len > 0) {
      result = step("30(06[3+]X[4])*[6]", &values, slots, 6);
      if (result < 0) return result;
      if (slots[3].len != wanted_length ||
          std::memcmp(slots[3].value, wanted, static_cast<size_t>(wanted_length)) != 0)
        continue;
      if (n-- > 0) continue;
      text_cursor out{buffer, 0, capacity};
      append_component(&out, slots[4].tag, slots[4].value, slots[4].len);
      return append_nul(&out);
    }
  }
  return Vrisk_ERR_NOT_FOUND;
}

int Vrisk_x500name_component_utf8(const unsigned char* name, const char* type, int n, char* buffer,
                                  int capacity) {
  if (name == nullptr || type == nullptr || buffer == nullptr || n < 0 || capacity <= 0)
    return Vrisk_ERR_UNSUPPORTED;
  const int length = asn1_elementSize(name, -1);
  if (length < 0) return length;
  return x500name_component(name, length, type, n, buffer, capacity);
}
