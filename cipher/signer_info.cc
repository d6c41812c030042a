// Signer infos (type 77): one signer of a PKCS#7 signedData message, read
// from its DER or put together from parts for signing.
#include "cipher/asn1_internal.h"
#include "cipher/pkcs7_internal.h"

namespace {

using vrisk::SignerInfoBody;

// The OID content of an AlgorithmIdentifier's content.
bool algorithm_oid(const Vrisk_asn1elem_t& identifier, Vrisk_item_t* oid) {
  Vrisk_asn1elem_t slots[1] = {};
  // A negative scan result means the template did not match, and oid is then left unwritten.
  if (Vrisk_asn1_scan("06[0]X?:", identifier.value, identifier.len, slots) < 0) return false;
  *oid = vrisk::item_of(slots[0]);
  return true;
}

// Compares OID content bytes, without tag and length. Any result other than 1 counts as no match.
bool oid_is(const Vrisk_item_t& oid, const unsigned char* expected, int length) {
  return asn1_oidEquals(oid.data, oid.len, expected, length) == 1;
}

// The mode of a signer info from its two algorithms: hash id, plus 0x20 for
// rsaEncryption; DSA (dsa or dsaWithSHA1) with SHA-1 only. 0x80000018 for
// anything else.
int mode_of(const Vrisk_asn1elem_t& digest, const Vrisk_asn1elem_t& encryption) {
  int hash_id = 0;
  // A signer info without a digest algorithm arrives with a null value and keeps hash id 0. RSA
  // then gives kP7Rsa alone, while DSA is refused because it needs SHA-1.
  if (digest.value != nullptr) {
    Vrisk_item_t oid{};
    if (!algorithm_oid(digest, &oid)) return Vrisk_ERR_HASH_ID;
    if (oid_is(oid, vrisk::kOidSha1, sizeof(vrisk::kOidSha1))) {
      hash_id = Vrisk_HASH_SHA1;
    } else if (oid_is(oid, vrisk::kOidMd5, sizeof(vrisk::kOidMd5))) {
      hash_id = Vrisk_HASH_MD5;
    } else {
      return Vrisk_ERR_HASH_ID;
    }
  }
  Vrisk_item_t oid{};
  if (!algorithm_oid(encryption, &oid)) return Vrisk_ERR_HASH_ID;
  if (oid_is(oid, vrisk::kOidRsaEncryption, sizeof(vrisk::kOidRsaEncryption))) {
    return hash_id | vrisk::kP7Rsa;
  }
  if ((oid_is(oid, vrisk::kOidDsa, sizeof(vrisk::kOidDsa)) ||
       oid_is(oid, vrisk::kOidDsaWithSha1, sizeof(vrisk::kOidDsaWithSha1))) &&
      hash_id == Vrisk_HASH_SHA1) {
    return hash_id;
  }
  return Vrisk_ERR_HASH_ID;
}

// Version INTEGER of a whole element against the expected value.
bool version_is(const Vrisk_asn1elem_t& slot, int expected) {
  // Starts at -1, which matches neither of the versions asked for.
  int version = -1;
  return asn1_rdIntChecked(slot.value, slot.len, &version) == 0 && version == expected;
}

// Attributes are hashed as a SET, so the copies carry that tag.
void retag_as_set(Vrisk_item_t* attributes) {
  // Only the tag byte changes, so the length bytes after it stay valid. The write goes into the
  // object's own bytes, never into the caller's input.
  if (attributes->data != nullptr && attributes->len > 0) attributes->data[0] = 0x31;
}

}  // namespace

