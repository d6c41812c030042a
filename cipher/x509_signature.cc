// Signing and checking X.509-style signed structures (certificates, CRLs,
// certification requests): SEQUENCE { to-be-signed, AlgorithmIdentifier,
// BIT STRING signature }.
#include "cipher/asn1_internal.h"
#include "cipher/pki_internal.h"

namespace {

// Wraps a DER element in a signed three-part SEQUENCE and verifies such structures. Signing
// branches on the key type, while verifying looks the algorithm OID up in a table and branches on
// the scheme found there. Both signers run the template formatter twice over one slot array: a
// pass with a null buffer measures, then the signature bytes are put where the slots already point
// and a second pass writes. Output is laid out backwards from the offset `end`, so a successful
// signing result is the offset where the structure starts, not its length.
enum class Scheme { Rsa, Dsa };

// `oid` holds content bytes without tag and length. The entries use 9, 7 or 5 of them, and
// oidLength keeps the zero padding after a shorter OID out of the comparison.
struct SignatureAlgorithm {
  unsigned char oid[9];
  int oidLength;
  Scheme scheme;
  int hashId;  // 1 stands for MD2, which no digest implements
};

// Recognised signature algorithms, by their OID content.
const SignatureAlgorithm kAlgorithms[] = {
    // sha1WithRSAEncryption, md5WithRSAEncryption, md2WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}, 9, Scheme::Rsa, Vrisk_HASH_SHA1},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}, 9, Scheme::Rsa, Vrisk_HASH_MD5},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02}, 9, Scheme::Rsa, 1},
    // sha256WithRSAEncryption, sha384WithRSAEncryption, sha512WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, 9, Scheme::Rsa, Vrisk_HASH_SHA256},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C}, 9, Scheme::Rsa, Vrisk_HASH_SHA384},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D}, 9, Scheme::Rsa, Vrisk_HASH_SHA512},
    // sha1WithRSASignature (OIW)
    {{0x2B, 0x0E, 0x03, 0x02, 0x1D}, 5, Scheme::Rsa, Vrisk_HASH_SHA1},
    // dsa-with-sha1 (X9.57), dsaWithSHA1 (OIW), dsa-with-sha256
    {{0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03}, 7, Scheme::Dsa, Vrisk_HASH_SHA1},
    {{0x2B, 0x0E, 0x03, 0x02, 0x1B}, 5, Scheme::Dsa, Vrisk_HASH_SHA1},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02}, 9, Scheme::Dsa, Vrisk_HASH_SHA256},
};

const SignatureAlgorithm* algorithm_of(const unsigned char* oid, int length) {
  for (const SignatureAlgorithm& algorithm : kAlgorithms) {
    if (asn1_oidEquals(oid, length, algorithm.oid, algorithm.oidLength) == 1) return &algorithm;
  }
  return nullptr;
}

// The 20 bytes DSA signs for a hash id: SHA-1, or the leftmost 20 bytes of
// SHA-256 (FIPS 186-3 for a 160-bit q).
bool dsa_digest_of(int hashId, const unsigned char* data, int length, unsigned char digest[20]) {
  unsigned char full[32];
  if (hashId == Vrisk_HASH_SHA1) return Vrisk_sha(nullptr, data, length, digest) == 20;
  // SHA-256 writes 32 bytes, more than the caller's 20-byte array holds, so it goes to `full`
  // first. Any other hash id gives false, which both callers turn into Vrisk_ERR_UNSUPPORTED.
  if (hashId != Vrisk_HASH_SHA256 || Vrisk_sha256(nullptr, data, length, full) != 32) return false;
  std::memcpy(digest, full, 20);
  return true;
}

// One INTEGER of a DSA signature as 20 right-aligned bytes: 21 bytes only
// with a leading zero, at most 20 otherwise.
bool dsa_half(const Vrisk_asn1elem_t& slot, unsigned char* half) {
  const unsigned char* bytes = slot.value;
  int length = slot.len;
  if (length == 21 && bytes[0] == 0) {
    ++bytes;
    --length;
  }
  // This range keeps the sizes below from going negative and the copy inside the 20 bytes. A
  // 19-byte INTEGER gives one zero byte and then its bytes from half + 1; a 21-byte one without a
  // leading zero is refused.
  if (length < 1 || length > 20) return false;
  std::memset(half, 0, static_cast<size_t>(20 - length));
  std::memcpy(half + 20 - length, bytes, static_cast<size_t>(length));
  return true;
}

