// Byte and bit sizes of keys, digest states and cipher keys.
#include "cipher/key_bodies.h"
#include "cipher/object_block.h"
#include "cipher/symmetric_bodies.h"
#include "cipher/vrisk.h"

namespace {

// An unsupported type puts the same error code in both fields, so each getter can return its field
// unchanged.
struct Size {
  int bytes;
  int bits;
};

// The sizes of an object, or {Vrisk_ERR_UNSUPPORTED, ...} for a type without.
Size size_of(void* handle) {
  if (handle == nullptr) return {0, 0};
  const int type = Vrisk_getType(handle);
  const int family = vrisk::parent_type(type);
  if (family == Vrisk_T_RSA) {
    // A body too small for the key struct falls through to the switch, which has no case for key
    // types, and so ends as unsupported.
    if (auto* key = vrisk::body_if<vrisk::RsaPublicKeyBody>(handle, type)) {
      return {key->modulusBytes, bn_bitLen(key->n, key->modulusDigits)};
    }
  } else if (family == Vrisk_T_DSA || family == Vrisk_T_DH) {
    if (auto* key = vrisk::body_if<vrisk::DlKeyBody>(handle, type)) {
      return {key->pBytes, bn_bitLen(key->p, key->pDigits)};
    }
  }
  // Digest states report the block they consume, not the digest they produce: SHA-256 gives 64
  // bytes, though its output is 32.
  switch (type) {
    case Vrisk_T_MD5:
    case Vrisk_T_SHA1:
    case Vrisk_T_SHA256:
      return {64, 512};
    case Vrisk_T_SHA384:
    case Vrisk_T_SHA512:
      return {128, 1024};
    case Vrisk_T_DIGEST_16:
      return {16, 128};
    case Vrisk_T_AES_KEY:
      if (auto* key = vrisk::body_if<vrisk::AesKeyBody>(handle, type)) {
        // This is the cipher's block length, not the key length: 16 bytes give 128 bits.
        return {key->blockLength, key->blockLength * 8};
      }
      break;
    default:
      break;
  }
  return {Vrisk_ERR_UNSUPPORTED, Vrisk_ERR_UNSUPPORTED};
}

}  // namespace

int Vrisk_getSize(void* handle) {
  return size_of(handle).bytes;
}

int Vrisk_getBitSize(void* handle) {
  return size_of(handle).bits;
}
