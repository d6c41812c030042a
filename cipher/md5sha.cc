// The 36-byte MD5 and SHA-1 digest over a pair of inner states.
#include "cipher/digest_bodies.h"
#include "cipher/object_block.h"

namespace vrisk {

void md5sha_disposeHook(void* body) {
  Md5ShaBody* pair = static_cast<Md5ShaBody*>(body);
  Vrisk_dispose(&pair->md5);
  Vrisk_dispose(&pair->sha1);
}

}  // namespace vrisk

using vrisk::Md5ShaBody;

int Vrisk_md5sha(void* state, const unsigned char* data, int length, unsigned char* out) {
  void* md5 = nullptr;
  void* sha1 = nullptr;
  if (state != nullptr) {
    auto* pair = vrisk::body_if<Md5ShaBody>(state, Vrisk_T_MD5_SHA1);
    if (pair == nullptr) return Vrisk_ERR_UNSUPPORTED;
    md5 = pair->md5;
    sha1 = pair->sha1;
    // Each function checks its own state; neither may be missing here.
    if (md5 == nullptr || sha1 == nullptr) return Vrisk_ERR_UNSUPPORTED;
  }
  const int first = Vrisk_md5(md5, data, length, out);
  if (first < 0) return first;
  const int second = Vrisk_sha(sha1, data, length, out == nullptr ? nullptr : out + 16);
  if (second < 0) return second;
  return out == nullptr ? 64 : 36;
}

int Vrisk_md5shaInit(void** handle, void* context) {
  if (handle == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  Md5ShaBody* pair = vrisk::body_if<Md5ShaBody>(*handle, Vrisk_T_MD5_SHA1);
  if (pair == nullptr) {
    pair =
        static_cast<Md5ShaBody*>(Vrisk_new(handle, context, Vrisk_T_MD5_SHA1, sizeof(Md5ShaBody)));
    if (pair == nullptr) return Vrisk_ERR_NO_MEMORY;
    pair->md5 = nullptr;
    pair->sha1 = nullptr;
    vrisk::header_of(pair)->hook = vrisk::md5sha_disposeHook;
  }
  void* owner = vrisk::header_of(pair)->context;
  int result = Vrisk_md5Init(&pair->md5, owner);
  if (result >= 0) result = Vrisk_shaInit(&pair->sha1, owner);
  if (result < 0) {
    Vrisk_dispose(handle);
    *handle = nullptr;
    return result;
  }
  return 36;
}