// Turns the DER pair into the fixed 40-byte form passed to Vrisk_dsaVerify, the first INTEGER in
// bytes 0 to 19 and the second in 20 to 39. A signature that does not parse or fit gives 0, not a
// negative error.
int verify_dsa(void* key, int hashId, const unsigned char* data, int length,
               const Vrisk_asn1elem_t& bits) {
  Vrisk_asn1elem_t slots[3] = {};
  if (Vrisk_asn1_scan("30(02[1]02[2])", bits.value, bits.len, slots) < 0) return 0;
  unsigned char signature[40];
  if (!dsa_half(slots[1], signature) || !dsa_half(slots[2], signature + 20)) return 0;
  unsigned char digest[20];
  if (!dsa_digest_of(hashId, data, length, digest)) return Vrisk_ERR_UNSUPPORTED;
  return Vrisk_dsaVerify(key, 0, nullptr, digest, 20, signature, 40, nullptr);
}

// The signature algorithm an RSA signing mode writes: the last byte of the
// PKCS#1 OID 1.2.840.113549.1.1.x, or 0 for a mode that is not supported.
unsigned char rsa_oid_byte(int mode) {
  // Bits 5 to 7 must be exactly 001: 0x20 plus a hash id passes, while 0x40 or 0x60 is refused.
  if ((mode & 0xE0) != 0x20) return 0;
  switch (mode & 7) {
    case Vrisk_HASH_MD5:
      return 0x04;
    case Vrisk_HASH_SHA1:
      return 0x05;
    case Vrisk_HASH_SHA256:
      return 0x0B;
    case Vrisk_HASH_SHA384:
      return 0x0C;
    case Vrisk_HASH_SHA512:
      return 0x0D;
    default:
      return 0;
  }
}

int sign_rsa(void* key, int mode, void* argument, const unsigned char* tbs, int tbsLength,
             unsigned char* buffer, int end) {
  unsigned char oid_byte = rsa_oid_byte(mode);
  if (oid_byte == 0) return Vrisk_ERR_UNSUPPORTED;
  // With a null signature pointer this call yields the size, which the measuring pass needs and
  // which is checked against the local array before anything is written there.
  const int size = Vrisk_rsaSign(key, mode | 0x1000, argument, tbs, tbsLength, nullptr);
  if (size < 0) return size;
  unsigned char signature[4 * bn_MAX_DIGITS];
  if (size > static_cast<int>(sizeof(signature))) return Vrisk_ERR_DATA_LENGTH;
  Vrisk_asn1elem_t slots[3] = {};
  slots[0] = {0, tbsLength, const_cast<unsigned char*>(tbs), nullptr, nullptr};
  // The slot keeps a pointer, not a copy: the real signing below fills this same array before the
  // second format call reads it.
  slots[1] = {0, size, signature, nullptr, nullptr};
  slots[2] = {0, 1, &oid_byte, nullptr, nullptr};
  constexpr const char* kTemplate = "30(*[0]30(06(2a864886f70d0101*[2])0500)03(00*[1]))";
  const int start = Vrisk_asn1_format(kTemplate, nullptr, end, slots);
  if (buffer == nullptr || start < 0) return start;
  const int signed_size = Vrisk_rsaSign(key, mode | 0x1000, argument, tbs, tbsLength, signature);
  if (signed_size < 0) return signed_size;
  return Vrisk_asn1_format(kTemplate, buffer, end, slots);
}

