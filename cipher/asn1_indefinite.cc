// Conversion between indefinite and definite lengths.
#include <cstring>

#include "cipher/asn1_internal.h"

namespace {

// Appends tag and a minimal definite length at out + *size.
void put_header(unsigned char* out, int* size, int tag, int length) {
  unsigned char* p = out + *size;
  *p++ = static_cast<unsigned char>(tag);
  const int octets = lenbytes(length);
  if (octets == 1) {
    *p = static_cast<unsigned char>(length);
  } else {
    *p++ = static_cast<unsigned char>(0x80 + octets - 1);
    for (int shift = 8 * (octets - 2); shift >= 0; shift -= 8)
      *p++ = static_cast<unsigned char>(length >> shift);
  }
  *size += 1 + octets;
}

// Adds n to *size unless the sum leaves the int range.
bool grow(int* size, long long n) {
  const long long total = static_cast<long long>(*size) + n;
  if (total > 0x7FFFFFFF) return false;
  *size = static_cast<int>(total);
  return true;
}

// Copies a primitive element with a minimal header.
bool copy_primitive(const asn1_header& header, const unsigned char* content, unsigned char* out,
                    int* size) {
  if (out == nullptr) return grow(size, 1LL + lenbytes(header.length) + header.length);
  put_header(out, size, header.tag, header.length);
  std::memcpy(out + *size, content, static_cast<size_t>(header.length));
  *size += header.length;
  return true;
}

// Walks the elements of [source, source + length): primitive elements are
// copied with a minimal header, each constructed one is handed to
// convert(header, content, content_length, indefinite), which returns the
// source bytes of its content that it consumed. inside: the walk is within an
// indefinite content, which a pair of zero bytes ends. Returns the source
// bytes consumed (that pair included) or an error code.
template <typename Convert>
int walk_elements(const unsigned char* source, int length, int inside, int depth,
                  unsigned char* out, int* outSize, Convert convert) {
  if ((source == nullptr && length != 0) || length < 0 || outSize == nullptr)
    return Vrisk_ERR_BAD_ARGUMENT;
  if (depth > asn1_MAX_DEPTH) return Vrisk_ERR_TEMPLATE_MISMATCH;
  const unsigned char* p = source;
  const unsigned char* const end = source + length;
  for (;;) {
    if (p == end) return inside ? Vrisk_ERR_TEMPLATE_MISMATCH : static_cast<int>(p - source);
    if (end - p >= 2 && p[0] == 0 && p[1] == 0) {
      if (!inside) return Vrisk_ERR_TEMPLATE_MISMATCH;
      return static_cast<int>(p + 2 - source);
    }
    asn1_header header;
    if (asn1_readHeader(p, end, 0, &header) != 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
    // Tag 0 is kept for the end-of-contents octets; any other element with it
    // would turn into one once its length is written minimally.
    if (header.tag == 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
    const unsigned char* content = p + header.headerLength;
    const bool indefinite = header.length == asn1_INDEFINITE;
    if ((header.tag & 0x20) == 0) {
      if (indefinite) return Vrisk_ERR_TEMPLATE_MISMATCH;
      if (!copy_primitive(header, content, out, outSize)) return Vrisk_ERR_BAD_LENGTH;
      p = content + header.length;
      continue;
    }
    const int content_length = indefinite ? static_cast<int>(end - content) : header.length;
    const int used = convert(header, content, content_length, indefinite);
    if (used < 0) return used;
    p = content + used;
  }
}

}  // namespace

int ndef2def(const unsigned char* source, int length, unsigned char* out, int* outSize, int inside,
             int* indefinites, int depth) {
  return walk_elements(
      source, length, inside, depth, out, outSize,
      [&](const asn1_header& header, const unsigned char* content, int content_length,
          bool indefinite) {
        if (indefinite && indefinites != nullptr) ++*indefinites;
        // The new content size comes first, so that the header can precede it.
        int content_size = 0;
        int used = ndef2def(content, content_length, nullptr, &content_size, indefinite,
                            out == nullptr ? indefinites : nullptr, depth + 1);
        if (used < 0) return used;
        if (out == nullptr) {
          if (!grow(outSize, 1LL + lenbytes(content_size) + content_size))
            return Vrisk_ERR_BAD_LENGTH;
          return used;
        }
        put_header(out, outSize, header.tag, content_size);
        return ndef2def(content, content_length, out, outSize, indefinite, indefinites, depth + 1);
      });
}

int def2ndef(const unsigned char* source, int length, unsigned char* out, int* outSize, int inside,
             int depth) {
  return walk_elements(source, length, inside, depth, out, outSize,
                       [&](const asn1_header& header, const unsigned char* content,
                           int content_length, bool indefinite) {
                         if (out != nullptr) {
                           out[*outSize] = static_cast<unsigned char>(header.tag);
                           out[*outSize + 1] = 0x80;
                         }
                         if (!grow(outSize, 2)) return Vrisk_ERR_BAD_LENGTH;
                         const int used =
                             def2ndef(content, content_length, out, outSize, indefinite, depth + 1);
                         if (used < 0) return used;
                         if (out != nullptr) {
                           out[*outSize] = 0;
                           out[*outSize + 1] = 0;
                         }
                         if (!grow(outSize, 2)) return Vrisk_ERR_BAD_LENGTH;
                         return used;
                       });
}

int Vrisk_expandIndefinite(const unsigned char* encoding, int length, unsigned char* output) {
  int size = 0;
  int indefinites = 0;
  const int used = ndef2def(encoding, length, output, &size, 0, &indefinites);
  return used < 0 ? used : size;
}

int Vrisk_definiteSize(const unsigned char* encoding, int length) {
  return Vrisk_expandIndefinite(encoding, length, nullptr);
}

int Vrisk_isIndefiniteEnc(const unsigned char* encoding, int length) {
  int size = 0;
  int indefinites = 0;
  const int used = ndef2def(encoding, length, nullptr, &size, 0, &indefinites);
  if (used < 0) return used;
  return indefinites != 0 ? 1 : 0;
}
