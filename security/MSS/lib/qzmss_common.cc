// Key schedules, key-type lists and key checks of the module, and the
// secret blocks its routines work in.
#include <cstdlib>
#include <cstring>

#include "cipher/vrisk.h"
#include "security/MSS/lib/qzmss_internal.h"

extern "C" {

// mss__get_key_types hands this array out byte for byte, so its order is what callers see. A type
// added here must also go into one of the two lists below: mss__key_valid and mss__key_valid2
// treat a listed type that is not in the symmetric list as RSA.
const qz_uint32_t mss__key_types[MSS_KEY_TYPE_COUNT] = {
    SEC_KEY_TYPE_DES,     SEC_KEY_TYPE_DES_2,    SEC_KEY_TYPE_3DES,   SEC_KEY_TYPE_AES_256,
    SEC_KEY_TYPE_RSA_512, SEC_KEY_TYPE_RSA_1024, SEC_KEY_TYPE_AES_128};
const qz_uint32_t mss__sym_key_types[MSS_SYM_KEY_TYPE_COUNT] = {
    SEC_KEY_TYPE_DES, SEC_KEY_TYPE_DES_2, SEC_KEY_TYPE_3DES, SEC_KEY_TYPE_AES_128,
    SEC_KEY_TYPE_AES_256};
const qz_uint32_t mss__asym_key_types[MSS_ASYM_KEY_TYPE_COUNT] = {SEC_KEY_TYPE_RSA_512,
                                                                  SEC_KEY_TYPE_RSA_1024};

}  // extern "C"

