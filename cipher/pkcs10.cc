// PKCS#10 certification requests: writing and signing one, and reading one
// back with its signature checked.
#include <vector>

#include "cipher/asn1_internal.h"
#include "cipher/pki_internal.h"

// Builds and checks certification requests. Encoding wraps a subject, the signing key's public
// half and optional attributes into a version 0 request info, then passes that DER to
// Vrisk_x509_sign. Decoding scans the signed structure, imports the embedded key and verifies the
// request with that same key, so success shows that the requester held the private key, not who
// the requester is. Both directions use key format 3, which keeps the encoded and imported key
// layouts matched.
int Vrisk_p10_encodeAndSign(void* key, int mode, void* argument, const unsigned char* subject,
                            const unsigned char* attributes, unsigned char* buffer, int end) {
  if (subject == nullptr || end < 0) return Vrisk_ERR_UNSUPPORTED;
  // With -1 no outer bound is given, so the size comes from the element's own header; subject must
  // be one complete DER element.
  const int subject_length = asn1_elementSize(subject, -1);
  if (subject_length < 0) return subject_length;
  Vrisk_item_t attribute_content{nullptr, 0};
  if (attributes != nullptr) {
    const int attributes_length = asn1_elementSize(attributes, -1);
    if (attributes_length < 0) return attributes_length;
    // Only the content is kept, because the template writes its own A0 header: 31 02 05 00 goes
    // out as A0 02 05 00.
    const int content = tagRegion(attributes, attributes_length, &attribute_content.data);
    if (content < 0) return content;
    attribute_content.len = content;
  }
  void* signing_key = vrisk::pki_signing_key(key, true);
  const int type = Vrisk_getType(signing_key);
  if (signing_key == nullptr || (type != Vrisk_T_RSA_PRIVATE && type != Vrisk_T_DSA_PRIVATE)) {
    return Vrisk_ERR_WRONG_TYPE;
  }
  const int measured = Vrisk_exportKey(signing_key, 3, nullptr, 0);
  // With no buffer, the export reports the needed size as a negative number, so zero, a positive
  // result or an error code gives no usable size.
  if (measured >= 0 || asn1_isErrorCode(measured)) return Vrisk_ERR_WRONG_TYPE;
  const int info_length = -measured;
  std::vector<unsigned char> info(static_cast<size_t>(info_length));
  if (Vrisk_exportKey(signing_key, 3, info.data(), info_length) != info_length) {
    return Vrisk_ERR_WRONG_TYPE;
  }

  // An empty attribute set is written as an empty [0].
  static unsigned char empty = 0;
  Vrisk_asn1elem_t slots[3] = {};
  slots[0] = {0, subject_length, const_cast<unsigned char*>(subject), nullptr, nullptr};
  slots[1] = {0, info_length, info.data(), nullptr, nullptr};
  slots[2] = {0, attribute_content.len,
              attribute_content.data != nullptr ? attribute_content.data : &empty, nullptr,
              nullptr};
  // The 32 spare bytes cover the three version bytes plus the outer SEQUENCE and [0] headers.
  const int scratch_size = subject_length + info_length + attribute_content.len + 32;
  std::vector<unsigned char> scratch(static_cast<size_t>(scratch_size));
  // The formatter fills the buffer from its end and returns the offset of the first byte, hence
  // scratch.data() + start below.
  const int start =
      Vrisk_asn1_format("30(020100 X[0+]X[1+]A0[2])", scratch.data(), scratch_size, slots);
  if (start < 0) return asn1_isErrorCode(start) ? start : Vrisk_ERR_BAD_LENGTH;
  return Vrisk_x509_sign(key, mode, argument, scratch.data() + start, buffer, end);
}

// Returns 1 only for a verified request; the caller then owns *keyHandle and must dispose of it.
// The subject and attributes outputs are optional and are set only on success.
int Vrisk_p10_decodeAndVerify(void** keyHandle, void* context, unsigned char** subject,
                              unsigned char** attributes, const unsigned char* der) {
  if (keyHandle == nullptr || !vrisk::is_software_context(context) || der == nullptr) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  Vrisk_asn1elem_t slots[3] = {};
  const int scanned = Vrisk_asn1_scan("30(30(020100 30[0+]30[1+]A0[2+])30:03:)",
                                      const_cast<unsigned char*>(der), -1, slots);
  if (scanned < 0) return scanned;
  const int imported = Vrisk_importKey(keyHandle, context, 3, slots[1].value, slots[1].len);
  if (imported < 0) return imported;
  // The key has to be imported first, since the request is checked against the key it carries.
  const int verified = Vrisk_x509_verify(*keyHandle, der);
  if (verified != 1) {
    // The key of a request that does not verify is not handed out.
    Vrisk_dispose(keyHandle);
    return verified;
  }
  // Both results point into der at whole elements, header included, so they last only as long as
  // the caller's buffer.
  if (subject != nullptr) *subject = slots[0].value;
  if (attributes != nullptr) *attributes = slots[2].value;
  return 1;
}
