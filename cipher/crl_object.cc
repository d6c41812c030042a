// Certificate revocation lists (type 76): parsed into an object that holds a
// copy of the DER and the positions of its fields.
#include "cipher/asn1_internal.h"
#include "cipher/pki_internal.h"
#include "cipher/text_internal.h"

namespace {

// Slots: 0 version, 1 inner signature algorithm, 2 issuer, 3 thisUpdate,
// 4 nextUpdate, 5 revoked list, 6 extensions, 7 outer signature algorithm,
// 8 signature.
constexpr const char* kCrlTemplate = "30(30(02?[0+]30[1]X[2+]X[3+]X?[4+]30?[5]A0?[6])30[7]03[8])";

}  // namespace

void crl_disposeHook(void*) {}

int Vrisk_crl(void** handle, void* context, const unsigned char* der) {
  vrisk::CrlBody* body = nullptr;
  const int made = vrisk::pki_new_parsed(handle, context, der, Vrisk_T_CRL, crl_disposeHook, &body);
  if (made < 0) return made;
  Vrisk_asn1elem_t slots[9] = {};
  const int scanned = Vrisk_asn1_scan(kCrlTemplate, body->encoding.data, body->encoding.len, slots);
  if (scanned < 0) return vrisk::pki_fail(handle, scanned);
  if (slots[0].value != nullptr) {
    int version = 0;
    if (asn1_rdIntChecked(slots[0].value, slots[0].len, &version) != 0 || version != 1) {
      return vrisk::pki_fail(handle, Vrisk_ERR_VERSION);
    }
  }
  // Both algorithm identifiers, exactly the same.
  const Vrisk_item_t inner = vrisk::item_of(slots[1]);
  const Vrisk_item_t outer = vrisk::item_of(slots[7]);
  if (inner.len <= 0 || !vrisk::items_equal(inner, outer)) {
    return vrisk::pki_fail(handle, Vrisk_ERR_SIGNATURE_ALGORITHM);
  }
  body->issuer = vrisk::item_of(slots[2]);
  body->revokedCertificates = vrisk::item_of(slots[5]);
  body->crlExtensions = vrisk::item_of(slots[6]);
  body->signatureAlgorithm = outer;
  body->signature = vrisk::item_of(slots[8]);
  // The element after thisUpdate is taken as nextUpdate whatever it is.
  int status = asn1_normalizeTime(slots[3].value, body->thisUpdate, slots[3].len);
  if (status == 0 && slots[4].value != nullptr) {
    status = asn1_normalizeTime(slots[4].value, body->nextUpdate, slots[4].len);
  }
  if (status < 0) return vrisk::pki_fail(handle, status);
  return 0;
}

unsigned char* Vrisk_crl_issuerName(void* crl) {
  vrisk::CrlBody* body = vrisk::crl_of(crl);
  return body != nullptr ? body->issuer.data : nullptr;
}
