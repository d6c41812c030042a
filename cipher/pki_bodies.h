// Bodies of the labelled objects, CRLs, signer infos and byte strings, as far
// as the generic object operations read them.
#ifndef KELMO_CIPHER_PKI_BODIES_H
#define KELMO_CIPHER_PKI_BODIES_H

#include <cstdint>

#include "cipher/vrisk.h"

namespace vrisk {

// Labelled objects (types 73 to 75) hold their label in the first word; the
// runtime frees it when the block is released or reused.
struct KeyEntryBody {
  char* label;
  void* token;
  void* key;  // RSA or DSA private key; the entry holds a reference
};

struct CertificateBody {
  char* label;
  void* token;
  int32_t trust;
  void* subjectPrivateKey;
  void* subjectPublicKey;
  void* signer;
  Vrisk_item_t encoding;
  Vrisk_item_t extensions;
  Vrisk_item_t serialNumber;
  Vrisk_item_t issuer;
  Vrisk_item_t subject;
  Vrisk_item_t signature;  // BIT STRING content, unused-bits byte included
  char notBefore[15];
  char notAfter[15];
};

struct BlobBody {
  char* label;
  void* token;
  unsigned char* data;
  unsigned char* typeBytes;
  int32_t dataLength;
  int32_t typeLength;
};

struct CrlBody {
  void* token;
  Vrisk_item_t encoding;
  Vrisk_item_t issuer;
  Vrisk_item_t revokedCertificates;
  Vrisk_item_t crlExtensions;
  Vrisk_item_t signatureAlgorithm;  // the outer one, content
  Vrisk_item_t signature;
  char thisUpdate[15];
  char nextUpdate[15];
};

struct SignerInfoBody {
  void* token;
  Vrisk_item_t encoding;
  Vrisk_item_t issuer;
  Vrisk_item_t serialNumber;
  Vrisk_item_t authenticatedAttributes;
  Vrisk_item_t unauthenticatedAttributes;
  Vrisk_item_t encryptedDigest;
  int32_t mode;
  void* certificate;
  void* signingKey;
  int32_t status;
};

// One list of a token: the handles it holds (one reference each).
struct TokenList {
  int32_t count;
  int32_t capacity;
  void** items;
};

// The lists of every token (types 80 and 81), in the order they are
// released.
struct TokenBody {
  TokenList certificates;
  TokenList crls;
  TokenList keys;
  TokenList signerInfos;
  TokenList blobs;
};

// PKCS#12 token (type 80): the PBE numbers met while parsing (-1 when none)
// and the MAC iteration count.
struct Pkcs12TokenBody {
  TokenBody lists;
  int32_t encryptedContentPbe;
  int32_t shroudedKeyPbe;
  int32_t macIterations;
};

// PKCS#7 token (type 81): the content region inside the caller's DER and the
// inner content type number.
struct Pkcs7TokenBody {
  TokenBody lists;
  Vrisk_item_t content;
  int32_t innerContentType;
};

// Type 87: a length word, then the bytes.
struct ByteStringBody {
  int32_t length;
};
inline const unsigned char* byte_string_bytes(const ByteStringBody* body) {
  return reinterpret_cast<const unsigned char*>(body) + sizeof(ByteStringBody);
}

// Frees the label of a labelled object and clears its word; nothing for other
// types.
void release_label(void* handle);

}  // namespace vrisk

#endif
