// Adding items to a token: each new item is linked to those already listed
// (certificates to their issuers, keys to their certificates, signer infos
// to their signers' certificates).
#include "cipher/pki_internal.h"

namespace {

using vrisk::CertificateBody;
using vrisk::TokenBody;

// A null key is refused although Vrisk_getType runs first, since that call gives an error code for
// null and the null test then decides. Public keys and Diffie-Hellman keys are refused too.
bool is_private_key(void* key) {
  const int type = Vrisk_getType(key);
  return key != nullptr && (type == Vrisk_T_RSA_PRIVATE || type == Vrisk_T_DSA_PRIVATE);
}

// Appends an outside item with a reference of the token's own and records
// the token in it.
int append_linked(vrisk::TokenList* list, void* token, void* item) {
  // The append comes first because it is the only step that can fail; on failure the item has
  // gained neither a reference nor a token pointer, so the caller has nothing to undo.
  const int status = vrisk::token_list_append(list, item);
  if (status < 0) return status;
  // This reference belongs to the list and is dropped by token_list_remove_at. The token pointer
  // recorded next is a plain back pointer and holds no reference on the token.
  Vrisk_link(item);
  *vrisk::token_field_of(item) = token;
  return 0;
}

// Links the certificate with the certificates already listed, both ways.
void link_issuers(TokenBody* token, void* certificate) {
  // Tests the certificate as its own issuer first, so a self-signed one has its signer set before
  // the listed ones are tried.
  Vrisk_cert_isSignerOf(certificate, certificate);
  // Also true when the certificate came with a signer recorded earlier; the loop then looks for no
  // other issuer.
  bool signer_found = vrisk::certificate_of(certificate)->signer != nullptr;
  // Runs over the whole list even once a signer is known, because the new certificate may have
  // issued several listed ones. The caller has already appended it, so it meets itself here and is
  // skipped.
  for (int i = token->certificates.count - 1; i >= 0; --i) {
    void* listed = token->certificates.items[i];
    if (listed == certificate) continue;
    Vrisk_cert_isSignerOf(certificate, listed);
    // Only a result of 1 counts as a link; 0 and the negative error codes both leave the search
    // open for the next listed certificate.
    if (!signer_found) signer_found = Vrisk_cert_isSignerOf(listed, certificate) == 1;
  }
}

// Hands the certificate the key of a listed key entry that pairs with it, or
// drops the entry that holds the key it already has.
void take_key_entry(TokenBody* token, CertificateBody* certificate) {
  // At most one entry is removed, and the scan ends there, so the reordering done by the removal
  // cannot disturb it.
  vrisk::TokenList& keys = token->keys;
  for (int i = keys.count - 1; i >= 0; --i) {
    void* key = Vrisk_key_privateKey(keys.items[i]);
    if (certificate->subjectPrivateKey != nullptr) {
      if (Vrisk_equals(key, certificate->subjectPrivateKey) != 1) continue;
    } else {
      if (Vrisk_isKeyPair(certificate->subjectPublicKey, key) != 1) continue;
      // The reference must be taken before the entry is removed: disposing of the entry disposes
      // of its key, which could otherwise be freed while the certificate points at it.
      certificate->subjectPrivateKey = Vrisk_link(key);
    }
    vrisk::token_list_remove_at(&keys, i);
    return;
  }
}

}  // namespace

