// RSA key blobs of the security library and their conversions.
#ifndef QUELT_SEC_RSA_BLOB_H
#define QUELT_SEC_RSA_BLOB_H

#include "openssl_handles.h"
#include "sec_internal.h"

namespace quelt_sec {

// RSA key blobs (FORMATS.md). Results of the blob routines: the codes the
// security layer's catalog errors carry.
constexpr int kBlobOk = 0;
constexpr int kBlobBadArgument = 4;
constexpr int kBlobNoMemory = 6;
constexpr int kBlobNotAKey = 29;
// Length of the blob whose first three bytes are header; 0 when they are no
// blob header (another kind byte, a bit count that is not a positive
// multiple of 16).
size_t rsaBlobLength(const unsigned char* header);
// The DER form (SubjectPublicKeyInfo or PKCS#8) of a blob of that kind, in
// a new malloc'd block.
int rsaDerFromBlob(const unsigned char* blob, int kind, sec_buffer_t der);
// The blob of that kind of an RSA key.
int rsaBlobFromKey(EVP_PKEY* key, int kind, SecretBytes* blob);
// The libcrypto key of a blob (either kind).
int rsaKeyFromBlob(const unsigned char* blob, Pkey* key);

}  // namespace quelt_sec

#endif
