// X.509 certificates (type 74): parsing into an object that holds a copy of
// the DER and the positions of its fields, and the field accessors.
#include "cipher/asn1_internal.h"
#include "cipher/pki_internal.h"
#include "cipher/text_internal.h"

namespace {

using vrisk::certificate_of;
using vrisk::CertificateBody;

// Slots: 0 serial, 1 issuer, 2 subject, 3 notBefore, 4 notAfter,
// 5 SubjectPublicKeyInfo, 6 extensions, 7 signature, 8 the inner and 9 the
// outer signature AlgorithmIdentifier.
constexpr const char* kCertificateTemplate =
    "30(30(A0?:02[0]30[8+]30[1+]30(X[3+]X[4+])30[2+]30[5+]A1?:A2?:A3?[6])30[9+]03[7])";

}  // namespace

// Releases what the certificate owns: both keys and the signer. A self-signed certificate stores
// its own body as signer without holding a reference, so that pointer is only cleared; disposing
// it here would release the object that is already being torn down.
void cert_disposeHook(void* body) {
  auto* certificate = static_cast<CertificateBody*>(body);
  Vrisk_dispose(&certificate->subjectPrivateKey);
  Vrisk_dispose(&certificate->subjectPublicKey);
  if (certificate->signer != body) Vrisk_dispose(&certificate->signer);
  certificate->signer = nullptr;
  vrisk::release_label(body);
}

// Builds the object in stages: copy the DER, scan the copy, check it, then fill the fields. Once
// the object exists, each failure leaves through pki_fail with the handle and the error code.
int Vrisk_cert(void** handle, void* context, const unsigned char* der) {
  CertificateBody* body = nullptr;
  const int made =
      vrisk::pki_new_parsed(handle, context, der, Vrisk_T_CERTIFICATE, cert_disposeHook, &body);
  if (made < 0) return made;
  // Zeroed slots let an optional element that the template does not find, such as the extensions,
  // be told by its null value.
  Vrisk_asn1elem_t slots[10] = {};
  const int scanned =
      Vrisk_asn1_scan(kCertificateTemplate, body->encoding.data, body->encoding.len, slots);
  if (scanned < 0) return vrisk::pki_fail(handle, scanned);
  // The signature algorithm inside the signed part must be the one the
  // signature was made with; otherwise a signer's choice could be swapped.
  if (!vrisk::items_equal(vrisk::item_of(slots[8]), vrisk::item_of(slots[9]))) {
    return vrisk::pki_fail(handle, Vrisk_ERR_SIGNATURE_ALGORITHM);
  }
  // These items point into body->encoding, the object's own copy, so they do not depend on the
  // caller's der buffer and must not outlive the certificate.
  body->serialNumber = vrisk::item_of(slots[0]);
  body->issuer = vrisk::item_of(slots[1]);
  body->subject = vrisk::item_of(slots[2]);
  body->extensions = vrisk::item_of(slots[6]);
  body->signature = vrisk::item_of(slots[7]);
  // A certificate without extensions passes, since the walk returns 0 for a null region.
  int status = vrisk::cert_checkExtensions(body->extensions);
  if (status < 0) return vrisk::pki_fail(handle, status);
  // The imported key belongs to the certificate and is disposed by cert_disposeHook.
  status = Vrisk_importKey(&body->subjectPublicKey, context, 3, slots[5].value, slots[5].len);
  if (status < 0) return vrisk::pki_fail(handle, status);
  status = asn1_normalizeTime(slots[3].value, body->notBefore, slots[3].len);
  if (status == 0) status = asn1_normalizeTime(slots[4].value, body->notAfter, slots[4].len);
  if (status < 0) return vrisk::pki_fail(handle, status);
  return 0;
}

// Returns the certificate's own key without taking a reference for the caller; null when the
// handle is not a certificate.
void* Vrisk_cert_subjectPublicKey(void* certificate) {
  CertificateBody* body = certificate_of(certificate);
  return body != nullptr ? body->subjectPublicKey : nullptr;
}

