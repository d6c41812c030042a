// HMAC (RFC 2104) over MD5, SHA-1, SHA-256, SHA-384 and SHA-512, on the
// one-shot digest contract.
#include <cstring>

#include "cipher/digest_bodies.h"
#include "cipher/object_block.h"

namespace vrisk {

// Computes a MAC from two hash states kept in one object. Vrisk_hmacInit feeds the key-derived
// pads to the inner and outer states; Vrisk_hmac then feeds data to the inner one and, when output
// is wanted, passes the inner digest through the outer one. The object owns both states, and this
// hook releases them with it.
void hmac_disposeHook(void* body) {
  HmacBody* hmac = static_cast<HmacBody*>(body);
  Vrisk_dispose(&hmac->inner);
  Vrisk_dispose(&hmac->outer);
}

namespace {

struct HmacHash {
  Vrisk_hashInit init;
  Vrisk_hashFunction hash;
  int blockSize;
};

// Hash ids 2 to 6; null init for any other id.
HmacHash hmac_hash(int hashId) {
  switch (hashId) {
    case 2:
      return {Vrisk_md5Init, Vrisk_md5, 64};
    case 3:
      return {Vrisk_shaInit, Vrisk_sha, 64};
    case 4:
      return {Vrisk_sha256Init, Vrisk_sha256, 64};
    case 5:
      return {Vrisk_sha384Init, Vrisk_sha384, 128};
    case 6:
      return {Vrisk_sha512Init, Vrisk_sha512, 128};
    default:
      return {nullptr, nullptr, 0};
  }
}

HmacBody* hmac_of(void* handle) {
  if (handle == nullptr) return nullptr;
  const int type = Vrisk_getType(handle);
  // The bare HMAC type is refused as well: a usable object has its hash id added to the type.
  if (type <= Vrisk_T_HMAC || parent_type(type) != Vrisk_T_HMAC) return nullptr;
  return body_if<HmacBody>(handle, type);
}

}  // namespace
}  // namespace vrisk

using vrisk::HmacBody;

int Vrisk_hmacInit(void** handle, void* context, int hashId, const unsigned char* key,
                   int keyLength) {
  const vrisk::HmacHash chosen = vrisk::hmac_hash(hashId);
  if (chosen.init == nullptr) return Vrisk_ERR_HASH_ID;
  if (handle == nullptr || keyLength < 0 || (keyLength > 0 && key == nullptr)) {
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  HmacBody* hmac = vrisk::hmac_of(*handle);
  if (hmac == nullptr) {
    hmac =
        static_cast<HmacBody*>(Vrisk_new(handle, context, Vrisk_T_HMAC + hashId, sizeof(HmacBody)));
    if (hmac == nullptr) return Vrisk_ERR_NO_MEMORY;
    // Cleared before the hook is installed, so that a disposal after a failed init finds null
    // rather than an indeterminate pointer.
    hmac->inner = nullptr;
    hmac->outer = nullptr;
    vrisk::header_of(hmac)->hook = vrisk::hmac_disposeHook;
  } else {
    // Reused as it is; the type follows the hash it now carries.
    vrisk::header_of(hmac)->type = Vrisk_T_HMAC + hashId;
  }
  hmac->hash = chosen.hash;

  const int inner = chosen.init(&hmac->inner, context);
  const int outer = inner < 0 ? inner : chosen.init(&hmac->outer, context);
  if (outer < 0) {
    // A failure in either init discards the whole object, even one that was being reused, and the
    // caller's handle becomes null.
    Vrisk_dispose(handle);
    *handle = nullptr;
    return outer;
  }

  const int block = chosen.blockSize;
  unsigned char pad[128];
  unsigned char hashedKey[64];
  // With SHA-256 a 65-byte key is replaced by its 32-byte digest, while a 64-byte key is used as
  // it is. Afterwards keyLength never exceeds the block, which keeps the loop below inside pad.
  if (keyLength > block) {
    keyLength = chosen.hash(nullptr, key, keyLength, hashedKey);
    key = hashedKey;
  }
  std::memset(pad, 0x36, static_cast<size_t>(block));
  for (int i = 0; i < keyLength; ++i) pad[i] ^= key[i];
  chosen.hash(hmac->inner, pad, block, nullptr);
  // Switches each byte from key ^ 0x36 to key ^ 0x5c without the key: for 0x0b, 0x3d becomes 0x57.
  for (int i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  chosen.hash(hmac->outer, pad, block, nullptr);
  vrisk::secure_zero(pad, sizeof(pad));
  vrisk::secure_zero(hashedKey, sizeof(hashedKey));
  return outer;
}

int Vrisk_hmac(void* hmacHandle, const unsigned char* data, int length, unsigned char* out) {
  HmacBody* hmac = vrisk::hmac_of(hmacHandle);
  if (hmac == nullptr || hmac->hash == nullptr) return Vrisk_ERR_UNSUPPORTED;
  // Without an output buffer the data only goes into the inner state, so a message can be given in
  // pieces.
  if (out == nullptr) return hmac->hash(hmac->inner, data, length, nullptr);
  unsigned char innerDigest[64];
  const int innerSize = hmac->hash(hmac->inner, data, length, innerDigest);
  if (innerSize < 0) return innerSize;
  const int result = hmac->hash(hmac->outer, innerDigest, innerSize, out);
  vrisk::secure_zero(innerDigest, sizeof(innerDigest));
  return result;
}
