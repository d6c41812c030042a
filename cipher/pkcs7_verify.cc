// Verifying the signers of a PKCS#7 signedData message.
#include <vector>

#include "cipher/asn1_internal.h"
#include "cipher/pkcs7_internal.h"

namespace {

using vrisk::SignerInfoBody;

// Checks each signer of a signedData message and records the outcome in that signer's status.
// Vrisk_p7_verify parses the DER into a token, gathers the CRLs of that token and of an optional
// extra one, and hands every signer info to verify_signer along with one shared set of content
// digests. A missing certificate or a CRL entry ends a signer's check before its key is used. When
// authenticated attributes are present, they must carry the content digest, and the signature is
// then checked over the digest of the attributes.
constexpr unsigned char kMessageDigestArc = 4;
constexpr unsigned char kContentTypeArc = 3;

// True when the CRL lists the serial number.
bool crl_lists(const vrisk::CrlBody& crl, const Vrisk_item_t& serial) {
  unsigned char* p = crl.revokedCertificates.data;
  int remaining = crl.revokedCertificates.len;
  while (p != nullptr && remaining > 0) {
    Vrisk_asn1elem_t slots[3] = {};
    // Slot 0 receives the content of the first entry and slot 1 the entries after it, so each pass
    // moves on by one entry.
    if (Vrisk_asn1_scan("30[0]*[1]", p, remaining, slots) < 0) return false;
    Vrisk_asn1elem_t entry[1] = {};
    if (Vrisk_asn1_scan("02[0]*", slots[0].value, slots[0].len, entry) >= 0 &&
        vrisk::items_equal(vrisk::item_of(entry[0]), serial)) {
      return true;
    }
    p = slots[1].value;
    remaining = slots[1].len;
  }
  return false;
}

// A serial number is unique only within one issuer, so a CRL counts only when its issuer equals
// the signer's, byte for byte.
bool is_revoked(const std::vector<vrisk::CrlBody*>& crls, const SignerInfoBody& signer) {
  for (const vrisk::CrlBody* crl : crls) {
    if (vrisk::items_equal(crl->issuer, signer.issuer) && crl_lists(*crl, signer.serialNumber)) {
      return true;
    }
  }
  return false;
}

// The vector borrows the CRLs without taking references, so both tokens must outlive it. A null
// token adds nothing, which lets the caller pass its optional extra token unchecked.
void collect_crls(void* token, std::vector<vrisk::CrlBody*>* crls) {
  vrisk::TokenBody* body = vrisk::token_of(token);
  if (body == nullptr) return;
  for (int i = 0; i < body->crls.count; ++i) crls->push_back(vrisk::crl_of(body->crls.items[i]));
}

// The PKCS#9 attribute number of an attribute's type (1.2.840.113549.1.9.x),
// or 0.
int pkcs9_arc(const Vrisk_item_t& oid) {
  constexpr int kPrefix = sizeof(vrisk::kOidPkcs9Prefix);
  // The type must be exactly one byte longer than the prefix. An arc of 4 gives 4, while an arc of
  // 128 or more takes two bytes in DER and gives 0.
  if (oid.len != kPrefix + 1 || std::memcmp(oid.data, vrisk::kOidPkcs9Prefix, kPrefix) != 0) {
    return 0;
  }
  return oid.data[kPrefix];
}

// Checks the authenticated attributes against the content: 1 when a
// messageDigest carries the content digest and no contentType names another
// type; 0 or an error otherwise.
int check_attributes(const Vrisk_item_t& attributes, const unsigned char* digest, int digestLength,
                     int innerType) {
  Vrisk_asn1elem_t slots[3] = {};
  if (Vrisk_asn1_scan("31(*[0])", attributes.data, attributes.len, slots) < 0) {
    return Vrisk_ERR_TEMPLATE_MISMATCH;
  }
  // The position is copied out because the loop scans each attribute into the same slots.
  unsigned char* p = slots[0].value;
  int remaining = slots[0].len;
  int status = 0;
  while (remaining > 0) {
    if (Vrisk_asn1_scan("30[0]*[1]", p, remaining, slots) < 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
    unsigned char* next = slots[1].value;
    const int next_remaining = slots[1].len;
    Vrisk_asn1elem_t attribute[2] = {};
    // An attribute that is not a type followed by a SET is passed over and leaves the status as it
    // was.
    if (Vrisk_asn1_scan("06[0]31[1]", slots[0].value, slots[0].len, attribute) >= 0) {
      const int arc = pkcs9_arc(vrisk::item_of(attribute[0]));
      Vrisk_asn1elem_t value[1] = {};
      if (arc == kMessageDigestArc &&
          Vrisk_asn1_scan("04[0]", attribute[1].value, attribute[1].len, value) >= 0) {
        // The lengths are compared first, so memcmp reads no further than the attribute's value.
        if (value[0].len != digestLength ||
            std::memcmp(value[0].value, digest, static_cast<size_t>(digestLength)) != 0) {
          return 0;
        }
        // The walk goes on after a match, since a later contentType or a second messageDigest can
        // still fail the signer.
        status = 1;
      } else if (arc == kContentTypeArc &&
                 Vrisk_asn1_scan("06[0]", attribute[1].value, attribute[1].len, value) >= 0) {
        // A wrong content type fails the signer, whatever follows it.
        const Vrisk_item_t type = vrisk::item_of(value[0]);
        constexpr int kPrefix = sizeof(vrisk::kOidPkcs7Prefix);
        // With an innerType of 1, the value must be the PKCS#7 prefix followed by the single byte
        // 1.
        if (type.len != kPrefix + 1 ||
            std::memcmp(type.data, vrisk::kOidPkcs7Prefix, kPrefix) != 0 ||
            type.data[kPrefix] != innerType) {
          return Vrisk_ERR_ALGORITHM;
        }
      }
    }
    p = next;
    remaining = next_remaining;
  }
  return status;
}

// Verifies one signer; its new status.
int verify_signer(SignerInfoBody& signer, const std::vector<vrisk::CrlBody*>& crls,
                  vrisk::ContentDigests& digests, int innerType) {
  // The result becomes the signer's status: above 0 counts as verified, 0 means that a check did
  // not hold, and a negative code tells why the signer could not be accepted.
  if (signer.certificate == nullptr) return Vrisk_ERR_NOT_FOUND;
  if (is_revoked(crls, signer)) return Vrisk_ERR_REVOKED;
  void* key = Vrisk_cert_subjectPublicKey(signer.certificate);
  const int key_type = Vrisk_getType(key);
  // The low three bits of the mode select the hash, both for the content digest and for HASH_ALGS
  // below.
  const int hash_id = signer.mode & 7;
  const bool rsa = key_type == Vrisk_T_RSA_PUBLIC;
  if (rsa) {
    // The mode must agree with the type of the certificate's key: RSA needs the kP7Rsa padding
    // bits, DSA needs none of them and SHA-1 as its hash.
    if ((signer.mode & vrisk::kP7PaddingMask) != vrisk::kP7Rsa) return Vrisk_ERR_HASH_ID;
  } else if (key_type != Vrisk_T_DSA_PUBLIC || (signer.mode & vrisk::kP7PaddingMask) != 0 ||
             hash_id != Vrisk_HASH_SHA1) {
    return Vrisk_ERR_HASH_ID;
  }
  const unsigned char* digest = nullptr;
  int digest_length = digests.get(hash_id, &digest);
  if (digest_length < 0) return digest_length;
  // This bound has to come before the attributes are hashed, because the same hash writes its
  // result into the 20-byte buffer below.
  if (digest_length > 20) return Vrisk_ERR_DIGEST_TOO_LONG;
  // Declared outside the branch because digest may point to it until the signature has been
  // checked.
  unsigned char attributes_digest[20];
  if (signer.authenticatedAttributes.data != nullptr) {
    const int checked =
        check_attributes(signer.authenticatedAttributes, digest, digest_length, innerType);
    // Both 0 and an error code end the check here, so the signature is tried only over attributes
    // that match the content.
    if (checked != 1) return checked;
    HASH_ALGS[hash_id](nullptr, signer.authenticatedAttributes.data,
                       signer.authenticatedAttributes.len, attributes_digest);
    digest = attributes_digest;
  }
  const Vrisk_item_t& signature = signer.encryptedDigest;
  if (rsa) {
    // The mask 0xE7 clears bits 3 and 4 of the mode and everything above bit 7.
    return Vrisk_rsaVerify(key, signer.mode & 0xE7, nullptr, digest, digest_length, signature.data,
                           signature.len, nullptr);
  }
  // The DER pair of r and s (strictly formed), or the 40 bytes of r and s
  // that earlier writers of this library put there; each in [1, q - 1].
  const int verified = Vrisk_dsaVerify(key, Vrisk_DSA_DER, nullptr, digest, digest_length,
                                       signature.data, signature.len, nullptr);
  // Only a plain 0 on a 40-byte signature leads to the second form; a success or an error code
  // from the first is returned as it is.
  if (verified != 0 || signature.len != 40) return verified;
  return Vrisk_dsaVerify(key, 0, nullptr, digest, digest_length, signature.data, signature.len,
                         nullptr);
}

}  // namespace

// Returns the number of signers that verified, or an error code when the message as a whole cannot
// be checked. A failing signer does not make the call fail: with two signers, one good and one
// revoked, the result is 1 and the reason stays in the second one's status.
int Vrisk_p7_verify(void* context, const unsigned char* der, int length, void* extraToken,
                    void** handle) {
  if (der == nullptr || length < 1) return Vrisk_ERR_UNSUPPORTED;
  if (extraToken != nullptr && vrisk::token_of(extraToken) == nullptr) return Vrisk_ERR_WRONG_TYPE;
  void* temporary = nullptr;
  void** target = handle != nullptr ? handle : &temporary;
  // Without a caller's handle, the token lives in temporary and is disposed of on every return
  // path. Being declared before crls and digests, this guard is destroyed after them, while they
  // may still refer to the token.
  struct Release {
    void** handle;
    ~Release() { Vrisk_dispose(handle); }
  } release{&temporary};
  const int type = Vrisk_p7(target, context, der, length);
  if (type < 0) return type;
  // The cast below relies on this check, as it reads the token through the PKCS#7 layout.
  if (type != vrisk::kP7SignedData) return Vrisk_ERR_CONTENT_TYPE;
  auto* token = reinterpret_cast<vrisk::Pkcs7TokenBody*>(*target);
  // A signature over absent (detached) content says nothing here.
  if (token->content.data == nullptr) return Vrisk_ERR_BAD_ARGUMENT;

  std::vector<vrisk::CrlBody*> crls;
  collect_crls(*target, &crls);
  collect_crls(extraToken, &crls);
  vrisk::ContentDigests digests(token->content);
  int verified = 0;
  for (int i = 0; i < token->lists.signerInfos.count; ++i) {
    SignerInfoBody* signer = vrisk::signer_info_of(token->lists.signerInfos.items[i]);
    signer->status = verify_signer(*signer, crls, digests, token->innerContentType);
    if (signer->status > 0) ++verified;
  }
  return verified;
}
