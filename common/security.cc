/*
 * Turns typed elements into one run of bytes, signs or checks that run, and converts security
 * buffers and keys between forms. marshalSD goes over the elements twice through contributionOf,
 * first to size the block and then to fill it. signSD and verifySD both build the run with
 * marshalSD and pass the same flags, so a check needs the elements in the order and with the
 * values used for signing; both free the run before returning. The conversions stand apart and
 * differ in who owns the result.
 */
#include "common/security.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KELMO_COMMON {

namespace {

// The decimal text of an integer element into scratch; its length, or 0
// for a type that is not an integer.
size_t integerText(const qz_sd_element_t& element, char (&scratch)[50]) {
  int written = 0;
  switch (element.data_type) {
    case QZ_INT32:
      written = std::snprintf(scratch, sizeof scratch, "%i", element.value.val_int32);
      break;
    case QZ_UINT32:
      written = std::snprintf(scratch, sizeof scratch, "%u", element.value.val_uint32);
      break;
    case QZ_INT64:
      written = std::snprintf(scratch, sizeof scratch, "%lli",
                              static_cast<long long>(element.value.val_int64));
      break;
    case QZ_UINT64:
      written = std::snprintf(scratch, sizeof scratch, "%llu",
                              static_cast<unsigned long long>(element.value.val_uint64));
      break;
    default:
      return 0;
  }
  return written > 0 ? static_cast<size_t>(written) : 0;
}

// Where an element's contribution lies (scratch for integers) and its length.
struct Contribution {
  const void* bytes = nullptr;
  size_t length = 0;
};

// For integers the result points into scratch, so it holds only until the next call with the same
// scratch; marshalSD copies each piece before asking for the next.
Contribution contributionOf(const qz_sd_element_t& element, char (&scratch)[50]) {
  switch (element.data_type) {
    case QZ_INT32:
    case QZ_UINT32:
    case QZ_INT64:
    case QZ_UINT64:
      return {scratch, integerText(element, scratch)};
    case QZ_CHAR_PTR:
      if (!element.value.ptr_char) return {};
      return {element.value.ptr_char, std::strlen(element.value.ptr_char)};
    case QZ_BINARY_PTR:
      if (!element.value.ptr_binary) return {};
      return {element.value.ptr_binary->data, element.value.ptr_binary->length};
    default:
      return {};
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int marshalSD(const qz_sd_element_t* elements, int32_t count, sec_buffer_s* out) {
  // Cleared ahead of the checks, so a failing call leaves an empty buffer.
  if (out) {
    out->length = 0;
    out->value = nullptr;
  }
  if (!elements || count < 1 || !out) return 1;
  char scratch[50];
  size_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const size_t length = contributionOf(elements[i], scratch).length;
    // total never exceeds the limit, so this subtraction cannot wrap.
    if (length > kMaxMarshalledLength - total) return 4;
    total += length;
  }
  // Reached when nothing contributes, for example when the elements are all null strings.
  if (total < 1) return 3;
  unsigned char* block = static_cast<unsigned char*>(std::calloc(1, total));
  if (!block) return 4;
  size_t position = 0;
  for (int32_t i = 0; i < count; ++i) {
    const Contribution piece = contributionOf(elements[i], scratch);
    if (piece.length > total - position) break;  // never past the block
    // Integers go in as decimal text and strings without their NUL: int32 -5 followed by "ab"
    // gives the four bytes -5ab.
    std::memcpy(block + position, piece.bytes, piece.length);
    position += piece.length;
  }
  out->length = static_cast<uint32_t>(total);
  out->value = block;
  return 0;
}

int signSD(const qz_sd_element_t* elements, int32_t count, sec_buffer_s* key,
           sec_buffer_s* signature) {
  sec_buffer_s marshalled{0, nullptr};
  // Negated, so marshalling failures come back as -1, -3 or -4; otherwise the result of
  // sec_prepare_message is returned unchanged.
  if (int rc = marshalSD(elements, count, &marshalled)) return -rc;
  int rc = sec_prepare_message(key, kSignatureFlags, &marshalled, signature);
  std::free(marshalled.value);
  return rc;
}

int verifySD(const qz_sd_element_t* elements, int32_t count, sec_buffer_s* key,
             sec_buffer_s* signature) {
  sec_buffer_s marshalled{0, nullptr};
  if (int rc = marshalSD(elements, count, &marshalled)) return rc;
  // Starts as failure: a missing or empty signature gives 5 just as a refused one does, and only a
  // 0 from sec_process_message gives 0.
  int rc = 5;
  if (signature && signature->length > 0 && signature->value)
    rc = sec_process_message(key, kSignatureFlags, &marshalled, signature) == 0 ? 0 : 5;
  std::free(marshalled.value);
  return rc;
}

int sec2binary(const sec_buffer_s* source, qz_binary_t*& target) {
  target = nullptr;
  const uint32_t length = source ? source->length : 0;
  // A null or empty source still yields a block, with length 0. The caller owns the copy and
  // releases it with free().
  qz_binary_t* binary =
      static_cast<qz_binary_t*>(std::malloc(offsetof(qz_binary_t, data) + (length ? length : 1)));
  if (!binary) return 1;
  binary->length = length;
  if (length) std::memcpy(binary->data, source->value, length);
  target = binary;
  return 0;
}

void binary2sec(const qz_binary_t* binary, sec_buffer_s* out) {
  if (!out) return;
  out->length = binary ? binary->length : 0;
  // Borrowed, not copied: out points into binary, so it must not be freed and lasts only as long
  // as binary does.
  out->value = binary ? const_cast<unsigned char*>(binary->data) : nullptr;
}

char* SecBufferConvert::convertKeyToASCII(const unsigned char* key, int length) {
  if (length <= 0 || !key) return nullptr;
  static const char kDigits[] = "0123456789abcdef";
  const size_t count = static_cast<size_t>(length);
  // Two digits per byte, high half first, so 0x3f becomes "3f". The caller releases the text with
  // delete[].
  char* text = new char[2 * count + 1];
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[key[i] >> 4];
    text[2 * i + 1] = kDigits[key[i] & 0xf];
  }
  text[2 * count] = '\0';
  return text;
}

unsigned char* SecBufferConvert::convertASCIIToKey(const char* text) {
  if (!text) return nullptr;
  const size_t length = std::strlen(text);
  if (length == 0 || length % 2 != 0) return nullptr;
  for (size_t i = 0; i < length; ++i)
    if (hexDigit(text[i]) < 0) return nullptr;
  // One zeroed byte per digit, of which the key fills the first half: "3f0a" gives 3f 0a 00 00. No
  // length is returned, so the caller takes half the text's length, and releases the array with
  // delete[].
  unsigned char* bytes = new unsigned char[length]();
  for (size_t i = 0; i < length; i += 2)
    bytes[i / 2] = static_cast<unsigned char>(hexDigit(text[i]) << 4 | hexDigit(text[i + 1]));
  return bytes;
}

}  // namespace KELMO_COMMON