// Every check that can refuse the certificate comes before the append, so a refused one is never
// listed. The links made after the append have no failure path of their own.
int Vrisk_token_addCert(void* token, void* certificate) {
  TokenBody* body = vrisk::token_of(token);
  CertificateBody* added = vrisk::certificate_of(certificate);
  if (body == nullptr || added == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (added->token != nullptr) return Vrisk_ERR_TOKEN_MEMBERSHIP;
  for (int i = 0; i < body->certificates.count; ++i) {
    CertificateBody* listed = vrisk::certificate_of(body->certificates.items[i]);
    // Two certificates count as the same when their signature bytes are equal; no other field is
    // compared.
    if (!vrisk::items_equal(listed->signature, added->signature)) continue;
    // The same certificate again: its key may still complete the listed
    // one, but only a key that pairs with the listed one's public key.
    if (added->subjectPrivateKey != nullptr && listed->subjectPrivateKey == nullptr &&
        Vrisk_isKeyPair(listed->subjectPublicKey, added->subjectPrivateKey) == 1) {
      // The key gets a second reference, so the caller may dispose of the refused certificate
      // without taking the key from the listed one. The result is still Vrisk_ERR_ALREADY_PAIRED,
      // even though the listed certificate has changed.
      listed->subjectPrivateKey = Vrisk_link(added->subjectPrivateKey);
    }
    return Vrisk_ERR_ALREADY_PAIRED;
  }
  const int status = append_linked(&body->certificates, token, certificate);
  if (status < 0) return status;
  // A trust value set before the certificate joined is discarded; the caller has to set it again
  // afterwards.
  added->trust = 0;
  link_issuers(body, certificate);
  take_key_entry(body, added);
  for (int i = 0; i < body->signerInfos.count; ++i) {
    vrisk::SignerInfoBody* signer = vrisk::signer_info_of(body->signerInfos.items[i]);
    // This replaces a certificate the signer info already had, so the latest added match wins. The
    // pointer is borrowed, and Vrisk_token_delete clears it when the certificate is taken out.
    if (vrisk::signer_info_names(*signer, *added)) signer->certificate = certificate;
  }
  return 1;
}

int Vrisk_token_addCrl(void* token, void* crl) {
  TokenBody* body = vrisk::token_of(token);
  vrisk::CrlBody* added = vrisk::crl_of(crl);
  if (body == nullptr || added == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (added->token != nullptr) return Vrisk_ERR_TOKEN_MEMBERSHIP;
  for (int i = 0; i < body->crls.count; ++i) {
    vrisk::CrlBody* listed = vrisk::crl_of(body->crls.items[i]);
    // Both parts must match: two CRLs of one issuer with different signatures are listed side by
    // side.
    if (vrisk::items_equal(listed->issuer, added->issuer) &&
        vrisk::items_equal(listed->signature, added->signature)) {
      return Vrisk_ERR_DUPLICATE_CRL;
    }
  }
  const int status = append_linked(&body->crls, token, crl);
  return status < 0 ? status : 1;
}

int Vrisk_token_addSignerInfo(void* token, void* signerInfo) {
  TokenBody* body = vrisk::token_of(token);
  vrisk::SignerInfoBody* added = vrisk::signer_info_of(signerInfo);
  if (body == nullptr || added == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (added->token != nullptr) return Vrisk_ERR_TOKEN_MEMBERSHIP;
  const int status = append_linked(&body->signerInfos, token, signerInfo);
  if (status < 0) return status;
  // Drops a certificate set before joining, so that afterwards the field is either null or points
  // into this token's own list.
  added->certificate = nullptr;
  // Searching from the end picks the last listed match, in line with Vrisk_token_addCert, where a
  // later certificate replaces an earlier one.
  for (int i = body->certificates.count - 1; i >= 0; --i) {
    CertificateBody* listed = vrisk::certificate_of(body->certificates.items[i]);
    if (vrisk::signer_info_names(*added, *listed)) {
      added->certificate = body->certificates.items[i];
      break;
    }
  }
  return 1;
}

int Vrisk_token_addKey(void** handle, void* token, void* key) {
  TokenBody* body = vrisk::token_of(token);
  if (handle == nullptr || body == nullptr || !is_private_key(key)) return Vrisk_ERR_WRONG_TYPE;
  // This finds only keys that still wait in an entry of their own. A key already held by a
  // certificate is met in the next loop and gives Vrisk_ERR_ALREADY_PAIRED instead.
  for (int i = 0; i < body->keys.count; ++i) {
    if (Vrisk_equals(Vrisk_key_privateKey(body->keys.items[i]), key) == 1) {
      return Vrisk_ERR_DUPLICATE_KEY;
    }
  }
  for (int i = body->certificates.count - 1; i >= 0; --i) {
    CertificateBody* listed = vrisk::certificate_of(body->certificates.items[i]);
    if (Vrisk_isKeyPair(listed->subjectPublicKey, key) != 1) continue;
    if (listed->subjectPrivateKey != nullptr) return Vrisk_ERR_ALREADY_PAIRED;
    // The certificate takes its own reference, so the caller keeps and later releases the one it
    // passed in. No key entry is made on this path.
    listed->subjectPrivateKey = Vrisk_link(key);
    *handle = body->certificates.items[i];
    return 1;
  }
  // Has to run before Vrisk_new, which reuses or releases whatever object the handle still holds.
  vrisk::forget_listed_item(handle);
  auto* entry = static_cast<vrisk::KeyEntryBody*>(Vrisk_new(
      handle, vrisk::header_of(token)->context, Vrisk_T_KEY_ENTRY, sizeof(vrisk::KeyEntryBody)));
  if (entry == nullptr) return Vrisk_ERR_NO_MEMORY;
  *entry = vrisk::KeyEntryBody{};
  // Set only after the body is cleared, because Vrisk_new leaves old bytes in it and the hook
  // would treat them as a label and a key to release.
  vrisk::header_of(entry)->hook = key_disposeHook;
  entry->key = Vrisk_link(key);
  if (vrisk::token_list_append(&body->keys, entry) < 0) {
    // Runs the hook, which gives back the key reference just taken, and clears the caller's
    // handle.
    Vrisk_dispose(handle);
    return Vrisk_ERR_NO_MEMORY;
  }
  // The entry is not linked again: the reference from Vrisk_new becomes the list's, and the
  // caller's handle is only borrowed.
  entry->token = token;
  return 0;
}

// Only the label is a separate allocation; the type and data bytes lie in the blob's own block and
// go with it.
void blob_disposeHook(void* body) {
  vrisk::release_label(body);
}

int Vrisk_token_addBlob(void** handle, void* token, const unsigned char* type, int typeLength,
                        const unsigned char* data, int dataLength) {
  TokenBody* body = vrisk::token_of(token);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  // The size test subtracts so that it cannot overflow: with dataLength 0x7FFFFFFF the right side
  // is minus the body size, and even a typeLength of 0 is refused.
  if (handle == nullptr || *handle != nullptr || typeLength < 0 || dataLength < 0 ||
      (typeLength > 0 && type == nullptr) || (dataLength > 0 && data == nullptr) ||
      typeLength > 0x7FFFFFFF - dataLength - static_cast<int>(sizeof(vrisk::BlobBody))) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  auto* blob = static_cast<vrisk::BlobBody*>(
      Vrisk_new(handle, vrisk::header_of(token)->context, Vrisk_T_BLOB,
                static_cast<int>(sizeof(vrisk::BlobBody)) + typeLength + dataLength));
  if (blob == nullptr) return Vrisk_ERR_NO_MEMORY;
  *blob = vrisk::BlobBody{};
  vrisk::header_of(blob)->hook = blob_disposeHook;
  // Both byte strings follow the body in the same block, type first. With typeLength 3 and
  // dataLength 5, the data starts at bytes + 3 and 8 extra bytes were allocated.
  unsigned char* bytes = reinterpret_cast<unsigned char*>(blob + 1);
  blob->typeBytes = bytes;
  blob->data = bytes + typeLength;
  blob->typeLength = typeLength;
  blob->dataLength = dataLength;
  if (typeLength > 0) std::memcpy(blob->typeBytes, type, static_cast<size_t>(typeLength));
  if (dataLength > 0) std::memcpy(blob->data, data, static_cast<size_t>(dataLength));
  if (vrisk::token_list_append(&body->blobs, blob) < 0) {
    Vrisk_dispose(handle);
    return Vrisk_ERR_NO_MEMORY;
  }
  blob->token = token;
  return 0;
}

// The address points into the blob's block and is valid only while the blob lives. A null
// out-pointer asks for the length alone.
int Vrisk_blob_type(void* blob, unsigned char** type) {
  vrisk::BlobBody* body = vrisk::blob_of(blob);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (type != nullptr) *type = body->typeBytes;
  return body->typeLength;
}

int Vrisk_blob_data(void* blob, unsigned char** data) {
  vrisk::BlobBody* body = vrisk::blob_of(blob);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (data != nullptr) *data = body->data;
  return body->dataLength;
}
