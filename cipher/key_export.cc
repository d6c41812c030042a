// Writing key objects out: PKCS#1, PKCS#8, SubjectPublicKeyInfo, the
// AlgorithmIdentifier of DSA and Diffie-Hellman parameters, and the row of
// length-prefixed fields.
#include <cstring>
#include <vector>

#include "cipher/asn1_internal.h"
#include "cipher/dl_internal.h"
#include "cipher/object_block.h"
#include "cipher/rsa_internal.h"

namespace {

constexpr int kQ = vrisk::kDsaSubgroupDigits;

// Scratch that may hold private key material; wiped when it goes.
struct Scratch {
  std::vector<unsigned char> bytes;
  explicit Scratch(size_t size) : bytes(size) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { vrisk::secure_zero(bytes.data(), bytes.size()); }
};

Vrisk_asn1elem_t number_slot(const bn_digit* digits, int count) {
  Vrisk_asn1elem_t slot{};
  slot.value = reinterpret_cast<unsigned char*>(const_cast<bn_digit*>(digits));
  slot.len = digits != nullptr ? count : 0;
  slot.func = asn1_encodeInt;
  return slot;
}

Vrisk_asn1elem_t bytes_slot(const unsigned char* bytes, int length) {
  Vrisk_asn1elem_t slot{};
  slot.value = const_cast<unsigned char*>(bytes);
  slot.len = length;
  return slot;
}

// Formats into scratch of the given size and copies out what fits.
int format_out(const char* format, Vrisk_asn1elem_t* slots, int scratchSize, unsigned char* output,
               int size) {
  Scratch scratch(static_cast<size_t>(scratchSize));
  const int start = Vrisk_asn1_format(format, scratch.bytes.data(), scratchSize, slots);
  if (start < 0) return Vrisk_ERR_BAD_FORM;
  const int length = scratchSize - start;
  if (length > size || output == nullptr) return size - length;
  std::memcpy(output, scratch.bytes.data() + start, static_cast<size_t>(length));
  return length;
}

// The row of fields: each a 2-byte length and the value's minimal bytes.
int export_fields(const bn_digit* const* values, const int* counts, int fields,
                  unsigned char* output, int size) {
  int needed = 0;
  for (int i = 0; i < fields; ++i) needed += 2 + bn_byteLen(values[i], counts[i]);
  if (needed > size || output == nullptr) return size - needed;
  int at = 0;
  for (int i = 0; i < fields; ++i) {
    const int length = bn_byteLen(values[i], counts[i]);
    output[at] = static_cast<unsigned char>(length >> 8);
    output[at + 1] = static_cast<unsigned char>(length);
    if (length > 0) bn_writeData(output + at + 2, length, values[i], counts[i]);
    at += 2 + length;
  }
  return at;
}

int export_rsa(void* key, int type, int format, unsigned char* output, int size) {
  auto* pub = static_cast<vrisk::RsaPublicKeyBody*>(key);
  if (format == 8) {
    const bn_digit* values[] = {pub->n, pub->e};
    const int counts[] = {pub->modulusDigits, pub->exponentDigits};
    return export_fields(values, counts, 2, output, size);
  }
  Vrisk_asn1elem_t slots[9] = {};
  if (format == 3) {
    slots[0] = number_slot(pub->n, pub->modulusDigits);
    slots[1] = number_slot(pub->e, pub->exponentDigits);
    slots[2] = bytes_slot(AlgId_rsaEncryption, sizeof(AlgId_rsaEncryption));
    return format_out("30(X[2+]03(00 30(02[0&]02[1&])))", slots,
                      pub->modulusBytes + 4 * pub->exponentDigits + 64, output, size);
  }
  if (format != 1 && format != 2) return Vrisk_ERR_BAD_FORM;
  if (type != Vrisk_T_RSA_PRIVATE) return Vrisk_ERR_BAD_FORM;
  auto* priv = static_cast<vrisk::RsaPrivateKeyBody*>(key);
  const int h = priv->primeDigits;
  slots[0] = number_slot(priv->n, priv->modulusDigits);
  slots[1] = number_slot(priv->e, priv->exponentDigits);
  slots[2] = number_slot(priv->d, priv->modulusDigits);
  slots[3] = number_slot(priv->p, h);
  slots[4] = number_slot(priv->q, h);
  slots[5] = number_slot(priv->dp, h);
  slots[6] = number_slot(priv->dq, h);
  slots[7] = number_slot(priv->qinv, h);
  slots[8] = bytes_slot(AlgId_rsaEncryption, sizeof(AlgId_rsaEncryption));
  const int scratch = 5 * priv->modulusBytes + 4 * priv->exponentDigits + 128;
  if (format == 1) {
    return format_out("30(02010002[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&])", slots, scratch,
                      output, size);
  }
  return format_out("30(020100X[8+]04(30(02010002[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&])))",
                    slots, scratch, output, size);
}

int export_dl(void* key, int type, int format, unsigned char* output, int size) {
  auto* body = static_cast<vrisk::DlKeyBody*>(key);
  const bool dsa = vrisk::parent_type(type) == Vrisk_T_DSA;
  const bool is_private = type == Vrisk_T_DSA_PRIVATE || type == Vrisk_T_DH_PRIVATE;
  const bool is_key = is_private || type == Vrisk_T_DSA_PUBLIC || type == Vrisk_T_DH_PUBLIC;
  const int n = body->pDigits;
  if (format == 8) {
    if (dsa || !is_key) return Vrisk_ERR_WRONG_TYPE;
    if (bn_trimDigits(body->y, n) == 0 &&
        (!is_private ||
         vrisk::dl_public_value(body, vrisk::dl_exponent_digits(*body, type)) != 0)) {
      return Vrisk_ERR_WRONG_TYPE;
    }
    const bn_digit* values[] = {body->p, body->g, body->y};
    const int counts[] = {n, n, n};
    return export_fields(values, counts, 3, output, size);
  }
  const int x_digits = vrisk::dl_private_digits(type, n);
  const int scratch = 3 * body->pBytes + 128 + (dsa ? 0 : body->pBytes);
  Vrisk_asn1elem_t slots[6] = {};
  const unsigned char* identifier = dsa ? AlgId_x9_57_dsa : AlgId_dhKeyAgreement;
  const int oid_length = identifier[3] + 2;
  if (dsa) {
    slots[0] = number_slot(body->p, n);
    slots[1] = number_slot(body->q, kQ);
    slots[2] = number_slot(body->g, n);
    slots[3] = number_slot(body->x, kQ);
    slots[4] = number_slot(body->y, n);
    slots[5] = bytes_slot(identifier + 2, oid_length);
    if (format == 2) {
      if (!is_private) return Vrisk_ERR_BAD_FORM;
      return format_out("30(020100 30(X[5+]30(02[0&]02[1&]02[2&]))04(02[3&]))", slots, scratch,
                        output, size);
    }
    if (format == 3) {
      if (!is_key) return Vrisk_ERR_BAD_FORM;
      return format_out("30(30(X[5+]30(02[0&]02[1&]02[2&]))03(00 02[4&]))", slots, scratch, output,
                        size);
    }
    return format_out("30(X[5+]30(02[0&]02[1&]02[2&]))", slots, scratch, output, size);
  }
  slots[0] = number_slot(body->p, n);
  slots[1] = number_slot(body->g, n);
  slots[2] = number_slot(body->x, x_digits);
  slots[3] = number_slot(body->y, n);
  slots[4] = bytes_slot(identifier + 2, oid_length);
  if (format == 2) {
    if (!is_private) return Vrisk_ERR_BAD_FORM;
    return format_out("30(020100 30(X[4+]30(02[0&]02[1&]))04(02[2&]))", slots, scratch, output,
                      size);
  }
  if (format == 3) {
    if (!is_key) return Vrisk_ERR_BAD_FORM;
    if (bn_trimDigits(body->y, n) == 0 &&
        (!is_private ||
         vrisk::dl_public_value(body, vrisk::dl_exponent_digits(*body, type)) != 0)) {
      return Vrisk_ERR_BAD_FORM;
    }
    return format_out("30(30(X[4+]30(02[0&]02[1&]))03(00 02[3&]))", slots, scratch, output, size);
  }
  return format_out("30(X[4+]30(02[0&]02[1&]))", slots, scratch, output, size);
}

}  // namespace

int Vrisk_exportKey(void* key, int format, unsigned char* output, int size) {
  if (size < 0) return Vrisk_ERR_UNSUPPORTED;
  const int type = Vrisk_getType(key);
  const int family = key != nullptr ? vrisk::parent_type(type) : -1;
  if (family == Vrisk_T_RSA && type != Vrisk_T_RSA)
    return export_rsa(key, type, format, output, size);
  if ((family == Vrisk_T_DSA || family == Vrisk_T_DH) && type != Vrisk_T_DSA &&
      type != Vrisk_T_DH) {
    return export_dl(key, type, format, output, size);
  }
  return format == 8 ? Vrisk_ERR_WRONG_TYPE : Vrisk_ERR_NOT_A_KEY;
}
