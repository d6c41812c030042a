// Internal routines of the text encodings: the bounded text writer, dotted
// OIDs, times, and UTF-8 helpers shared by the certificate and container
// readers.
#ifndef KELMO_CIPHER_TEXT_INTERNAL_H
#define KELMO_CIPHER_TEXT_INTERNAL_H

#include <cstdint>

#include "cipher/vrisk.h"

// Output cursor of the text writers. Every append advances position by the
// full size of what it appends but stores only what fits below capacity, so
// the final position is the size needed whatever the capacity was.
struct text_cursor {
  char* buffer;  // may be null: measure only
  int position;
  int capacity;
};

int append_byte(text_cursor* out, int byte);
// One to three UTF-8 bytes for a code point up to 0xFFFF (larger ones are
// ignored), stored only when the whole sequence fits.
int append_utf8char(text_cursor* out, uint32_t codePoint);
// The same for every code point up to 0x10FFFF (four bytes above 0xFFFF);
// larger ones are ignored.
int append_codepoint(text_cursor* out, uint32_t codePoint);
int append_string(text_cursor* out, const char* text);
// Stores the NUL at the position, or in the last byte when the position is at
// or past the capacity; returns position + 1, the size with the terminator.
int append_nul(text_cursor* out);

// The dotted decimal text of an OID element (within length bytes; negative:
// trust the header), cut and NUL-terminated inside the capacity. Returns the
// full length of the text without its NUL, or Vrisk_ERR_TEMPLATE_MISMATCH
// for a malformed element.
int asn1_oid2str(const unsigned char* element, char* buffer, int capacity, int length = -1);
// The same, appended to a cursor (no NUL).
int asn1_oid2text(const unsigned char* content, int length, text_cursor* out);

// Calendar fields in UTC: year, month, day, hour, minute, second, millisecond.
inline constexpr int asn1_TIME_FIELDS = 7;

// Parses a UTCTime (two-digit year: below 50 is 20YY) or GeneralizedTime
// element (within length bytes; negative: trust the header) into UTC fields.
// Returns 0, Vrisk_ERR_TEMPLATE_MISMATCH for a malformed value or a field out
// of range, Vrisk_ERR_BAD_LENGTH for a month outside 1-12.
int asn1_parseTime(const unsigned char* element, uint16_t fields[asn1_TIME_FIELDS],
                   int length = -1);
// Writes YYYYMMDDHHMMSS and a NUL into a 15-byte buffer.
int asn1_normalizeTime(const unsigned char* element, char buffer[15], int length = -1);

// Newly allocated (malloc) UTF-8 text of big-endian 16-bit units, length in
// bytes (negative: up to a zero unit); null when memory runs out.
char* wc2utf8(const unsigned char* units, int length);
// Newly allocated (malloc) copy; null when memory runs out.
char* utf8dup(const char* text);
// Length in bytes, stepping whole sequences, stopping at the NUL.
int utf8len(const char* text);
// Reverses bytes start..len-1 in place.
void buf_reverse(Vrisk_item_t* item, int start);

// Base64 decoding into at most capacity bytes; returns the bytes the whole
// text decodes to (only those within the capacity are stored).
int base64_decode_into(const char* text, int length, unsigned char* bytes, int capacity);

// Name tables: short names of the attribute types 2.5.4.x.
inline constexpr int X254_MAP_SIZE = 66;
extern const unsigned char X254iMAP[X254_MAP_SIZE];
extern const char ATTR_254_NAMES[];

#endif
