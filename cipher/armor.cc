// ASCII armour: base64 between "-----BEGIN label-----" and
// "-----END label-----" lines, body lines of 72 characters ending in CR LF.
#include <cstring>

#include "cipher/text_internal.h"

namespace {

constexpr int kLineLength = 72;
// Gives 54, a multiple of 3, so padding can occur only in the last line and the joined lines read
// as one base64 text.
constexpr int kBytesPerLine = kLineLength / 4 * 3;
// The lengths 11, 9 and 5 of these marks are written out as literals below and must change with
// them.
const char kBegin[] = "-----BEGIN ";
const char kEnd[] = "-----END ";
const char kDashes[] = "-----";

// Appends without a NUL or a bounds check; the encoder compares capacity with the full size before
// the first call.
void put(char* buffer, int* at, const char* text, int length) {
  std::memcpy(buffer + *at, text, static_cast<size_t>(length));
  *at += length;
}

// Skips LF or CR LF at *p; false when neither stands there.
bool skip_line_end(const char** p) {
  if (**p == '\n') {
    ++*p;
    return true;
  }
  // The second character is read only after a CR, so the test never passes the terminating NUL.
  if ((*p)[0] == '\r' && (*p)[1] == '\n') {
    *p += 2;
    return true;
  }
  return false;
}

}  // namespace

int Vrisk_encodeASCIIArmor(const unsigned char* bytes, int length, const char* label, char* buffer,
                           int capacity) {
  if (label == nullptr || (bytes == nullptr && length > 0)) return Vrisk_ERR_BAD_ARGUMENT;
  const long long label_length = static_cast<long long>(std::strlen(label));
  // Keeps body within int range, at most 2147483644.
  if (length < 0 || length > (0x7FFFFFFF / 4) * 3) return Vrisk_ERR_BAD_LENGTH;
  const long long body = 4LL * ((length + 2) / 3);
  const long long lines = (body + kLineLength - 1) / kLineLength;
  // 37 is the three marks with their dashes (11 + 5 + 9 + 5), three CR LF pairs and the NUL. For
  // 100 bytes and label "KEY": body 136, two lines, 37 + 6 + 136 + 2 = 181.
  const long long needed = 37 + 2 * label_length + body + 2 * (lines > 1 ? lines - 1 : 0);
  if (needed > 0x7FFFFFFF) return Vrisk_ERR_BAD_LENGTH;
  if (buffer == nullptr || capacity < needed) return static_cast<int>(-needed);

  int at = 0;
  put(buffer, &at, kBegin, 11);
  put(buffer, &at, label, static_cast<int>(label_length));
  put(buffer, &at, kDashes, 5);
  put(buffer, &at, "\r\n", 2);
  for (int offset = 0; offset < length; offset += kBytesPerLine) {
    if (offset > 0) put(buffer, &at, "\r\n", 2);
    const int chunk = length - offset < kBytesPerLine ? length - offset : kBytesPerLine;
    at += Vrisk_encodeBase64(bytes + offset, chunk, buffer + at);
  }
  put(buffer, &at, "\r\n", 2);
  put(buffer, &at, kEnd, 9);
  put(buffer, &at, label, static_cast<int>(label_length));
  put(buffer, &at, kDashes, 5);
  put(buffer, &at, "\r\n", 2);
  // The NUL is counted in the result, which therefore equals needed.
  buffer[at++] = '\0';
  return at;
}

int Vrisk_decodeASCIIArmor(const char* text, const char** label, int* labelLength,
                           const char** after, unsigned char* bytes, int capacity) {
  if (text == nullptr) return Vrisk_ERR_BAD_FORM;
  const char* begin = std::strstr(text, kBegin);
  if (begin == nullptr) return Vrisk_ERR_BAD_FORM;
  const char* name = begin + 11;
  const char* name_end = name;
  // The first '-' ends the label, so a label containing one fails the dashes test below.
  for (; *name_end != '-'; ++name_end) {
    if (static_cast<unsigned char>(*name_end) < 0x20) return Vrisk_ERR_BAD_FORM;  // NUL too
  }
  const int name_length = static_cast<int>(name_end - name);
  const char* p = name_end;
  if (std::strncmp(p, kDashes, 5) != 0) return Vrisk_ERR_BAD_FORM;
  p += 5;
  if (!skip_line_end(&p)) return Vrisk_ERR_BAD_FORM;
  const char* body = p;

  const char* footer = std::strstr(body, kEnd);
  if (footer == nullptr) return Vrisk_ERR_BAD_FORM;
  const char* close = footer + 9;
  // Asking for the label also makes the END label match the BEGIN one; otherwise any text up to
  // the next five dashes passes.
  if (label != nullptr) {
    if (std::strncmp(close, name, static_cast<size_t>(name_length)) != 0) return Vrisk_ERR_BAD_FORM;
    close += name_length;
    if (std::strncmp(close, kDashes, 5) != 0) return Vrisk_ERR_BAD_FORM;
  } else {
    close = std::strstr(close, kDashes);
    if (close == nullptr) return Vrisk_ERR_BAD_FORM;
  }
  const char* behind = close + 5;
  if (*behind != '\0' && !skip_line_end(&behind)) return Vrisk_ERR_BAD_FORM;

  const int body_length = static_cast<int>(footer - body);
  // An upper bound, since body_length counts line ends too: 100 encoded bytes span 140 characters,
  // giving 105.
  const int bound = 3 * ((body_length + 3) / 4);
  // Set before the capacity test, so a call that only asks for the size gets them too. The label
  // points into text and is not NUL-terminated.
  if (label != nullptr) *label = name;
  if (labelLength != nullptr) *labelLength = name_length;
  if (after != nullptr) *after = behind;
  if (capacity < bound) return -bound;
  if (bytes == nullptr) return bound;
  return base64_decode_into(body, body_length, bytes, capacity);
}