// Null until Vrisk_cert_matchingKey has attached a key.
void* Vrisk_cert_subjectPrivateKey(void* certificate) {
  CertificateBody* body = certificate_of(certificate);
  return body != nullptr ? body->subjectPrivateKey : nullptr;
}

void* Vrisk_cert_signer(void* certificate) {
  CertificateBody* body = certificate_of(certificate);
  return body != nullptr ? body->signer : nullptr;
}

// Points into the stored DER and gives no length.
unsigned char* Vrisk_cert_issuerName(void* certificate) {
  CertificateBody* body = certificate_of(certificate);
  return body != nullptr ? body->issuer.data : nullptr;
}

unsigned char* Vrisk_cert_subjectName(void* certificate) {
  CertificateBody* body = certificate_of(certificate);
  return body != nullptr ? body->subject.data : nullptr;
}

unsigned char* Vrisk_cert_encoding(void* certificate) {
  CertificateBody* body = certificate_of(certificate);
  return body != nullptr ? body->encoding.data : nullptr;
}

// A result of 0 can mean a stored 0 or a handle that is not a certificate.
int Vrisk_cert_trust(void* certificate) {
  CertificateBody* body = certificate_of(certificate);
  return body != nullptr ? body->trust : 0;
}

int Vrisk_cert_setTrust(void* certificate, int trust) {
  CertificateBody* body = certificate_of(certificate);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  body->trust = trust;
  return 0;
}

// Returns the length of the serial number. A handle of another type gives 0, not an error code,
// and leaves *serial unwritten.
int Vrisk_cert_serialNumber(void* certificate, unsigned char** serial) {
  CertificateBody* body = certificate_of(certificate);
  if (body == nullptr) return 0;
  if (serial != nullptr) *serial = body->serialNumber.data;
  return body->serialNumber.len;
}

// Hands out pointers to the normalized times inside the body, valid as long as the certificate;
// either output may be null.
int Vrisk_cert_validity(void* certificate, const char** notBefore, const char** notAfter) {
  CertificateBody* body = certificate_of(certificate);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (notBefore != nullptr) *notBefore = body->notBefore;
  if (notAfter != nullptr) *notAfter = body->notAfter;
  return 0;
}

// Hashes the whole DER encoding. A null out asks for the size; a short buffer gives the negative
// shortfall, so SHA-1 with capacity 16 returns 16 - 20 = -4 and writes nothing.
int Vrisk_cert_fingerprint(void* certificate, int hashId, unsigned char* out, int capacity) {
  CertificateBody* body = certificate_of(certificate);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  // This check also bounds hashId before it indexes HASH_ALGS below.
  if (hashId != Vrisk_HASH_MD5 && hashId != Vrisk_HASH_SHA1) return Vrisk_ERR_UNSUPPORTED;
  const int size = hashId == Vrisk_HASH_MD5 ? 16 : 20;
  if (out == nullptr) return size;
  if (capacity < size) return capacity - size;
  return HASH_ALGS[hashId](nullptr, body->encoding.data, body->encoding.len, out);
}

// Returns 1 when key is the private half of the certificate's public key, and 0 for another key
// type or a failed comparison, errors included.
int Vrisk_cert_matchingKey(void* certificate, void* key) {
  CertificateBody* body = certificate_of(certificate);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  // When the handle yields a private key of its own, that key is compared and kept in place of the
  // handle.
  if (void* entryKey = Vrisk_key_privateKey(key)) key = entryKey;
  const int type = Vrisk_getType(key);
  if (type != Vrisk_T_RSA_PRIVATE && type != Vrisk_T_DSA_PRIVATE) return 0;
  if (Vrisk_isKeyPair(body->subjectPublicKey, key) != 1) return 0;
  // The first matching key stays attached; later matches still return 1 but do not replace it. The
  // link is the certificate's own reference, released by cert_disposeHook.
  if (body->subjectPrivateKey == nullptr) body->subjectPrivateKey = Vrisk_link(key);
  return 1;
}
