// The template scanner: matches DER (and, under "@", BER indefinite-length)
// data against one template level and records what it finds in the slots.
#include <cstring>

#include "cipher/asn1_internal.h"

namespace {

// Records a diagnostic in slot 0 and returns it.
int diagnose(Vrisk_asn1elem_t* slots, int diagnostic, const unsigned char* data,
             const char* format) {
  // Slot 0 doubles as the error record, so a failed scan overwrites whatever the template had
  // stored in its len, value and pfmt. Vrisk_asn1_scan_diags reads the two positions back from
  // here.
  if (slots != nullptr) {
    slots[0].len = diagnostic;
    slots[0].value = const_cast<unsigned char*>(data);
    slots[0].pfmt = format;
  }
  return diagnostic;
}

// The template text behind a group's ")", from the text just after its "(";
// null when the template ends first.
const char* skip_group(const char* p) {
  // Starts at 1 for the "(" the caller has already passed, so nested groups are stepped over until
  // their own depth closes.
  int open = 1;
  for (; *p != '\0'; ++p) {
    if (*p == '(') {
      ++open;
    } else if (*p == ')' && --open == 0) {
      return p + 1;
    }
  }
  return nullptr;
}

// One parsed template element.
struct Element {
  enum Kind { kHexTag, kAnyTag, kRest } kind = kHexTag;
  int tag = 0;
  bool optional = false;
  bool indefinite = false;
  bool match_only = false;
  bool has_slot = false;
  bool whole = false;  // "+": the slot covers tag and length too
  long slot = 0;
  const char* group = nullptr;  // text after "(", or null
};

// Parses the element at *format; returns 0 or a template diagnostic.
int parse_element(const char** format, Element* element) {
  const char* f = *format;
  if (*f == '*') {
    element->kind = Element::kRest;
    ++f;
  } else if (*f == 'X') {
    element->kind = Element::kAnyTag;
    ++f;
  } else {
    const int high = asn1_hexDigit(f[0]);
    // f[1] is read only when f[0] is a hex digit, so a template that stops early is not read past
    // its terminating NUL.
    const int low = high < 0 ? -1 : asn1_hexDigit(f[1]);
    if (high < 0 || low < 0) return -3;
    element->tag = high * 16 + low;
    f += 2;
  }
  for (;; ++f) {
    if (*f == '?') {
      element->optional = true;
    } else if (*f == '@') {
      element->indefinite = true;
    } else if (*f == ':') {
      element->match_only = true;
    } else {
      break;
    }
  }
  if (*f == '[') {
    ++f;
    element->has_slot = true;
    while (*f >= '0' && *f <= '9') {
      element->slot = element->slot * 10 + (*f - '0');
      // Checked after each digit, which keeps the number small enough that the next multiplication
      // cannot overflow. An empty "[]" selects slot 0.
      if (element->slot > asn1_MAX_SLOT_INDEX) return -4;
      ++f;
    }
    for (; *f == '+' || *f == '&'; ++f) {
      if (*f == '+') element->whole = true;
    }
    if (*f != ']') return -4;
    ++f;
  }
  // For a group, the format is left just behind "("; asn1_scan must then move it past the matching
  // ")" by scanning or skipping the group.
  if (*f == '(') element->group = ++f;
  *format = f;
  return 0;
}

}  // namespace

// Walks the elements of an indefinite content up to its own end-of-contents pair and sets *after
// behind that pair. With gather, the values are also packed together at *gather, which advances; a
// definite constructed element is copied as one value, not entered. A failure midway leaves the
// buffer partly moved.
int asn1_scanIndefinite(unsigned char* content, const unsigned char* end, unsigned char** gather,
                        unsigned char** after, int depth) {
  if (depth > asn1_MAX_DEPTH) return -9;
  unsigned char* p = content;
  for (;;) {
    if (end - p < 2) return -10;  // no end-of-contents octets before the data ends
    if (p[0] == 0 && p[1] == 0) {
      *after = p + 2;
      return 0;
    }
    asn1_header header;
    const int fault = asn1_readHeader(p, end, 0, &header);
    if (fault != 0) return fault;
    if (header.length == asn1_INDEFINITE) {
      if ((header.tag & 0x20) == 0) return -9;  // a primitive element cannot be indefinite
      unsigned char* inner_end = nullptr;
      // The nested walk shares gather, so its pieces continue the same run of bytes.
      const int inner = asn1_scanIndefinite(p + 2, end, gather, &inner_end, depth + 1);
      if (inner != 0) return inner;
      p = inner_end;
      continue;
    }
    unsigned char* value = p + header.headerLength;
    if (gather != nullptr) {
      // The target lies before the value, as the headers in between are dropped, and the two may
      // overlap. With 04 02 AA BB 04 01 CC 00 00 the content then starts AA BB CC.
      std::memmove(*gather, value, static_cast<size_t>(header.length));
      *gather += header.length;
    }
    p = value + header.length;
  }
}