// Tries two layouts on the object's bytes, checks version and algorithms, and only then fills in
// the fields.
int Vrisk_signerInfo(void** handle, void* context, const unsigned char* der) {
  SignerInfoBody* body = nullptr;
  const int made = vrisk::pki_new_parsed(handle, context, der, Vrisk_T_SIGNER_INFO, nullptr, &body);
  if (made < 0) return made;
  unsigned char* copy = body->encoding.data;
  const int length = body->encoding.len;
  Vrisk_asn1elem_t slots[8] = {};
  int expected_version = 0;
  // The shorter layout, version 0, has neither a digest algorithm nor attributes. The longer one
  // is tried only when this scan fails, and must carry version 1.
  int scanned = Vrisk_asn1_scan("30(02[0+]30(X[1+]02[2])30[5]04[6])", copy, length, slots);
  if (scanned < 0) {
    // The failed scan may have filled some slots already, so they are cleared before the second
    // attempt.
    slots[0] = slots[1] = slots[2] = slots[3] = {};
    expected_version = 1;
    scanned = Vrisk_asn1_scan("30(02[0+]30(X[1+]02[2])30[3]A0?[4+]30[5]04[6]A1?[7+])", copy, length,
                              slots);
    if (scanned < 0) return vrisk::pki_fail(handle, scanned);
  } else {
    // Marks the parts this layout lacks as absent; the null value in slot 3 is what mode_of tests.
    slots[3] = slots[4] = slots[7] = Vrisk_asn1elem_t{-1, -1, nullptr, nullptr, nullptr};
  }
  if (!version_is(slots[0], expected_version)) return vrisk::pki_fail(handle, Vrisk_ERR_VERSION);
  const int mode = mode_of(slots[3], slots[5]);
  if (mode < 0) return vrisk::pki_fail(handle, mode);
  body->issuer = vrisk::item_of(slots[1]);
  body->serialNumber = vrisk::item_of(slots[2]);
  body->authenticatedAttributes = vrisk::item_of(slots[4]);
  body->unauthenticatedAttributes = vrisk::item_of(slots[7]);
  body->encryptedDigest = vrisk::item_of(slots[6]);
  body->mode = mode;
  // From here on the stored encoding can differ from the input in these tag bytes.
  retag_as_set(&body->authenticatedAttributes);
  retag_as_set(&body->unauthenticatedAttributes);
  return 0;
}

