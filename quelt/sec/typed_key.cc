// Typed keys in the library's marshalled form: reading one from a buffer,
// writing one to a key file, and releasing one.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quelt/cu/atomic_file.h"
#include "quelt/cu/error.h"
#include "quelt/cu/root.h"
#include "quelt/sec/qzseclib_msg.h"
#include "sec_internal.h"

namespace {

// Converts typed keys between the caller's key structure and a flat form: a header of three
// big-endian words followed by the key bytes. Reading and writing share keyFits, so a form that
// the writer accepts has a type and length that the reader accepts too. Failures set the thread's
// error object and return its code. A 32-byte AES-256 key takes 12 + 32 = 44 bytes.
constexpr size_t kHeaderLength = 12;  // type, version, length: 4 bytes each

uint32_t readBigEndian32(const unsigned char* at) {
  // The bytes are widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Writes at a given offset and does not grow out, which must already have four bytes there. The
// value 16 becomes 00 00 00 10.
void appendBigEndian32(quelt_sec::SecretBytes& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.data()[offset + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// The exact value length of a symmetric key type; 0 for the RSA types, whose
// blobs tell their own length, and -1 for a type the library does not know.
long valueLengthOf(uint32_t type) {
  switch (type) {
    case SEC_KEY_TYPE_DES:
      return 8;
    case SEC_KEY_TYPE_DES_2:
    case SEC_KEY_TYPE_AES_128:
      return 16;
    case SEC_KEY_TYPE_3DES:
      return 24;
    case SEC_KEY_TYPE_AES_256:
      return 32;
    case SEC_KEY_TYPE_RSA_512:
    case SEC_KEY_TYPE_RSA_1024:
      return 0;
    default:
      return -1;
  }
}

int badParameter(const char* routine, int position) {
  cu_set_error_1(SEC_E_ARGUMENT, nullptr, QZSECLIB_CATALOG, QZSECLIB_SET,
                 QZSECLIB_MSG_BAD_PARAMETER, qzseclib_message_text(QZSECLIB_MSG_BAD_PARAMETER),
                 routine, position, 0u);
  return SEC_E_ARGUMENT;
}

// A marshalled form that does not hold one whole key of a known type.
int badForm(uint32_t type) {
  cu_set_error_1(SEC_E_ARGUMENT, nullptr, QZSECLIB_CATALOG, QZSECLIB_SET, QZSECLIB_MSG_BAD_KEY_TYPE,
                 qzseclib_message_text(QZSECLIB_MSG_BAD_KEY_TYPE), type);
  return SEC_E_ARGUMENT;
}

// Symmetric keys must have their exact length. For the RSA types only the general bounds are
// checked here, not whether the value is a well-formed blob.
bool keyFits(uint32_t type, size_t length) {
  const long expected = valueLengthOf(type);
  if (expected < 0 || length == 0 || length > SEC_MAX_KEY_LENGTH) return false;
  return expected == 0 || static_cast<size_t>(expected) == length;
}

}  // namespace

extern "C" int sec_unmarshal_typed_key(sec_buffer_t marshalled, sec_key_t key) {
  if (!key) return badParameter("sec_unmarshal_typed_key", 2);
  // Cleared before the input is examined, so every later failure leaves an empty key. A value the
  // structure already held is not freed.
  key->type = 0;
  key->version = 0;
  key->length = 0;
  key->value = nullptr;
  key->schedule = nullptr;
  if (!quelt_sec::hasBytes(marshalled)) return badParameter("sec_unmarshal_typed_key", 1);
  const auto* bytes = static_cast<const unsigned char*>(marshalled->value);
  // Too short to contain a type, so the error reports type 0. This test also keeps the subtraction
  // below from going under zero.
  if (marshalled->length < kHeaderLength) return badForm(0);
  const uint32_t type = readBigEndian32(bytes);
  const uint32_t length = readBigEndian32(bytes + 8);
  // The announced length must account for all remaining bytes: with a length of 32, a form of 44
  // bytes passes and one of 45 is refused.
  if (marshalled->length - kHeaderLength != length || !keyFits(type, length)) return badForm(type);
  void* value = std::malloc(length);
  if (!value) {
    cu_set_error_1(SEC_E_MEMORY, nullptr, QZSECLIB_CATALOG, QZSECLIB_SET, QZSECLIB_MSG_NO_MEMORY,
                   qzseclib_message_text(QZSECLIB_MSG_NO_MEMORY), "sec_unmarshal_typed_key",
                   static_cast<int>(length));
    return SEC_E_MEMORY;
  }
  // The key gets its own copy, so the marshalled buffer may be released afterwards.
  std::memcpy(value, bytes + kHeaderLength, length);
  key->type = type;
  // The version is passed through without a check.
  key->version = static_cast<int32_t>(readBigEndian32(bytes + 4));
  key->length = static_cast<int32_t>(length);
  key->value = value;
  return SEC_E_OK;
}

extern "C" int sec_write_typed_key(const char* path, sec_key_t key) {
  if (!path || path[0] != '/') return badParameter("sec_write_typed_key", 1);
  // The sign is tested before the cast, which would turn a negative length into a huge one.
  if (!key || !key->value || key->length <= 0 ||
      !keyFits(key->type, static_cast<size_t>(key->length)))
    return badParameter("sec_write_typed_key", 2);
  const size_t length = static_cast<size_t>(key->length);
  // The form contains the key in the clear, so it is built in memory that is wiped on every
  // return.
  quelt_sec::SecretBytes form(kHeaderLength + length);
  appendBigEndian32(form, 0, key->type);
  appendBigEndian32(form, 4, static_cast<uint32_t>(key->version));
  appendBigEndian32(form, 8, static_cast<uint32_t>(length));
  std::memcpy(form.data() + kHeaderLength, key->value, length);
  // An empty string means success; otherwise it holds the reason. Mode 0600 leaves the file to its
  // owner alone.
  const std::string failure = quelt_cu::writeFileAtomically(
      quelt_cu::rootPath(path),
      std::string_view(reinterpret_cast<const char*>(form.data()), form.size()), 0600);
  if (failure.empty()) return SEC_E_OK;
  // The reason names the path and the system's error, never key bytes.
  cu_set_error_1(SEC_E_STORAGE, nullptr, QZSECLIB_CATALOG, QZSECLIB_SET, QZSECLIB_MSG_KEY_FILE,
                 qzseclib_message_text(QZSECLIB_MSG_KEY_FILE), path, failure.c_str());
  return SEC_E_STORAGE;
}

extern "C" void sec_release_typed_key(sec_key_t key) {
  sec_release_key(key);
  // The null test protects only these two fields; the pointer has been handed to sec_release_key
  // before it.
  if (key) {
    key->type = 0;
    key->version = 0;
  }
}
