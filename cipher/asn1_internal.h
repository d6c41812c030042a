// Internal routines of the ASN.1 codec, shared by the library's DER readers
// and writers (keys, certificates, containers, names).
//
// Bounds: every reader here takes the end of the data it may read (or a
// length); the forms without one trust the element's own header and exist
// only for the public entries that are given no length. Lengths are read with
// at most four significant bytes and compared unsigned against what remains;
// 0xFFFFFFFF is never taken as indefinite. Nesting is limited to
// asn1_MAX_DEPTH levels, so no input can exhaust the stack.
#ifndef KELMO_CIPHER_ASN1_INTERNAL_H
#define KELMO_CIPHER_ASN1_INTERNAL_H

#include <cstdint>

#include "cipher/vrisk.h"

// Deepest nesting of constructed elements or template groups accepted.
inline constexpr int asn1_MAX_DEPTH = 64;

// Length of an indefinite-length header as asn1_rdLen reports it.
inline constexpr int asn1_INDEFINITE = -1;

// Diagnostic texts, indexed by -d - 1 for diagnostic number d (-1..-10).
namespace vrisk {
extern const char errors[10][33];
}

// Result code of a scan diagnostic: Vrisk_ERR_BAD_TEMPLATE for the template
// faults (-1, -3, -4, -5, -8), Vrisk_ERR_TEMPLATE_MISMATCH for the data ones.
int asn1_diagnosticCode(int diagnostic);

// Template characters: blanks between elements, and hex tag digits (-1 for
// any other character).
inline bool asn1_isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline int asn1_hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Largest slot index a template may name; keeps the index arithmetic small.
inline constexpr long asn1_MAX_SLOT_INDEX = 0xFFFF;

// True for a value that is an error code rather than a formatter position.
inline bool asn1_isErrorCode(int position) {
  return position <= Vrisk_error(0x1e);
}

// --- Lengths and headers -------------------------------------------------

// A decoded element header.
struct asn1_header {
  int tag;           // the tag byte
  int headerLength;  // tag and length octets
  int length;        // content length, or asn1_INDEFINITE
};

// Flags of asn1_readHeader.
inline constexpr int asn1_HEADER_MINIMAL = 1;       // require the shortest length form (DER)
inline constexpr int asn1_HEADER_ANY_TAG_BYTE = 2;  // take a high-tag-number byte as the tag

// Reads the header of the element at p. end (may be null: unbounded) limits
// the header, and a definite content must end by it too. Returns 0; -6 for a
// header cut by end, a high tag number (unless allowed), a reserved or
// overlong (over four significant bytes) length, or a non-minimal one when
// the shortest form is required; -10 for a content that runs past end.
int asn1_readHeader(const unsigned char* p, const unsigned char* end, int flags,
                    asn1_header* header);

// Reads the header of the element at *cursor (tag byte, then length) and
// moves *cursor to the content. end (may be null: unbounded) limits the
// header, and the content of a definite length must end by it as well.
// flags as for asn1_readHeader. Returns the content
// length, asn1_INDEFINITE for the 0x80 form, Vrisk_ERR_TEMPLATE_MISMATCH for
// a header cut by end, a high tag number, more than four significant length
// bytes, a non-minimal form when one is required or a content past end.
int asn1_rdLen(const unsigned char** cursor, const unsigned char* end, int flags = 0);

// Total size of the element at p that must lie within length bytes (length
// negative: trust the header). Vrisk_ERR_INDEFINITE_LENGTH for an indefinite
// length, Vrisk_ERR_TEMPLATE_MISMATCH for a malformed or overlong element.
int asn1_elementSize(const unsigned char* element, int length);

// Number of length octets for a content length: 1 below 128, else 1 plus
// the bytes of the length.
int lenbytes(int length);

// Writes a definite length and the tag below pos; an error-code position is
// passed through. Returns the new position.
int asn1_prependTag(unsigned char* buffer, int pos, int contentLength, int tag);

// Stores one byte at pos when the buffer exists and pos is not below 0.
inline void asn1_put(unsigned char* buffer, int pos, unsigned char byte) {
  if (buffer != nullptr && pos >= 0) buffer[pos] = byte;
}

// Content region of the first element of a buffer: fewer than two bytes give
// Vrisk_ERR_TEMPLATE_MISMATCH; an indefinite element's content is everything
// after its two header bytes. Returns the content length, *content its start.
int tagRegion(const unsigned char* p, int length, unsigned char** content);

