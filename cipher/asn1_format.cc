// The template formatter: reads a template from its last character to its
// first and writes the encoding backwards, so one pass both measures (bytes
// below position 0 or into a null buffer are not stored) and writes.
#include <cstdint>
#include <cstring>

#include "cipher/asn1_internal.h"

namespace {

// Lowest position a formatter may reach; anything below would collide with
// the error codes.
constexpr long long kLowestPosition = -0x7FFFFFE1LL;

// Copies length bytes from source to end below pos; only the bytes that land
// at position 0 or above are stored, and nothing when they are already there.
int copy_below(unsigned char* buffer, int pos, const unsigned char* source, int length) {
  if (length < 0 || static_cast<long long>(pos) - length < kLowestPosition)
    return Vrisk_ERR_BAD_LENGTH;
  const int start = pos - length;
  if (buffer != nullptr && pos > 0 && length > 0) {
    const int first = start > 0 ? start : 0;
    unsigned char* target = buffer + first;
    const unsigned char* from = source + (first - start);
    if (reinterpret_cast<uintptr_t>(target) != reinterpret_cast<uintptr_t>(from))
      std::memmove(target, from, static_cast<size_t>(pos - first));
  }
  return start;
}

// One element, as read from the right.
struct Element {
  enum Kind { kHexTag, kAnyTag, kRest } kind = kHexTag;
  int tag = 0;
  bool optional = false;
  bool indefinite = false;
  bool has_slot = false;
  bool whole = false;
  bool by_func = false;
  long slot = 0;
  int group_first = -1;  // the group's inner text, or -1
  int group_last = -1;
};

// Parses the element that ends at format[*index], moving *index before it.
// Returns 0 or Vrisk_ERR_BAD_TEMPLATE.
int parse_backwards(const char* format, int* index, Element* element) {
  int i = *index;
  if (format[i] == ')') {
    int open = 1;
    int j = i - 1;
    for (; j >= 0; --j) {
      if (format[j] == ')') {
        ++open;
      } else if (format[j] == '(' && --open == 0) {
        break;
      }
    }
    if (j < 2) return Vrisk_ERR_BAD_TEMPLATE;
    element->group_first = j + 1;
    element->group_last = i - 1;
    i = j - 1;
  }
  if (i >= 0 && format[i] == ']') {
    element->has_slot = true;
    for (--i; i >= 0 && (format[i] == '+' || format[i] == '&'); --i) {
      if (format[i] == '+') {
        element->whole = true;
      } else {
        element->by_func = true;
      }
    }
    long scale = 1;
    for (; i >= 0 && format[i] >= '0' && format[i] <= '9'; --i) {
      element->slot += (format[i] - '0') * scale;
      scale *= 10;
      if (element->slot > asn1_MAX_SLOT_INDEX || scale > 10 * asn1_MAX_SLOT_INDEX)
        return Vrisk_ERR_BAD_TEMPLATE;
    }
    if (i <= 0 || format[i] != '[') return Vrisk_ERR_BAD_TEMPLATE;
    --i;
  }
  for (; i >= 0 && (format[i] == '?' || format[i] == '@' || format[i] == ':'); --i) {
    if (i < 2) return Vrisk_ERR_BAD_TEMPLATE;
    if (format[i] == '?') element->optional = true;
    if (format[i] == '@') element->indefinite = true;
  }
  if (i < 0) return Vrisk_ERR_BAD_TEMPLATE;
  if (format[i] == '*' || format[i] == 'X') {
    if (!element->has_slot) return Vrisk_ERR_BAD_TEMPLATE;
    element->kind = format[i] == '*' ? Element::kRest : Element::kAnyTag;
    --i;
  } else {
    const int high = i >= 1 ? asn1_hexDigit(format[i - 1]) : -1;
    const int low = asn1_hexDigit(format[i]);
    if (high < 0 || low < 0) return Vrisk_ERR_BAD_TEMPLATE;
    element->tag = high * 16 + low;
    i -= 2;
  }
  *index = i;
  return 0;
}

}  // namespace

int asn1_format0(const char* format, int last, unsigned char* buffer, int pos,
                 Vrisk_asn1elem_t* slots, int depth) {
  if (depth > asn1_MAX_DEPTH) return Vrisk_ERR_BAD_TEMPLATE;
  if (asn1_isErrorCode(pos)) return pos;
  int i = last;
  for (;;) {
    while (i >= 0 && asn1_isBlank(format[i])) --i;
    if (i < 0) return pos;
    Element element;
    const int fault = parse_backwards(format, &i, &element);
    if (fault != 0) return fault;
    Vrisk_asn1elem_t* slot = element.has_slot && slots != nullptr ? &slots[element.slot] : nullptr;
    const bool has_group = element.group_first >= 0;

    const bool skip = (element.has_slot && (slot == nullptr || slot->value == nullptr)) ||
                      (element.optional && !element.has_slot) ||
                      (element.by_func && slot->func == nullptr) ||
                      (!element.has_slot && !has_group && element.indefinite);
    if (skip) continue;

    if (!element.has_slot && !has_group) {
      if (static_cast<long long>(pos) - 1 < kLowestPosition) return Vrisk_ERR_BAD_LENGTH;
      asn1_put(buffer, --pos, static_cast<unsigned char>(element.tag));
      continue;
    }

    const int content_end = pos;
    if (has_group) {
      pos = asn1_format0(format + element.group_first, element.group_last - element.group_first,
                         buffer, pos, slots, depth + 1);
    } else if (element.by_func) {
      pos = slot->func(buffer, pos, slot);
    } else {
      if (element.whole) {
        const int size = asn1_elementSize(slot->value, slot->len > 0 ? slot->len : -1);
        if (size < 0) return size;
        slot->len = size;
      }
      pos = copy_below(buffer, pos, slot->value, slot->len);
    }
    if (asn1_isErrorCode(pos)) return pos;
    if (pos > content_end) return Vrisk_ERR_BAD_ARGUMENT;  // a callback moved forwards

    if (element.kind == Element::kRest || element.whole) continue;
    const int tag = element.kind == Element::kAnyTag ? slot->tag : element.tag;
    const long long content_length = static_cast<long long>(content_end) - pos;
    if (content_length > 0x7FFFFFFF) return Vrisk_ERR_BAD_LENGTH;
    pos = asn1_prependTag(buffer, pos, static_cast<int>(content_length), tag);
    if (asn1_isErrorCode(pos)) return pos;
  }
}

int Vrisk_asn1_format(const char* format, unsigned char* buffer, int end, Vrisk_asn1elem_t* slots) {
  if (format == nullptr || end < 0) return Vrisk_ERR_BAD_ARGUMENT;
  return asn1_format0(format, static_cast<int>(std::strlen(format)) - 1, buffer, end, slots);
}
