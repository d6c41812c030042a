// The algorithm identifiers the PKCS#7 writer uses, and the digests of a
// message's content.
#include "cipher/pkcs7_internal.h"

namespace vrisk {

namespace {

// AlgorithmIdentifier contents: OID, then NULL parameters (DSA: none).
const unsigned char kSha1Identifier[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
const unsigned char kMd5Identifier[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86,
                                        0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00};
const unsigned char kRsaIdentifier[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                        0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
const unsigned char kDsaIdentifier[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};

// A digestLength of 0 marks a signature algorithm; formatSingleSigner relies on it to refuse such
// a code as a digest.
const P7Algorithm kTable[] = {
    {Vrisk_HASH_SHA1, 20, kSha1Identifier, sizeof(kSha1Identifier)},
    {Vrisk_HASH_MD5, 16, kMd5Identifier, sizeof(kMd5Identifier)},
    {kP7Rsa, 0, kRsaIdentifier, sizeof(kRsaIdentifier)},
    {kP7DsaCode, 0, kDsaIdentifier, sizeof(kDsaIdentifier)},
};

}  // namespace

// Linear search by code. The result points into the static table, so callers must not free it, and
// an unknown code gives null.
const P7Algorithm* format2oid(int code) {
  for (const P7Algorithm& entry : kTable) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// Hashes on the first request for an id and serves later ones from digests_. The returned pointer
// is into this object and dies with it.
int ContentDigests::get(int hashId, const unsigned char** digest) {
  // This check must come first, because hashId indexes HASH_ALGS below.
  if (hashId != Vrisk_HASH_MD5 && hashId != Vrisk_HASH_SHA1) return Vrisk_ERR_HASH_ID;
  const int slot = hashId == Vrisk_HASH_SHA1 ? 1 : 0;
  if (!done_[slot]) {
    HASH_ALGS[hashId](nullptr, content_.data, content_.len, digests_[slot]);
    done_[slot] = true;
  }
  *digest = digests_[slot];
  // Slots hold 20 bytes, so callers need this length to use just 16 for MD5.
  return hashId == Vrisk_HASH_SHA1 ? 20 : 16;
}

}  // namespace vrisk