namespace qzmss {
namespace {

bool listed(const qz_uint32_t* list, int count, qz_uint32_t type) {
  for (int i = 0; i < count; ++i)
    if (list[i] == type) return true;
  return false;
}

// Blob lengths of the RSA types: public, private.
struct RsaBlobLengths {
  int public_blob;
  int private_blob;
};
RsaBlobLengths rsaBlobLengths(qz_uint32_t type) {
  if (type == SEC_KEY_TYPE_RSA_512) return {69, 131};
  if (type == SEC_KEY_TYPE_RSA_1024) return {133, 259};
  // No length can match -1 in isRsaBlobOfType, which turns away lengths of zero and below first.
  return {-1, -1};
}

// The material code of DER key bytes, or a negative result.
int materialCode(const unsigned char* value, int length) {
  // The decoded items are dropped on return because only the code matters here; mss__rsa_key_type
  // makes its own call since it needs the first item.
  Vrisk_item_t items[9] = {};
  return Vrisk_key_decodeMaterial(value, length, items);
}

// Makes a symmetric key object in key->schedule with make(context, &object).
template <typename Make>
qz_int32_t computeSchedule(sec_key_t key, const char* function, const char* routine, Make make) {
  // Only presence is checked here; whether the length suits the cipher is left to the make call,
  // whose negative result becomes code 29.
  if (!key || !key->value || key->length <= 0) return badParameter(function, 1, key);
  void* context = nullptr;
  int rc = Vrisk_getUnseededSwContext(&context);
  if (rc < 0) return MSS_CIPHER_FAILED("Vrisk_getUnseededSwContext", rc);
  void* object = nullptr;
  rc = make(context, &object);
  // The context serves only this one call and goes before rc is tested, so success and failure
  // both release it.
  Vrisk_dispose(&context);
  if (rc < 0) return MSS_CIPHER_FAILED(routine, rc);
  // Written only after success, so a failed call leaves key->schedule as it was.
  key->schedule = object;
  return 0;
}

}  // namespace

void wipe(void* bytes, size_t length) {
  if (bytes && length) explicit_bzero(bytes, length);
}

// malloc(0) may return null, which ok() would take for a failure, so an empty block still gets one
// byte. size_ is computed from data_ and therefore relies on data_ being declared first in the
// class.
SecretBlock::SecretBlock(size_t size)
    : data_(static_cast<unsigned char*>(std::malloc(size ? size : 1))), size_(data_ ? size : 0) {}

// Wiping has to come before the free, while the bytes still belong to the block. Clearing both
// fields makes a second reset, or the destructor after one, do nothing.
void SecretBlock::reset() {
  wipe(data_, size_);
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

// Forgetting the pointer is what keeps the destructor from wiping and freeing bytes that the
// caller now owns.
unsigned char* SecretBlock::release() {
  unsigned char* data = data_;
  data_ = nullptr;
  size_ = 0;
  return data;
}

// Shrinking 64 bytes to 20 copies the first 20 into a new block, wipes and frees all 64 old ones,
// and then takes over the new block. A size equal to or above the present one changes nothing.
void SecretBlock::shrink(size_t size) {
  if (size >= size_) return;
  SecretBlock smaller(size);
  if (!smaller.ok()) {
    // size_ keeps the old value here, so after a failed allocation size() still reports the full
    // block and reset still wipes all of it.
    wipe(data_ + size, size_ - size);
    return;
  }
  if (size) std::memcpy(smaller.data(), data_, size);
  reset();
  // Without release, the destructor of smaller would free the block that this object has just
  // taken over.
  data_ = smaller.release();
  size_ = size;
}

KeyFamily keyFamily(qz_uint32_t type) {
  switch (type) {
    case SEC_KEY_TYPE_DES:
    case SEC_KEY_TYPE_DES_2:
    case SEC_KEY_TYPE_3DES:
      return KeyFamily::kDes;
    case SEC_KEY_TYPE_AES_256:
    case SEC_KEY_TYPE_AES_128:
      return KeyFamily::kAes;
    case SEC_KEY_TYPE_RSA_512:
    case SEC_KEY_TYPE_RSA_1024:
      return KeyFamily::kRsa;
    default:
      return KeyFamily::kNone;
  }
}

int symmetricKeyLength(qz_uint32_t type) {
  switch (type) {
    case SEC_KEY_TYPE_DES:
    // DES_2 takes the same 8 bytes as DES, so a 16-byte value under this type fails
    // mss__key_valid.
    case SEC_KEY_TYPE_DES_2:
      return 8;
    case SEC_KEY_TYPE_3DES:
      return 24;
    case SEC_KEY_TYPE_AES_256:
      return 32;
    case SEC_KEY_TYPE_AES_128:
      return 16;
    default:
      return 0;
  }
}

int rsaBlockSize(qz_uint32_t type) {
  if (type == SEC_KEY_TYPE_RSA_512) return 64;
  if (type == SEC_KEY_TYPE_RSA_1024) return 128;
  return 0;
}

bool isRsaBlobOfType(qz_uint32_t type, const unsigned char* value, int length) {
  if (!value || length <= 0) return false;
  const RsaBlobLengths lengths = rsaBlobLengths(type);
  // The first byte decides which length counts: a private-kind byte with 69 bytes is refused for
  // RSA_512, although 69 is right for its public blob.
  return (value[0] == SEC_RSA_BLOB_PUBLIC && length == lengths.public_blob) ||
         (value[0] == SEC_RSA_BLOB_PRIVATE && length == lengths.private_blob);
}

}  // namespace qzmss

extern "C" {

qz_int32_t mss__compute_des_schedule(sec_key_t key) {
  return qzmss::computeSchedule(
      key, "mss__compute_des_schedule", "Vrisk_desKey", [key](void* context, void** object) {
        return Vrisk_desKey(object, context, 0, static_cast<const unsigned char*>(key->value),
                            key->length);
      });
}

qz_int32_t mss__compute_aes_schedule(sec_key_t key) {
  return qzmss::computeSchedule(
      key, "mss__compute_aes_schedule", "Vrisk_aesKey", [key](void* context, void** object) {
        return Vrisk_aesKey(object, context, 0, static_cast<const unsigned char*>(key->value),
                            key->length, 16);
      });
}

// The outputs are written only once the copy exists, so a failure leaves all of them untouched.
// *keys points into the block that key_buffer owns: it must not be freed separately and is dead
// once the buffer is released.
qz_int32_t mss__get_key_types(sec_buffer_t key_buffer, qz_int32_t* count, qz_uint32_t** keys) {
  if (!key_buffer) return qzmss::badParameter("mss__get_key_types", 1, key_buffer);
  if (!count) return qzmss::badParameter("mss__get_key_types", 2, count);
  if (!keys) return qzmss::badParameter("mss__get_key_types", 3, keys);
  void* copy = std::malloc(sizeof mss__key_types);
  if (!copy) return qzmss::noMemory("mss__get_key_types", sizeof mss__key_types);
  std::memcpy(copy, mss__key_types, sizeof mss__key_types);
  key_buffer->length = sizeof mss__key_types;
  key_buffer->value = copy;
  *count = MSS_KEY_TYPE_COUNT;
  *keys = static_cast<qz_uint32_t*>(copy);
  return 0;
}

sec_boolean_t mss__key_type_valid(qz_uint32_t type) {
  return qzmss::listed(mss__key_types, MSS_KEY_TYPE_COUNT, type);
}

sec_boolean_t mss__sym_key_type_valid(qz_uint32_t type) {
  return qzmss::listed(mss__sym_key_types, MSS_SYM_KEY_TYPE_COUNT, type);
}

sec_boolean_t mss__asym_key_type_valid(qz_uint32_t type) {
  return qzmss::listed(mss__asym_key_types, MSS_ASYM_KEY_TYPE_COUNT, type);
}

sec_boolean_t mss__key_valid(sec_key_t key) {
  if (!key || !mss__key_type_valid(key->type) || !key->value || key->length <= 0) return 0;
  if (mss__sym_key_type_valid(key->type))
    return key->length == qzmss::symmetricKeyLength(key->type);
  const unsigned char* value = static_cast<const unsigned char*>(key->value);
  // The blob test comes first because it needs only the kind byte and the length; the decoder runs
  // just for values that are no blob of this type.
  if (qzmss::isRsaBlobOfType(key->type, value, key->length)) return 1;
  const int code = qzmss::materialCode(value, key->length);
  return code == Vrisk_KEY_RSA_PRIVATE || code == Vrisk_KEY_RSA_PUBLIC;
}

// key->value is never looked at, so a null value with the right length passes, and DER material
// passes only if its length happens to equal a blob length.
sec_boolean_t mss__key_valid2(sec_key_t key) {
  if (!key || !mss__key_type_valid(key->type)) return 0;
  if (mss__sym_key_type_valid(key->type))
    return key->length == qzmss::symmetricKeyLength(key->type);
  const qzmss::RsaBlobLengths lengths = qzmss::rsaBlobLengths(key->type);
  return key->length == lengths.public_blob || key->length == lengths.private_blob;
}

qz_int32_t mss__rsa_key_type(sec_buffer_t keybuf, qz_uint32_t* keytype) {
  if (!keytype) return qzmss::badParameter("mss__rsa_key_type", 2, keytype);
  // The decoder takes an int length, so anything above INT32_MAX is refused before the cast below
  // could change it.
  if (!keybuf || !keybuf->value || keybuf->length == 0 || keybuf->length > INT32_MAX)
    return MSS_KEY_UNDECODED();
  const unsigned char* value = static_cast<const unsigned char*>(keybuf->value);
  const int length = static_cast<int>(keybuf->length);
  int size = 0;
  if ((value[0] == SEC_RSA_BLOB_PRIVATE || value[0] == SEC_RSA_BLOB_PUBLIC) && length >= 3) {
    // Bytes 1 and 2 of a blob hold the modulus size in bits, big-endian: 0x02 0x00 is 512, and
    // (512 + 7) / 8 gives 64 bytes. Adding 7 rounds a partial byte up.
    size = ((value[1] << 8 | value[2]) + 7) / 8;
  } else {
    Vrisk_item_t items[9] = {};
    const int code = Vrisk_key_decodeMaterial(value, length, items);
    if (code != Vrisk_KEY_RSA_PRIVATE && code != Vrisk_KEY_RSA_PUBLIC) return MSS_KEY_UNDECODED();
    size = items[0].len;
    // A DER integer is signed, so a modulus with its top bit set carries a leading zero byte: 65
    // bytes stand for a 64-byte modulus. The size test keeps an empty item from being read.
    if (size > 0 && items[0].data[0] == 0) --size;
  }
  if (size == 64) {
    *keytype = SEC_KEY_TYPE_RSA_512;
  } else if (size == 128) {
    *keytype = SEC_KEY_TYPE_RSA_1024;
  } else {
    // No key type was found that the message could name, so both of its numbers are -1; *keytype
    // stays unwritten.
    return MSS_BAD_KEY_VALUE(static_cast<qz_uint32_t>(-1), -1);
  }
  return 0;
}

qz_int32_t mss__check_args(const char* routine, sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  // The number is the argument's position in the public routines, key 1, in 2 and out 3, and the
  // first one that fails is reported.
  if (!key) return qzmss::badParameter(routine, 1, nullptr);
  if (!in || in->length == 0 || !in->value) return qzmss::badParameter(routine, 2, in);
  if (!out) return qzmss::badParameter(routine, 3, nullptr);
  // A length the module's signed counts cannot hold is no buffer it reads.
  if (in->length > INT32_MAX) return qzmss::badParameter(routine, 2, in);
  // A listed type with an unfit value gets the same message as an unknown type. The checks above
  // must come first, as key is dereferenced here.
  if (!mss__key_type_valid(key->type) || !mss__key_valid(key))
    return qzmss::badKeyType(MSS_E_ARGUMENT, key->type);
  return 0;
}

}  // extern "C"
