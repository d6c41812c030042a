// Small region helpers over encoded data: the content of a first element,
// counting the elements of a range, and finding an end-of-contents pair.
#include "cipher/asn1_internal.h"

int tagRegion(const unsigned char* p, int length, unsigned char** content) {
  if (p == nullptr || length < 2) return Vrisk_ERR_TEMPLATE_MISMATCH;
  if (p[1] == 0x80) {
    *content = const_cast<unsigned char*>(p) + 2;
    return length - 2;
  }
  Vrisk_asn1elem_t slots[1] = {};
  const int consumed = Vrisk_asn1_scan("X[0]*", const_cast<unsigned char*>(p), length, slots);
  if (consumed < 0) return consumed;
  *content = slots[0].value;
  return slots[0].len;
}

int asn1_cntElements(const unsigned char* p, const unsigned char* end) {
  if (p == nullptr || end == nullptr || end < p) return -1;
  int count = 0;
  while (p < end) {
    asn1_header header;
    if (asn1_readHeader(p, end, 0, &header) != 0) return -1;
    unsigned char* next = const_cast<unsigned char*>(p) + header.headerLength;
    if (header.length == asn1_INDEFINITE) {
      unsigned char* after = nullptr;
      if (asn1_scanIndefinite(next, end, nullptr, &after) != 0) return -1;
      next = after;
    } else {
      next += header.length;
    }
    p = next;
    ++count;
  }
  return count;
}

int ndefFieldLen(const unsigned char* p, int length) {
  if (p == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  for (int i = 0; i + 1 < length; ++i) {
    // Skip the rest of a NUL-terminated run; a run that ends in a second zero
    // byte is the pair.
    if (p[i] == 0 && p[i + 1] == 0) return i + 2;
  }
  return Vrisk_ERR_BAD_ARGUMENT;
}