int sign_dsa(void* key, int mode, void* argument, const unsigned char* tbs, int tbsLength,
             unsigned char* buffer, int end) {
  // dsa-with-sha1 with NULL parameters, or dsa-with-sha256 without any.
  static const unsigned char kSha1Identifier[] = {0x30, 0x0B, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                  0xCE, 0x38, 0x04, 0x03, 0x05, 0x00};
  static const unsigned char kSha256Identifier[] = {0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48,
                                                    0x01, 0x65, 0x03, 0x04, 0x03, 0x02};
  const int hash_id = (mode & 7) == Vrisk_HASH_SHA256 ? Vrisk_HASH_SHA256 : Vrisk_HASH_SHA1;
  unsigned char signature[40];
  Vrisk_asn1elem_t slots[4] = {};
  slots[0] = {0, tbsLength, const_cast<unsigned char*>(tbs), nullptr, nullptr};
  slots[1] = {0, 20, signature, nullptr, asn1_encodeIntFromBytes};
  slots[2] = {0, 20, signature + 20, nullptr, asn1_encodeIntFromBytes};
  const unsigned char* identifier =
      hash_id == Vrisk_HASH_SHA1 ? kSha1Identifier : kSha256Identifier;
  // Both identifiers are 13 bytes long, 2 of header and 11 of content, so one length serves
  // either; changing one of them means revisiting this number.
  slots[3] = {0, 13, const_cast<unsigned char*>(identifier), nullptr, nullptr};
  constexpr const char* kTemplate = "30(*[0]X[3+]03(00 30(02[1&]02[2&])))";
  // The INTEGERs are at most 21 bytes; measure with the largest.
  std::memset(signature, 0xFF, sizeof(signature));
  // With every byte 0xFF each INTEGER needs a leading zero: 2 + 21 = 23 bytes, 46 for the pair, 48
  // with the inner SEQUENCE header and 51 as a BIT STRING with its unused-bits byte.
  const int start = Vrisk_asn1_format(kTemplate, nullptr, end, slots);
  // The measured offset is the lowest possible one. The writing call may return a higher offset,
  // so a caller must take the start from the call that filled the buffer.
  if (buffer == nullptr || start < 0) return start;
  unsigned char digest[20];
  if (!dsa_digest_of(hash_id, tbs, tbsLength, digest)) return Vrisk_ERR_UNSUPPORTED;
  const int signed_size = Vrisk_dsaSign(key, 0, argument, digest, 20, signature);
  if (signed_size < 0) return signed_size;
  // Smaller INTEGERs than measured: the structure starts later.
  return Vrisk_asn1_format(kTemplate, buffer, end, slots);
}

}  // namespace

int Vrisk_x509_sign(void* key, int mode, void* argument, const unsigned char* tbs,
                    unsigned char* buffer, int end) {
  key = vrisk::pki_signing_key(key, true);
  const int type = Vrisk_getType(key);
  if (key == nullptr || (type != Vrisk_T_RSA_PRIVATE && type != Vrisk_T_DSA_PRIVATE)) {
    return Vrisk_ERR_WRONG_TYPE;
  }
  if (tbs == nullptr || end < 0) return Vrisk_ERR_UNSUPPORTED;
  // The element's own header supplies the length, so `tbs` must point at a complete DER element.
  const int tbs_length = asn1_elementSize(tbs, -1);
  if (tbs_length < 0) return tbs_length;
  if (type == Vrisk_T_RSA_PRIVATE)
    return sign_rsa(key, mode, argument, tbs, tbs_length, buffer, end);
  return sign_dsa(key, mode, argument, tbs, tbs_length, buffer, end);
}

int Vrisk_x509_verify(void* key, const unsigned char* der) {
  key = vrisk::pki_signing_key(key, false);
  if (key == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (der == nullptr) return Vrisk_ERR_UNSUPPORTED;
  auto* data = const_cast<unsigned char*>(der);
  Vrisk_asn1elem_t slots[3] = {};
  // Slots marked + include tag and length: the signature covers the whole to-be-signed element,
  // header included. slots[2] holds what follows the BIT STRING's zero unused-bits byte.
  const int scanned = Vrisk_asn1_scan("30(30[0+]30(06[1+]X?:)03(00*[2]))", data, -1, slots);
  if (scanned < 0) return scanned;
  const unsigned char* oid = slots[1].value + 2;
  const int oid_length = slots[1].len - 2;
  // Skipping two header bytes is right only for a short-form length, below 0x80; a long-form one
  // is reported as an unknown algorithm. For a 9-byte OID, slots[1].len is 11 and oid_length 9.
  const SignatureAlgorithm* algorithm =
      slots[1].value[1] < 0x80 ? algorithm_of(oid, oid_length) : nullptr;
  if (algorithm == nullptr) return Vrisk_ERR_ALGORITHM;
  if (algorithm->scheme == Scheme::Rsa) {
    // These are the 0x20 and 0x1000 mode bits that signing requires and adds, so both directions
    // must change together.
    return Vrisk_rsaVerify(key, 0x1020 | algorithm->hashId, nullptr, slots[0].value, slots[0].len,
                           slots[2].value, slots[2].len, nullptr);
  }
  return verify_dsa(key, algorithm->hashId, slots[0].value, slots[0].len, slots[2]);
}
