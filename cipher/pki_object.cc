// Object helpers shared by certificates, CRLs, signer infos and tokens.
#include "cipher/asn1_internal.h"
#include "cipher/pki_internal.h"

namespace vrisk {

// Gives the PKI units type-checked access to tokens and their items, and builds the blocks that
// hold a parsed object with its DER. An item's token field tells whether a token lists it.
// pki_new_with_copy depends on this: it has forget_listed_item look the field up through
// token_field_of before a handle is reused.
TokenBody* token_of(void* handle) {
  if (handle == nullptr) return nullptr;
  const ObjectHeader* header = header_of(handle);
  // The capacity test rejects a block too small to hold the five lists.
  if (parent_type(header->type) != Vrisk_T_TOKEN || header->capacity < sizeof(TokenBody)) {
    return nullptr;
  }
  return static_cast<TokenBody*>(handle);
}

int pki_element_size(const unsigned char* der, int length) {
  if (der == nullptr) return Vrisk_ERR_UNSUPPORTED;
  return asn1_elementSize(der, length);
}

void forget_listed_item(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  // Only the caller's pointer is cleared. No reference is dropped, because the one on the item
  // belongs to the token's list.
  if (void** field = token_field_of(*handle); field != nullptr && *field != nullptr) {
    *handle = nullptr;
  }
}

void* pki_new_with_copy(void** handle, void* context, int type, size_t bodySize,
                        const unsigned char* der, int length, unsigned char** copy) {
  // This must precede Vrisk_new, which could otherwise reuse the block of an item that a token
  // still lists.
  forget_listed_item(handle);
  // Body and copy share one block: a body of 100 bytes with 300 bytes of DER asks for 400, and the
  // copy starts at offset 100.
  void* body = Vrisk_new(handle, context, type, static_cast<int>(bodySize) + length);
  if (body == nullptr) return nullptr;
  *copy = static_cast<unsigned char*>(body) + bodySize;
  // The source may be the old body of a reused block; move, not copy.
  std::memmove(*copy, der, static_cast<size_t>(length));
  return body;
}

// The key is handed out without a new reference, so it is valid only as long as the certificate
// keeps it.
void* pki_signing_key(void* keyOrCertificate, bool wantPrivate) {
  if (CertificateBody* certificate = certificate_of(keyOrCertificate)) {
    return wantPrivate ? certificate->subjectPrivateKey : certificate->subjectPublicKey;
  }
  return keyOrCertificate;
}

void** token_field_of(void* item) {
  if (item == nullptr) return nullptr;
  // The field's offset differs by type, as labelled objects have their label in front of it, so
  // each type goes through its own body. The address is returned so that a caller can clear the
  // field as well as read it.
  switch (Vrisk_getType(item)) {
    case Vrisk_T_CERTIFICATE:
      if (CertificateBody* body = certificate_of(item)) return &body->token;
      break;
    case Vrisk_T_KEY_ENTRY:
      if (KeyEntryBody* body = key_entry_of(item)) return &body->token;
      break;
    case Vrisk_T_BLOB:
      if (BlobBody* body = blob_of(item)) return &body->token;
      break;
    case Vrisk_T_CRL:
      if (CrlBody* body = crl_of(item)) return &body->token;
      break;
    case Vrisk_T_SIGNER_INFO:
      if (SignerInfoBody* body = signer_info_of(item)) return &body->token;
      break;
    default:
      break;
  }
  return nullptr;
}

// Both fields are compared as encoded bytes, so an issuer name encoded differently does not match.
bool signer_info_names(const SignerInfoBody& signerInfo, const CertificateBody& certificate) {
  return items_equal(signerInfo.issuer, certificate.issuer) &&
         items_equal(signerInfo.serialNumber, certificate.serialNumber);
}

}  // namespace vrisk
