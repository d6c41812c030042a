// Small UTF-8 and byte-string helpers.
#include <cstdlib>
#include <cstring>

#include "cipher/text_internal.h"

namespace {

// Must agree with what append_utf8char writes, since wc2utf8 sizes its buffer with it: 0x7F takes
// 1 byte, 0x80 takes 2 and 0x800 takes 3.
int utf8_size(uint32_t unit) {
  return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

}  // namespace

// Null units give an allocated empty string, not null.
char* wc2utf8(const unsigned char* units, int length) {
  int count = 0;  // whole 16-bit units; a trailing odd byte is not read
  if (units != nullptr) {
    if (length < 0) {
      while (units[2 * count] != 0 || units[2 * count + 1] != 0) ++count;
    } else {
      // A length of 5 gives 2 units.
      count = length / 2;
    }
  }
  // The first pass measures, the second writes. Units 0041 00E9 need 1 + 2 bytes, so 4 are
  // allocated with the NUL.
  size_t size = 0;
  for (int i = 0; i < count; ++i)
    size += static_cast<size_t>(utf8_size((units[2 * i] << 8) | units[2 * i + 1]));
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (text == nullptr) return nullptr;
  text_cursor out{text, 0, static_cast<int>(size + 1)};
  // Each unit on its own: surrogate halves are written as they stand.
  for (int i = 0; i < count; ++i) append_utf8char(&out, (units[2 * i] << 8) | units[2 * i + 1]);
  append_nul(&out);
  return text;
}

// Null text also gives null, the same result as running out of memory.
char* utf8dup(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

int utf8len(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  int length = 0;
  while (p[length] != 0) {
    const unsigned lead = p[length];
    const int step = lead < 0x80 || lead >= 0xF0 ? 1 : lead < 0xE0 ? 2 : 3;
    // Stops at a NUL inside a cut sequence: E2 82 00 asks for 3 bytes but takes 2, so the scan
    // never passes the terminator.
    int taken = 1;
    while (taken < step && p[length + taken] != 0) ++taken;
    length += taken;
  }
  return length;
}

// Bytes 1 2 3 4 5 with start 1 become 1 5 4 3 2. A start at or past the last byte changes nothing.
void buf_reverse(Vrisk_item_t* item, int start) {
  if (start < 0) start = 0;
  for (int low = start, high = item->len - 1; low < high; ++low, --high) {
    const unsigned char byte = item->data[low];
    item->data[low] = item->data[high];
    item->data[high] = byte;
  }
}
