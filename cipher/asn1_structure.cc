// The text picture of an encoding, e.g. "30(02[1])" for 30 03 02 01 05.
#include "cipher/asn1_internal.h"

namespace {

// Where the picture goes: the caller measured first, so a given text holds it.
struct Picture {
  char* text;
  int size;
  void put(char c) {
    if (text != nullptr) text[size] = c;
    ++size;
  }
  void put_hex(int byte) {
    static const char kDigits[] = "0123456789abcdef";
    put(kDigits[(byte >> 4) & 15]);
    put(kDigits[byte & 15]);
  }
};

}  // namespace

int fmtInt(char* text, int value) {
  char digits[12];
  int count = 0;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  const int sign = value < 0 ? 1 : 0;
  if (text != nullptr) {
    if (sign) text[0] = '-';
    for (int i = 0; i < count; ++i) text[sign + i] = digits[count - 1 - i];
  }
  return sign + count;
}

// Pictures the elements of [p, end). inside: the walk is within an
// indefinite content, which an end-of-contents pair closes (*after then
// points behind it). Returns 0 or Vrisk_ERR_TEMPLATE_MISMATCH.
int expandStructure(const unsigned char* p, const unsigned char* end, Picture* picture, int options,
                    int inside, const unsigned char** after, int depth) {
  for (;;) {
    if (p == end && !inside) return 0;
    if (end - p >= 2 && p[0] == 0 && p[1] == 0) {
      if (inside) {
        *after = p + 2;
        return 0;
      }
      picture->put('0');
      picture->put('0');
      picture->put('!');
      return Vrisk_ERR_TEMPLATE_MISMATCH;
    }
    // The picture shows every tag as its single byte, the first byte of the
    // multi-byte tag form included, so it stays a plain view of the bytes.
    asn1_header header;
    const bool readable =
        p < end && asn1_readHeader(p, end, asn1_HEADER_ANY_TAG_BYTE, &header) == 0;
    if (!readable) {
      picture->put('!');
      return Vrisk_ERR_TEMPLATE_MISMATCH;
    }
    const unsigned char* content = p + header.headerLength;
    picture->put_hex(header.tag);
    if (header.length == asn1_INDEFINITE) picture->put('#');
    if ((header.tag & 0x20) != 0) {
      if (depth >= asn1_MAX_DEPTH) {
        picture->put('!');
        return Vrisk_ERR_TEMPLATE_MISMATCH;
      }
      picture->put('(');
      if (header.length == asn1_INDEFINITE) {
        const unsigned char* inner_after = nullptr;
        const int result =
            expandStructure(content, end, picture, options, 1, &inner_after, depth + 1);
        if (result != 0) return result;
        p = inner_after;
      } else {
        const unsigned char* inner_end = content + header.length;
        const int result =
            expandStructure(content, inner_end, picture, options, 0, nullptr, depth + 1);
        if (result != 0) return result;
        p = inner_end;
      }
      picture->put(')');
      continue;
    }
    if (header.length == asn1_INDEFINITE) {
      picture->put('!');
      return Vrisk_ERR_TEMPLATE_MISMATCH;
    }
    picture->put('[');
    if ((options & 1) != 0) {
      const int digits =
          fmtInt(picture->text != nullptr ? picture->text + picture->size : nullptr, header.length);
      picture->size += digits;
    }
    picture->put(']');
    p = content + header.length;
  }
}

int Vrisk_asn1_structure(const unsigned char* encoding, int length, char* text, int* textSize,
                         int options) {
  if (encoding == nullptr || length < 0) return Vrisk_ERR_BAD_ARGUMENT;
  Picture picture{text, 0};
  const int result = expandStructure(encoding, encoding + length, &picture, options, 0, nullptr, 0);
  picture.put('\0');
  if (textSize != nullptr) *textSize = picture.size;
  return result != 0 ? result : picture.size;
}
