// Internal routines of the PKCS#7 units: content types, the algorithm
// identifiers they write and the digests of content.
#ifndef KELMO_CIPHER_PKCS7_INTERNAL_H
#define KELMO_CIPHER_PKCS7_INTERNAL_H

#include "cipher/pki_internal.h"

namespace vrisk {

// The content types 1.2.840.113549.1.7.x.
inline constexpr int kP7Data = 1;
inline constexpr int kP7SignedData = 2;
inline constexpr int kP7EnvelopedData = 3;
inline constexpr int kP7SignedAndEnvelopedData = 4;
inline constexpr int kP7DigestedData = 5;
inline constexpr int kP7EncryptedData = 6;

// Mode bits of a signer info: the hash id, 0x20 for rsaEncryption; DSA
// signer infos carry the hash id alone.
inline constexpr int kP7PaddingMask = 0xE0;
inline constexpr int kP7Rsa = 0x20;
// The code under which the DSA signature AlgorithmIdentifier is written.
inline constexpr int kP7DsaCode = 0x100;

// One entry of the table of written algorithm identifiers.
struct P7Algorithm {
  int code;
  int digestLength;
  const unsigned char* content;  // AlgorithmIdentifier content
  int contentLength;
};
// The entry of a code, or null.
const P7Algorithm* format2oid(int code);

// The content bytes of the OIDs a signer info names.
inline constexpr unsigned char kOidSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
inline constexpr unsigned char kOidMd5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
inline constexpr unsigned char kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                      0x0D, 0x01, 0x01, 0x01};
inline constexpr unsigned char kOidDsa[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
inline constexpr unsigned char kOidDsaWithSha1[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
// 1.2.840.113549.1.7 and 1.2.840.113549.1.9, without their last arc.
inline constexpr unsigned char kOidPkcs7Prefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
inline constexpr unsigned char kOidPkcs9Prefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09};

// Digests of one content, each hash id (MD5, SHA-1) computed once.
class ContentDigests {
 public:
  explicit ContentDigests(Vrisk_item_t content) : content_(content) {}
  // The digest of the content for the hash id; its length, or
  // Vrisk_ERR_HASH_ID for another id.
  int get(int hashId, const unsigned char** digest);

 private:
  Vrisk_item_t content_;
  unsigned char digests_[2][20] = {};
  bool done_[2] = {false, false};
};

// The content of the element that the explicit [0] of a ContentInfo
// carries (the OCTET STRING's bytes for data), found as the signedData
// reader finds it: 1 with the region, 0 when the ContentInfo has no content,
// or a scan error. *type receives the content type.
int p7_content_region(const unsigned char* contentInfo, int length, int* type,
                      Vrisk_item_t* region);

}  // namespace vrisk

#endif
