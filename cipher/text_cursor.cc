// The bounded text writer behind every text output of the library.
#include <climits>

#include "cipher/text_internal.h"

namespace {

// Appends characters to a bounded buffer while counting the space the whole text would need. Each
// append writes only what fits but moves the position by the full amount, so a null buffer can
// serve to measure. Once the position passes the capacity, further characters are only counted.
// append_nul comes last, because the other calls do not terminate text that fits.
bool fits(const text_cursor* out, int count) {
  return out->buffer != nullptr && out->position >= 0 &&
         static_cast<long long>(out->position) + count <= out->capacity;
}

void advance(text_cursor* out, int count) {
  // Stops at INT_MAX instead of overflowing, so a huge text cannot wrap the position back into the
  // buffer.
  out->position = out->position > INT_MAX - count ? INT_MAX : out->position + count;
}

}  // namespace

int append_byte(text_cursor* out, int byte) {
  if (fits(out, 1)) out->buffer[out->position] = static_cast<char>(byte);
  advance(out, 1);
  return out->position;
}

int append_codepoint(text_cursor* out, uint32_t codePoint) {
  unsigned char bytes[4];
  int count;
  if (codePoint < 0x80) {
    bytes[0] = static_cast<unsigned char>(codePoint);
    count = 1;
  } else if (codePoint < 0x800) {
    bytes[0] = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
    bytes[1] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    count = 2;
  } else if (codePoint <= 0xFFFF) {
    bytes[0] = static_cast<unsigned char>(0xE0 | (codePoint >> 12));
    bytes[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    count = 3;
  } else if (codePoint <= 0x10FFFF) {
    bytes[0] = static_cast<unsigned char>(0xF0 | (codePoint >> 18));
    bytes[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[3] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    count = 4;
  } else {
    return out->position;
  }
  // A character is written whole or not at all. With capacity 10 and position 8, a three-byte
  // character puts a NUL at 8 and moves the position to 11, so nothing later fits.
  if (fits(out, count)) {
    for (int i = 0; i < count; ++i) out->buffer[out->position + i] = static_cast<char>(bytes[i]);
  } else if (fits(out, 1)) {
    // The text is cut here: terminate it now, so the bytes between this
    // position and the final NUL in the last byte are never part of it.
    out->buffer[out->position] = '\0';
  }
  advance(out, count);
  return out->position;
}

int append_utf8char(text_cursor* out, uint32_t codePoint) {
  // Code points above 0xFFFF are skipped without moving the position.
  return codePoint > 0xFFFF ? out->position : append_codepoint(out, codePoint);
}

int append_string(text_cursor* out, const char* text) {
  for (; *text != '\0'; ++text) append_byte(out, static_cast<unsigned char>(*text));
  return out->position;
}

int append_nul(text_cursor* out) {
  if (out->buffer != nullptr && out->capacity > 0) {
    // A full buffer gives up its last byte: "abcd" in capacity 4 becomes "abc" plus NUL, and the
    // returned 5 is the size needed.
    const int at = out->position < out->capacity ? out->position : out->capacity - 1;
    out->buffer[at] = '\0';
  }
  advance(out, 1);
  return out->position;
}