// Builds the object from separate parts. Issuer and serial may each be null when a certificate is
// given, which then supplies them; with a bare context both are required. The issuer and attribute
// arguments carry no length, so each must be a DER element that states its own size.
int Vrisk_signerInfo_params(void** handle, void* certificateOrContext, void* signingKey, int mode,
                            const unsigned char* issuer, const unsigned char* serial,
                            int serialLength, const unsigned char* authenticated,
                            const unsigned char* unauthenticated) {
  vrisk::CertificateBody* certificate = vrisk::certificate_of(certificateOrContext);
  void* context = certificate != nullptr ? vrisk::header_of(certificateOrContext)->context
                                         : certificateOrContext;
  // A null serial is accepted only with length 0; a nonzero length beside it would describe bytes
  // that do not exist.
  if (handle == nullptr || !vrisk::is_software_context(context) || serialLength < 0 ||
      (serial == nullptr && serialLength != 0)) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  // The const_casts only fit the item type; these source bytes are read and copied, not changed.
  Vrisk_item_t issuer_part{const_cast<unsigned char*>(issuer), 0};
  Vrisk_item_t serial_part{const_cast<unsigned char*>(serial), serialLength};
  if (issuer == nullptr) {
    if (certificate == nullptr) return Vrisk_ERR_UNSUPPORTED;
    issuer_part = certificate->issuer;
  } else {
    issuer_part.len = asn1_elementSize(issuer, -1);
    if (issuer_part.len < 0) return issuer_part.len;
  }
  if (serial == nullptr) {
    if (certificate == nullptr) return Vrisk_ERR_UNSUPPORTED;
    serial_part = certificate->serialNumber;
  }
  Vrisk_item_t attributes[2] = {{const_cast<unsigned char*>(authenticated), 0},
                                {const_cast<unsigned char*>(unauthenticated), 0}};
  for (Vrisk_item_t& part : attributes) {
    if (part.data == nullptr) continue;
    part.len = asn1_elementSize(part.data, -1);
    if (part.len < 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
  }

  // Summed in 64 bits, since four int lengths can exceed an int. The limit leaves room for the
  // body, so the size passed to Vrisk_new still fits.
  const long long total = static_cast<long long>(issuer_part.len) + serial_part.len +
                          attributes[0].len + attributes[1].len;
  if (total > 0x7FFFFFFF - static_cast<long long>(sizeof(SignerInfoBody))) {
    return Vrisk_ERR_NO_MEMORY;
  }
  // Reached only after the argument checks, so a call refused by them leaves the handle alone.
  vrisk::forget_listed_item(handle);
  auto* body = static_cast<SignerInfoBody*>(
      Vrisk_new(handle, context, Vrisk_T_SIGNER_INFO,
                static_cast<int>(sizeof(SignerInfoBody) + static_cast<size_t>(total))));
  if (body == nullptr) return Vrisk_ERR_NO_MEMORY;
  *body = SignerInfoBody{};
  // The copied parts lie directly behind the body in the same allocation, so they need no release
  // of their own.
  unsigned char* at = reinterpret_cast<unsigned char*>(body + 1);
  body->encoding = {at, static_cast<int>(total)};
  Vrisk_item_t* targets[4] = {&body->issuer, &body->serialNumber, &body->authenticatedAttributes,
                              &body->unauthenticatedAttributes};
  const Vrisk_item_t sources[4] = {issuer_part, serial_part, attributes[0], attributes[1]};
  // Sources and targets pair up by index, and the copies are packed without gaps. With an issuer
  // of 90 bytes, a serial of 3 and authenticated attributes of 40, they start at offsets 0, 90 and
  // 93, and total is 133. A null source leaves its target as initialized.
  for (int i = 0; i < 4; ++i) {
    if (sources[i].data == nullptr) continue;
    if (sources[i].len > 0) std::memcpy(at, sources[i].data, static_cast<size_t>(sources[i].len));
    *targets[i] = {at, sources[i].len};
    at += sources[i].len;
  }
  retag_as_set(&body->authenticatedAttributes);
  retag_as_set(&body->unauthenticatedAttributes);
  body->mode = mode;
  // Certificate and key are stored as the pointers passed in; nothing is copied here.
  body->certificate = certificate != nullptr ? certificateOrContext : nullptr;
  body->signingKey = signingKey;
  body->status = 0;
  return 0;
}

// Returns a pointer into the object's own storage, so it must not be freed or used after the
// object is gone.
unsigned char* Vrisk_signerInfo_issuerName(void* signerInfo) {
  SignerInfoBody* body = vrisk::signer_info_of(signerInfo);
  return body != nullptr ? body->issuer.data : nullptr;
}

// Null means either no such attributes or not a signer info; otherwise the data begins with the
// SET tag.
unsigned char* Vrisk_signerInfo_auth(void* signerInfo) {
  SignerInfoBody* body = vrisk::signer_info_of(signerInfo);
  return body != nullptr ? body->authenticatedAttributes.data : nullptr;
}

unsigned char* Vrisk_signerInfo_unauth(void* signerInfo) {
  SignerInfoBody* body = vrisk::signer_info_of(signerInfo);
  return body != nullptr ? body->unauthenticatedAttributes.data : nullptr;
}

// Returns the length and, if asked, the bytes. For a wrong object it returns 0 and leaves *serial
// unwritten.
int Vrisk_signerInfo_serialNumber(void* signerInfo, unsigned char** serial) {
  SignerInfoBody* body = vrisk::signer_info_of(signerInfo);
  if (body == nullptr) return 0;
  if (serial != nullptr) *serial = body->serialNumber.data;
  return body->serialNumber.len;
}

int Vrisk_signerInfo_status(void* signerInfo) {
  SignerInfoBody* body = vrisk::signer_info_of(signerInfo);
  return body != nullptr ? body->status : Vrisk_ERR_WRONG_TYPE;
}
