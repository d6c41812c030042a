// X.500 distinguished names as RFC 2253 text: RDNs last first separated by
// ",", the values of one RDN by "+", types by short name or dotted OID,
// string values as escaped UTF-8 and any other value as "#" and hex.
#include <cstring>

#include "cipher/asn1_internal.h"
#include "cipher/x500_name_text.h"

namespace {

// Attribute types outside 2.5.4 that have a name of their own.
struct NamedType {
  uint32_t hash;
  unsigned char content[10];
  int length;
  const char* name;
};

const NamedType kNamedTypes[] = {
    {0xCC8300CB, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, 9, "EMAIL"},
    {0x498B6D90, {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01}, 10, "uid"},
    {0x498B6D92, {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x03}, 10, "mail"},
    {0x498B6DA8, {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}, 10, "dc"},
};

// RDNs pictured per pass when writing them last first.
constexpr int kRdnBatch = 64;

constexpr uint32_t kReplacement = 0xFFFD;

bool is_surrogate(uint32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// A code point that UTF-8 can carry, or U+FFFD.
uint32_t scalar_or_replacement(uint32_t c) {
  return is_surrogate(c) || c > 0x10FFFF ? kReplacement : c;
}

bool is_string_type(int tag) {
  return (tag >= 0x13 && tag <= 0x16) || tag == 0x1A || tag == 0x1B || tag == asn1_TAG_BMPSTRING ||
         tag == asn1_TAG_UNIVERSALSTRING || tag == asn1_TAG_UTF8STRING;
}

void append_hex(text_cursor* out, int byte) {
  static const char kHex[] = "0123456789ABCDEF";
  append_byte(out, kHex[(byte >> 4) & 15]);
  append_byte(out, kHex[byte & 15]);
}

// The content of a whole element that a scan has already checked.
const unsigned char* content_of(const unsigned char* element, int* length) {
  asn1_header header;
  asn1_readHeader(element, nullptr, 0, &header);
  *length = header.length;
  return element + header.headerLength;
}

void append_type(text_cursor* out, const unsigned char* oid_element) {
  int length = 0;
  const unsigned char* content = content_of(oid_element, &length);
  for (const NamedType& type : kNamedTypes) {
    if (asn1_oidEquals(content, length, type.content, type.length, type.hash)) {
      append_string(out, type.name);
      return;
    }
  }
  if (length == 3 && content[0] == 0x55 && content[1] == 0x04 && content[2] < X254_MAP_SIZE &&
      X254iMAP[content[2]] != 0) {
    append_string(out, ATTR_254_NAMES + X254iMAP[content[2]]);
    return;
  }
  asn1_oid2text(content, length, out);
}

void append_value(text_cursor* out, const unsigned char* element, int element_length) {
  int length = 0;
  const unsigned char* content = content_of(element, &length);
  if (!is_string_type(element[0])) {
    append_byte(out, '#');
    for (int i = 0; i < element_length; ++i) append_hex(out, element[i]);
    return;
  }
  name_value_chars chars(element[0], content, length);
  for (bool first = true; !chars.done(); first = false) {
    const uint32_t c = chars.next();
    const bool last = chars.done();
    if (c < 0x20) {
      append_byte(out, '\\');
      append_hex(out, static_cast<int>(c));
      continue;
    }
    if ((c == ' ' && (first || last)) || (c == '#' && first) ||
        (c < 0x80 && std::strchr(",+\"\\<>;", static_cast<int>(c)) != nullptr))
      append_byte(out, '\\');
    append_codepoint(out, c);
  }
}

// Appends one RDN (the content of its SET): its values separated by "+".
int append_rdn(text_cursor* out, unsigned char* content, int length) {
  // An RDN holds at least one value: an empty SET fails the first scan.
  for (bool first = true; first || length > 0; first = false) {
    Vrisk_asn1elem_t slots[3] = {};
    const int result = Vrisk_asn1_scan("30(06[0+]X[1+])*[2]", content, length, slots);
    if (result < 0) return result;
    if (!first) append_byte(out, '+');
    append_type(out, slots[0].value);
    append_byte(out, '=');
    append_value(out, slots[1].value, slots[1].len);
    content = slots[2].value;
    length = slots[2].len;
  }
  return 0;
}

// Steps to the next RDN of a Name's content; its SET content in *rdn.
int next_rdn(Vrisk_item_t* rest, Vrisk_item_t* rdn) {
  Vrisk_asn1elem_t slots[2] = {};
  const int result = Vrisk_asn1_scan("31[0]*[1]", rest->data, rest->len, slots);
  if (result < 0) return result;
  *rdn = {slots[0].value, slots[0].len};
  *rest = {slots[1].value, slots[1].len};
  return 0;
}

}  // namespace

uint32_t name_value_chars::next_bmp() {
  const int i = next_;
  const uint32_t unit = (content_[i] << 8) | content_[i + 1];
  next_ = i + 2;
  if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < end_) {
    const uint32_t low = (content_[i + 2] << 8) | content_[i + 3];
    if (low >= 0xDC00 && low <= 0xDFFF) {
      next_ = i + 4;
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return scalar_or_replacement(unit);
}

uint32_t name_value_chars::next_utf8() {
  const int i = next_;
  const uint32_t lead = content_[i];
  const unsigned char* c = content_ + i;
  if (lead >= 0xC0 && lead <= 0xDF && i + 1 < end_) {
    next_ = i + 2;
    return ((lead & 0x1F) << 6) | (c[1] & 0x3F);
  }
  if (lead >= 0xE0 && lead <= 0xEF && i + 2 < end_) {
    next_ = i + 3;
    return scalar_or_replacement(((lead & 0x0F) << 12) | ((c[1] & 0x3F) << 6) | (c[2] & 0x3F));
  }
  if (lead >= 0xF0 && i + 3 < end_) {
    next_ = i + 4;
    return scalar_or_replacement(((lead & 0x07) << 18) | ((c[1] & 0x3F) << 12) |
                                 ((c[2] & 0x3F) << 6) | (c[3] & 0x3F));
  }
  next_ = i + 1;
  return lead;
}

uint32_t name_value_chars::next() {
  if (tag_ == asn1_TAG_BMPSTRING) return next_bmp();
  if (tag_ == asn1_TAG_UTF8STRING) return next_utf8();
  const int i = next_;
  if (tag_ == asn1_TAG_UNIVERSALSTRING) {
    next_ = i + 4;
    return scalar_or_replacement((static_cast<uint32_t>(content_[i]) << 24) |
                                 (content_[i + 1] << 16) | (content_[i + 2] << 8) |
                                 content_[i + 3]);
  }
  next_ = i + 1;
  return content_[i];
}

int x500name_text(const unsigned char* name, int length, text_cursor* out) {
  Vrisk_asn1elem_t slots[1] = {};
  const int scanned = Vrisk_asn1_scan("30[0]", const_cast<unsigned char*>(name), length, slots);
  if (scanned < 0) return scanned;
  const Vrisk_item_t rdns{slots[0].value, slots[0].len};

  int count = 0;
  for (Vrisk_item_t rest = rdns, rdn; rest.len > 0; ++count) {
    const int result = next_rdn(&rest, &rdn);
    if (result < 0) return result;
  }
  // Last first, a batch of RDN positions at a time, so no memory is needed
  // beyond a small array whatever the number of RDNs.
  for (int high = count; high > 0; high -= kRdnBatch) {
    const int low = high > kRdnBatch ? high - kRdnBatch : 0;
    Vrisk_item_t batch[kRdnBatch];
    Vrisk_item_t rest = rdns;
    for (int index = 0; index < high; ++index) {
      Vrisk_item_t rdn;
      next_rdn(&rest, &rdn);
      if (index >= low) batch[index - low] = rdn;
    }
    for (int index = high - 1; index >= low; --index) {
      if (index != count - 1) append_byte(out, ',');
      const int result = append_rdn(out, batch[index - low].data, batch[index - low].len);
      if (result < 0) return result;
    }
  }
  return 0;
}

int Vrisk_x500name_utf8(const unsigned char* name, char* buffer, int capacity) {
  const bool can_store = buffer != nullptr && capacity > 0;
  if (can_store) buffer[0] = '\0';
  if (name == nullptr) return 0;
  const int length = asn1_elementSize(name, -1);
  if (length < 0) return length;
  text_cursor out{buffer, 0, can_store ? capacity : 0};
  const int result = x500name_text(name, length, &out);
  if (result < 0) {
    if (can_store) buffer[0] = '\0';
    return result;
  }
  return append_nul(&out);
}
