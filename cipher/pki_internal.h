// Internal routines shared by the certificate, CRL, signer-info, token and
// container units.
#ifndef KELMO_CIPHER_PKI_INTERNAL_H
#define KELMO_CIPHER_PKI_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "cipher/object_block.h"
#include "cipher/pki_bodies.h"
#include "cipher/vrisk.h"

namespace vrisk {

inline bool items_equal(const Vrisk_item_t& a, const Vrisk_item_t& b) {
  if (a.len != b.len) return false;
  return a.len <= 0 || std::memcmp(a.data, b.data, static_cast<size_t>(a.len)) == 0;
}

// A slot's region as an item; an absent optional element gives {null, 0}.
inline Vrisk_item_t item_of(const Vrisk_asn1elem_t& slot) {
  if (slot.value == nullptr || slot.len < 0) return {nullptr, 0};
  return {slot.value, slot.len};
}

inline CertificateBody* certificate_of(void* handle) {
  return body_if<CertificateBody>(handle, Vrisk_T_CERTIFICATE);
}
inline CrlBody* crl_of(void* handle) {
  return body_if<CrlBody>(handle, Vrisk_T_CRL);
}
inline SignerInfoBody* signer_info_of(void* handle) {
  return body_if<SignerInfoBody>(handle, Vrisk_T_SIGNER_INFO);
}
inline KeyEntryBody* key_entry_of(void* handle) {
  return body_if<KeyEntryBody>(handle, Vrisk_T_KEY_ENTRY);
}
inline BlobBody* blob_of(void* handle) {
  return body_if<BlobBody>(handle, Vrisk_T_BLOB);
}
// The lists of any token (a type whose parent is the token type), else null.
TokenBody* token_of(void* handle);

// The DER element at der, bounded by length (negative: by its own header):
// its total size, or the header's error code.
int pki_element_size(const unsigned char* der, int length);

// A handle on an item listed in a token (one that a list query or an add
// handed out) is borrowed: it is cleared, so that making an object through
// it neither reuses nor releases the token's item.
void forget_listed_item(void** handle);

// Makes (or reuses) *handle as an object of the type with a body of
// bodySize bytes followed by a copy of the length bytes at der; the copy's
// address goes to *copy. Returns the body, or null when memory runs out (the
// handle is then empty). Only the runtime's words of the body are cleared.
void* pki_new_with_copy(void** handle, void* context, int type, size_t bodySize,
                        const unsigned char* der, int length, unsigned char** copy);

// 1 when the object is a software context.
inline bool is_software_context(void* context) {
  return context != nullptr && Vrisk_getType(context) == Vrisk_T_SW_CONTEXT;
}

// The start of every parser: makes (or reuses) *handle as a cleared object
// of the type, with its hook, holding in its encoding a copy of the DER
// element at der (its size from its header). 0 with *body; or
// Vrisk_ERR_UNSUPPORTED without a handle, a software context or DER, the
// header's error, Vrisk_ERR_NO_MEMORY.
template <typename Body>
int pki_new_parsed(void** handle, void* context, const unsigned char* der, int type,
                   Vrisk_disposeHook hook, Body** body) {
  if (handle == nullptr || !is_software_context(context) || der == nullptr) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  const int length = pki_element_size(der, -1);
  if (length < 0) return length;
  unsigned char* copy = nullptr;
  auto* made = static_cast<Body*>(
      pki_new_with_copy(handle, context, type, sizeof(Body), der, length, &copy));
  if (made == nullptr) return Vrisk_ERR_NO_MEMORY;
  *made = Body{};  // the label word, where there is one, is already empty
  header_of(made)->hook = hook;
  made->encoding = {copy, length};
  *body = made;
  return 0;
}

// A parser's failure: the handle is left empty.
inline int pki_fail(void** handle, int code) {
  Vrisk_dispose(handle);
  return code;
}

// --- Certificates ---------------------------------------------------------------

// The extensions the library reads, by the hash of their OID content.
inline constexpr uint32_t kExtnBasicConstraints = 318073;
inline constexpr uint32_t kExtnSubjectKeyIdentifier = 318068;
inline constexpr uint32_t kExtnKeyUsage = 318069;
inline constexpr uint32_t kExtnAuthKeyIdentifier = 318089;

struct CertExtension {
  int critical;        // content byte of the critical BOOLEAN, 0 when absent
  Vrisk_item_t value;  // extnValue content
};

// Finds the extension of the wanted hash in the extensions region (the
// Extensions SEQUENCE); 1 with its fields, 0 when absent, or a scan error.
int cert_getExtension(uint32_t wantedHash, const Vrisk_item_t& extensions, CertExtension* found);
// Checks every extension of the region: each well formed with a critical
// field of one byte, no OID twice, no critical extension the library does
// not read. 0 or an error code.
int cert_checkExtensions(const Vrisk_item_t& extensions);

// The key that a certificate or key argument stands for when signing or
// checking: a certificate gives its subject private (wantPrivate) or public
// key, anything else is taken as it stands. Null when the certificate has
// none.
void* pki_signing_key(void* keyOrCertificate, bool wantPrivate);

// --- Tokens ---------------------------------------------------------------------

// Address of the token field of an item of a token (certificate, CRL, key
// entry, signer info, blob), else null.
void** token_field_of(void* item);

// Makes (or reuses) *handle as a token of the type (80 or 81) with a body
// of bodySize bytes whose lists are empty; null when memory runs out.
TokenBody* token_new(void** handle, void* context, int type, size_t bodySize);

// Appends an item (the list takes over one reference); 0, or
// Vrisk_ERR_NO_MEMORY with the list unchanged.
int token_list_append(TokenList* list, void* item);
// Position of the item in the list searched from the end, or -1.
int token_list_find(const TokenList& list, const void* item);
// Takes the item at index out of the list (the last item takes its place),
// clears its token field and drops the list's reference.
void token_list_remove_at(TokenList* list, int index);

// 1 when the signer info names the certificate by issuer and serial number.
bool signer_info_names(const SignerInfoBody& signerInfo, const CertificateBody& certificate);

}  // namespace vrisk

#endif
