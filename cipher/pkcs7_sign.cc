// Writing a PKCS#7 signedData message from a token's signer infos,
// certificates and CRLs. Everything is written backwards from the end; the
// same pass with no buffer measures the message.
#include <vector>

#include "cipher/asn1_internal.h"
#include "cipher/pkcs7_internal.h"
#include "cipher/wiped.h"

namespace {

using vrisk::SignerInfoBody;

constexpr int kRawContent = 0x10;

// A backwards writer over an optional buffer: bytes below position 0 or with
// no buffer are not stored, so the final position of a measuring pass is
// minus the size.
struct Writer {
  unsigned char* buffer;
  int pos;
  int status = 0;

  bool ok() const { return status == 0; }
  void format(const char* text, Vrisk_asn1elem_t* slots) {
    if (!ok()) return;
    const int next =
        asn1_format0(text, static_cast<int>(std::strlen(text)) - 1, buffer, pos, slots);
    if (asn1_isErrorCode(next)) {
      status = next;
    } else {
      pos = next;
    }
  }
  void bytes(const unsigned char* data, int length) {
    Vrisk_asn1elem_t slot{0, length, const_cast<unsigned char*>(data), nullptr, nullptr};
    if (length > 0) format("*[0]", &slot);
  }
  // A header of the tag around everything written since mark.
  void wrap(int mark, int tag) {
    if (!ok()) return;
    const int next = asn1_prependTag(buffer, pos, mark - pos, tag);
    if (asn1_isErrorCode(next)) {
      status = next;
    } else {
      pos = next;
    }
  }
};

Vrisk_asn1elem_t slot_of(const unsigned char* data, int length) {
  return {0, length, const_cast<unsigned char*>(data), nullptr, nullptr};
}
Vrisk_asn1elem_t slot_of(const Vrisk_item_t& item) {
  return slot_of(item.data, item.len);
}

// The private key a signer info signs with, or null.
void* signing_key_of(const SignerInfoBody& signer) {
  if (signer.signingKey != nullptr) return signer.signingKey;
  return Vrisk_cert_subjectPrivateKey(signer.certificate);
}

// One attribute SEQUENCE { OID 1.2.840.113549.1.9.arc, SET { value } }
// written backwards, the value given as a whole element.
void write_attribute(Writer& out, unsigned char arc, const unsigned char* value, int valueLength) {
  const int mark = out.pos;
  const int set_mark = out.pos;
  out.bytes(value, valueLength);
  out.wrap(set_mark, 0x31);
  unsigned char oid[2 + sizeof(vrisk::kOidPkcs9Prefix) + 1] = {0x06, 9};
  std::memcpy(oid + 2, vrisk::kOidPkcs9Prefix, sizeof(vrisk::kOidPkcs9Prefix));
  oid[sizeof(oid) - 1] = arc;
  out.bytes(oid, sizeof(oid));
  out.wrap(mark, 0x30);
}

// True when an attribute list (a whole SET element) has an attribute of
// the PKCS#9 arc.
bool has_attribute(const Vrisk_item_t& attributes, unsigned char arc) {
  unsigned char type[2 + sizeof(vrisk::kOidPkcs9Prefix) + 1] = {0x06, 9};
  std::memcpy(type + 2, vrisk::kOidPkcs9Prefix, sizeof(vrisk::kOidPkcs9Prefix));
  type[sizeof(type) - 1] = arc;
  unsigned char* found = nullptr;
  return asn1_findAttributeIn(attributes.data, attributes.len, type, sizeof(type), -1, &found) > 0;
}

// The authenticated attributes as written: the signer info's own, with
// contentType and messageDigest added when they lack them. Writes the SET's
// content backwards (a fault goes to the writer's status).
void write_authenticated(Writer& out, const Vrisk_item_t& given, int innerType,
                         const unsigned char* digest, int digestLength) {
  if (!has_attribute(given, 4)) {
    unsigned char value[2 + 64] = {0x04, static_cast<unsigned char>(digestLength)};
    std::memcpy(value + 2, digest, static_cast<size_t>(digestLength));
    write_attribute(out, 4, value, 2 + digestLength);
  }
  if (!has_attribute(given, 3)) {
    unsigned char value[2 + sizeof(vrisk::kOidPkcs7Prefix) + 1] = {0x06, 9};
    std::memcpy(value + 2, vrisk::kOidPkcs7Prefix, sizeof(vrisk::kOidPkcs7Prefix));
    value[sizeof(value) - 1] = static_cast<unsigned char>(innerType);
    write_attribute(out, 3, value, sizeof(value));
  }
  unsigned char* content = nullptr;
  const int length = given.data != nullptr ? tagRegion(given.data, given.len, &content) : 0;
  if (length < 0) {
    out.status = length;
    return;
  }
  out.bytes(content, length);
}

// formatSingleSigner: one SignerInfo, version 1.
void formatSingleSigner(Writer& out, const SignerInfoBody& signer, int innerType,
                        vrisk::ContentDigests& digests) {
  if (signer.certificate == nullptr) {
    out.status = Vrisk_ERR_NOT_FOUND;
    return;
  }
  void* key = signing_key_of(signer);
  const int key_type = Vrisk_getType(key);
  const int hash_id = signer.mode & 7;
  int sign_mode = 0;
  int encryption_code = 0;
  if (key != nullptr && key_type == Vrisk_T_RSA_PRIVATE) {
    if ((signer.mode & vrisk::kP7PaddingMask) != vrisk::kP7Rsa) {
      out.status = Vrisk_ERR_HASH_ID;
      return;
    }
    sign_mode = signer.mode & 0xE7;
    encryption_code = vrisk::kP7Rsa;
  } else if (key != nullptr && key_type == Vrisk_T_DSA_PRIVATE) {
    if (hash_id != Vrisk_HASH_SHA1) {
      out.status = Vrisk_ERR_HASH_ID;
      return;
    }
    sign_mode = Vrisk_DSA_DER;
    encryption_code = vrisk::kP7DsaCode;
  } else {
    out.status = key == nullptr ? Vrisk_ERR_NOT_FOUND : Vrisk_ERR_HASH_ID;
    return;
  }
  const vrisk::P7Algorithm* digest_algorithm = vrisk::format2oid(hash_id);
  if (digest_algorithm == nullptr || digest_algorithm->digestLength == 0) {
    out.status = Vrisk_ERR_BAD_FORM;
    return;
  }
  const unsigned char* content_digest = nullptr;
  const int digest_length = digests.get(hash_id, &content_digest);
  if (digest_length < 0) {
    out.status = digest_length;
    return;
  }

  const int end = out.pos;
  if (signer.unauthenticatedAttributes.data != nullptr) {
    const int mark = out.pos;
    unsigned char* content = nullptr;
    const int length = tagRegion(signer.unauthenticatedAttributes.data,
                                 signer.unauthenticatedAttributes.len, &content);
    if (length < 0) {
      out.status = length;
      return;
    }
    out.bytes(content, length);
    out.wrap(mark, 0xA1);
  }

  // The attributes are written first (backwards they come after the
  // signature) into their own pass so that their DER can be digested.
  const bool with_attributes = signer.authenticatedAttributes.data != nullptr;
  unsigned char signed_digest[20];
  std::memcpy(signed_digest, content_digest, static_cast<size_t>(digest_length));
  std::vector<unsigned char> attributes;
  if (with_attributes) {
    Writer measure{nullptr, 0};
    write_authenticated(measure, signer.authenticatedAttributes, innerType, content_digest,
                        digest_length);
    measure.wrap(0, 0x31);
    if (!measure.ok()) {
      out.status = measure.status;
      return;
    }
    attributes.resize(static_cast<size_t>(-measure.pos));
    Writer attribute_writer{attributes.data(), static_cast<int>(attributes.size())};
    write_authenticated(attribute_writer, signer.authenticatedAttributes, innerType, content_digest,
                        digest_length);
    attribute_writer.wrap(static_cast<int>(attributes.size()), 0x31);
    HASH_ALGS[hash_id](nullptr, attributes.data(), static_cast<int>(attributes.size()),
                       signed_digest);
  }

  // The signature; measuring asks only for its size.
  vrisk::WipedBytes<4 * bn_MAX_DIGITS> signature;
  int signature_length = 0;
  if (key_type == Vrisk_T_RSA_PRIVATE) {
    signature_length = Vrisk_rsaSign(key, sign_mode, nullptr, signed_digest, digest_length,
                                     out.buffer != nullptr ? signature.data() : nullptr);
  } else {
    signature_length = Vrisk_dsaSign(key, sign_mode, nullptr, signed_digest, digest_length,
                                     out.buffer != nullptr ? signature.data() : nullptr);
  }
  if (signature_length < 0) {
    out.status = signature_length;
    return;
  }
  Vrisk_asn1elem_t slots[8] = {};
  slots[6] = slot_of(signature.data(), signature_length);
  const vrisk::P7Algorithm* encryption = vrisk::format2oid(encryption_code);
  slots[5] = slot_of(encryption->content, encryption->contentLength);
  out.format("30[5]04[6]", slots);
  if (with_attributes) {
    // The same bytes under the [0] tag.
    const int mark = out.pos;
    unsigned char* content = nullptr;
    const int length = tagRegion(attributes.data(), static_cast<int>(attributes.size()), &content);
    out.bytes(content, length);
    out.wrap(mark, 0xA0);
  }
  slots[3] = slot_of(digest_algorithm->content, digest_algorithm->contentLength);
  slots[1] = slot_of(signer.issuer);
  slots[2] = slot_of(signer.serialNumber);
  out.format("020101 30(X[1+]02[2])30[3]", slots);
  out.wrap(end, 0x30);
}

// formatDigests: the digestAlgorithms SET, MD5 before SHA-1.
void formatDigests(Writer& out, const vrisk::TokenList& signers) {
  bool used[2] = {false, false};
  for (int i = 0; i < signers.count; ++i) {
    const int hash_id = vrisk::signer_info_of(signers.items[i])->mode & 7;
    if (hash_id != Vrisk_HASH_MD5 && hash_id != Vrisk_HASH_SHA1) {
      out.status = Vrisk_ERR_BAD_FORM;
      return;
    }
    used[hash_id == Vrisk_HASH_SHA1 ? 1 : 0] = true;
  }
  const int mark = out.pos;
  const int order[2] = {Vrisk_HASH_SHA1, Vrisk_HASH_MD5};  // backwards: SHA-1 last
  for (int hash_id : order) {
    if (!used[hash_id == Vrisk_HASH_SHA1 ? 1 : 0]) continue;
    const vrisk::P7Algorithm* algorithm = vrisk::format2oid(hash_id);
    Vrisk_asn1elem_t slot = slot_of(algorithm->content, algorithm->contentLength);
    out.format("30[0]", &slot);
  }
  out.wrap(mark, 0x31);
}

// A list of item encodings in list order under a header of the tag.
template <typename Body>
void write_encodings(Writer& out, const vrisk::TokenList& list, int type, int tag) {
  if (list.count == 0) return;
  const int mark = out.pos;
  for (int i = list.count - 1; i >= 0; --i) {
    const Body* body = vrisk::body_if<Body>(list.items[i], type);
    out.bytes(body->encoding.data, body->encoding.len);
  }
  out.wrap(mark, tag);
}

// sign0: the whole signedData ContentInfo ending at out.pos.
void sign0(Writer& out, vrisk::TokenBody& token, const unsigned char* content, int length,
           int options) {
  // The content as the verifier digests it: the data, or the content of the
  // element inside a given ContentInfo.
  int inner_type = vrisk::kP7Data;
  Vrisk_item_t region{const_cast<unsigned char*>(content), length};
  if ((options & kRawContent) == 0) {
    if (content == nullptr || length < 0) {
      out.status = Vrisk_ERR_UNSUPPORTED;
      return;
    }
    const int found = vrisk::p7_content_region(content, length, &inner_type, &region);
    if (found != 1) {
      out.status = found < 0 ? found : Vrisk_ERR_UNSUPPORTED;
      return;
    }
  }
  vrisk::ContentDigests digests(region);
  const int end = out.pos;
  const int signers_mark = out.pos;
  for (int i = token.signerInfos.count - 1; i >= 0 && out.ok(); --i) {
    formatSingleSigner(out, *vrisk::signer_info_of(token.signerInfos.items[i]), inner_type,
                       digests);
  }
  out.wrap(signers_mark, 0x31);
  write_encodings<vrisk::CrlBody>(out, token.crls, Vrisk_T_CRL, 0xA1);
  write_encodings<vrisk::CertificateBody>(out, token.certificates, Vrisk_T_CERTIFICATE, 0xA0);
  if (!out.ok()) return;
  if ((options & kRawContent) != 0) {
    Vrisk_asn1elem_t slot = slot_of(content, length);
    out.format(
        content != nullptr ? "30(06092A864886F70D010701 A0(04[0]))" : "30(06092A864886F70D010701)",
        &slot);
  } else {
    out.bytes(content, length);
  }
  formatDigests(out, token.signerInfos);
  out.format("020101", nullptr);
  out.wrap(end, 0x30);
  out.wrap(end, 0xA0);
  out.format("06092A864886F70D010702", nullptr);
  out.wrap(end, 0x30);
}

}  // namespace

int Vrisk_p7_sign(void* token, const unsigned char* content, int length, unsigned char* buffer,
                  int capacity, int options) {
  vrisk::TokenBody* body = vrisk::token_of(token);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if ((buffer == nullptr && capacity != 0) || capacity < 0 || options < 0 || options >= 32 ||
      body->signerInfos.count == 0 || length < 0 ||
      ((options & kRawContent) != 0 && content == nullptr && length != 0)) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  Writer measure{nullptr, 0};
  sign0(measure, *body, content, length, options);
  if (!measure.ok()) return measure.status;
  const int size = -measure.pos;
  if (buffer == nullptr) return size;
  if (capacity < size) return capacity - size;
  Writer out{buffer, size};
  sign0(out, *body, content, length, options);
  if (!out.ok()) return out.status;
  // DSA signatures can come out shorter than measured.
  if (out.pos > 0) std::memmove(buffer, buffer + out.pos, static_cast<size_t>(size - out.pos));
  return size - out.pos;
}