// Number of elements in [p, end); -1 when one is malformed.
int asn1_cntElements(const unsigned char* p, const unsigned char* end);

// Length up to and including the first pair of zero bytes within length;
// Vrisk_ERR_BAD_ARGUMENT for a null pointer or when there is none.
int ndefFieldLen(const unsigned char* p, int length);

// --- Scanner and formatter -------------------------------------------------

// Scans one template level. terminator is the character that ends this level
// (NUL at the top, ")" in a group); *format and *data are cursors moved past
// what was matched; end is the end of this level's data. Returns the bytes
// consumed, or a diagnostic number -1..-10 recorded in slot 0.
int asn1_scan(char terminator, const char** format, unsigned char** data, const unsigned char* end,
              Vrisk_asn1elem_t* slots, int depth = 0);

// Walks the content of an indefinite-length element from content up to and
// including its end-of-contents octets; *after receives the position behind
// them. With gather non-null the value bytes of every definite element inside
// (entering nested indefinite ones) are moved together starting at *gather,
// which is advanced. Returns 0 or a diagnostic number.
int asn1_scanIndefinite(unsigned char* content, const unsigned char* end, unsigned char** gather,
                        unsigned char** after, int depth = 0);

// Formats the template text format[0..last] from right to left, writing
// below pos. Returns the new position (see Vrisk_asn1_format).
int asn1_format0(const char* format, int last, unsigned char* buffer, int pos,
                 Vrisk_asn1elem_t* slots, int depth = 0);

// --- Integers --------------------------------------------------------------

// Strips leading zero bytes from an unsigned big-endian item (updating it);
// returns the 32-bit digits the value needs, 0 for zero.
int asn1_ckInt(Vrisk_item_t* item);

// Value of an INTEGER element of one to four content bytes, sign-extended;
// length (negative: trust the header) bounds the element. A malformed or
// larger element gives Vrisk_ERR_TEMPLATE_MISMATCH; use asn1_rdIntChecked
// where that code could also be a value.
int asn1_rdInt(const unsigned char* element, int length = -1);
// The same with the value in *value and 0 or the error code as result.
int asn1_rdIntChecked(const unsigned char* element, int length, int* value);

// Formatter callbacks for INTEGER content: of the big number whose digit
// vector is the slot's value (len digits), and of len unsigned big-endian
// bytes at value. Nothing is written when the content does not fit.
int asn1_encodeInt(unsigned char* buffer, int pos, Vrisk_asn1elem_t* slot);
int asn1_encodeIntFromBytes(unsigned char* buffer, int pos, Vrisk_asn1elem_t* slot);

// --- OIDs ----------------------------------------------------------------

// The library's 32-bit OID key over the content bytes: h = b + 61 h + (h >> 16).
uint32_t asn1_oidcrc(const unsigned char* content, int length);

// 1 when the content bytes are exactly those of the expected OID content. The
// hash, when given (non-zero), is only a quick pre-check.
int asn1_oidEquals(const unsigned char* content, int length, const unsigned char* expected,
                   int expectedLength, uint32_t expectedHash = 0);

// Compares a slot with a short-form element: 1 when tag, length and content
// match, 0 when the tag differs, -1 otherwise.
int asn1_cmp(const Vrisk_asn1elem_t* slot, const unsigned char* element);

// --- Attributes --------------------------------------------------------------

// Vrisk_asn1_findAttribute over a list element within length bytes and a
// type element of typeLength bytes.
int asn1_findAttributeIn(const unsigned char* attributes, int length, const unsigned char* type,
                         int typeLength, int index, unsigned char** found);

// --- Indefinite and definite lengths ---------------------------------------

// Converts length bytes of BER at source to definite lengths: out (may be
// null) receives the encoding, *outSize accumulates its size, *indefinites
// counts the indefinite lengths met. inside != 0 means the walk is within an
// indefinite content, which a pair of zero bytes ends. Returns the source
// bytes consumed or Vrisk_ERR_TEMPLATE_MISMATCH.
int ndef2def(const unsigned char* source, int length, unsigned char* out, int* outSize, int inside,
             int* indefinites, int depth = 0);
// The reverse: every constructed element becomes tag, 0x80, its converted
// content and two zero bytes. Same results as ndef2def.
int def2ndef(const unsigned char* source, int length, unsigned char* out, int* outSize,
             int inside = 0, int depth = 0);

// --- Structure picture -----------------------------------------------------

// Appends the decimal text of value at text (null: counts only); returns the
// characters.
int fmtInt(char* text, int value);

#endif