// Matches one template level against [*data, end) and returns the bytes consumed, or a negative
// diagnostic already recorded in slot 0. The terminator is NUL for the outermost level and ")" for
// a group. *format and *data advance only on success.
int asn1_scan(char terminator, const char** format, unsigned char** data, const unsigned char* end,
              Vrisk_asn1elem_t* slots, int depth) {
  const char* f = *format;
  unsigned char* const begin = *data;
  unsigned char* p = begin;
  if (depth > asn1_MAX_DEPTH) return diagnose(slots, -8, p, f);
  for (;;) {
    while (asn1_isBlank(*f)) ++f;
    const char* const at = f;
    if (*f == '\0' || *f == ')') {
      if (*f != terminator) return diagnose(slots, -1, p, at);
      // A level must use up its data exactly, so leftover bytes inside a group fail just as
      // trailing input does.
      if (p != end) return diagnose(slots, -2, p, at);
      *format = f + 1;
      *data = p;
      return static_cast<int>(p - begin);
    }
    Element element;
    const int template_fault = parse_element(&f, &element);
    if (template_fault != 0) return diagnose(slots, template_fault, p, at);
    // No slot count is passed in, so the caller's array must reach the highest index its template
    // names.
    Vrisk_asn1elem_t* slot = element.has_slot && !element.match_only && slots != nullptr
                                 ? &slots[element.slot]
                                 : nullptr;

    if (element.kind == Element::kRest) {
      while (asn1_isBlank(*f)) ++f;
      if (*f != terminator) return diagnose(slots, -5, p, at);
      if (slot != nullptr) {
        slot->value = p;
        slot->len = static_cast<int>(end - p);
      }
      // Takes all remaining data, so the next pass finds the terminator with p equal to end.
      p = const_cast<unsigned char*>(end);
      continue;
    }

    const bool whole = element.optional || element.indefinite || element.match_only ||
                       element.has_slot || element.group != nullptr;
    const bool present = p < end && (element.kind == Element::kAnyTag || *p == element.tag);
    if (!present) {
      if (!(whole && element.optional)) {
        if (p >= end) return diagnose(slots, -6, p, at);
        // Leaves the expected tag in slot 0 beside the position of the byte that differed.
        if (slots != nullptr) slots[0].tag = element.tag;
        return diagnose(slots, -7, p, at);
      }
      // An absent optional element is marked by tag -1, length -1 and a null value. Slots named
      // inside its skipped group are not touched.
      if (slot != nullptr) {
        slot->tag = -1;
        slot->len = -1;
        slot->value = nullptr;
      }
      if (element.group != nullptr) {
        f = skip_group(element.group);
        if (f == nullptr) return diagnose(slots, -8, p, at);
      }
      continue;
    }
    // A bare hex pair matches one byte and reads no length, so "020105" matches the bytes 02 01 05
    // literally.
    if (!whole) {
      ++p;
      continue;
    }

    asn1_header header;
    // Lengths of elements the template names must be minimal; asn1_scanIndefinite reads the inner
    // ones without that demand.
    const int header_fault = asn1_readHeader(p, end, asn1_HEADER_MINIMAL, &header);
    if (header_fault != 0) return diagnose(slots, header_fault, p, at);
    unsigned char* content = p + header.headerLength;
    if (slot != nullptr) slot->tag = header.tag;

    if (header.length != asn1_INDEFINITE) {
      if (slot != nullptr) {
        slot->value = element.whole ? p : content;
        slot->len = element.whole ? header.headerLength + header.length : header.length;
      }
      unsigned char* next = content + header.length;
      if (element.group != nullptr) {
        const char* inner_format = element.group;
        unsigned char* inner = content;
        const int inner_result = asn1_scan(')', &inner_format, &inner, next, slots, depth + 1);
        // Returned as it is, because the inner level has recorded its own position; calling
        // diagnose again would replace it with the outer one.
        if (inner_result < 0) return inner_result;
        f = inner_format;
      }
      p = next;
      continue;
    }

    if (!element.indefinite) return diagnose(slots, -9, p, at);
    if ((header.tag & 0x20) == 0) return diagnose(slots, -9, p, at);
    unsigned char* after = nullptr;
    if (element.group != nullptr) {
      // Defragment in place: the value bytes of the inner elements are moved
      // together to the start of the content, which the group then scans.
      unsigned char* gather = content;
      const int fault = asn1_scanIndefinite(content, end, &gather, &after, depth + 1);
      if (fault != 0) return diagnose(slots, fault, p, at);
      if (slot != nullptr) {
        slot->value = content;
        slot->len = static_cast<int>(gather - content);
      }
      const char* inner_format = element.group;
      unsigned char* inner = content;
      // The group sees only the gathered bytes, up to gather. What lies between there and after is
      // left over from the move.
      const int inner_result = asn1_scan(')', &inner_format, &inner, gather, slots, depth + 1);
      if (inner_result < 0) return inner_result;
      f = inner_format;
    } else {
      const int fault = asn1_scanIndefinite(content, end, nullptr, &after, depth + 1);
      if (fault != 0) return diagnose(slots, fault, p, at);
      if (slot != nullptr) {
        // Whole element up to its last end-of-contents octets, or the raw
        // content without them.
        slot->value = element.whole ? p : content;
        // For raw content, the 2 taken off is the closing 00 00 pair, which after lies behind.
        slot->len = static_cast<int>(element.whole ? after - p : after - 2 - content);
      }
    }
    // Continues behind the end-of-contents octets in the original data, however short the gathered
    // run became.
    p = after;
  }
}
