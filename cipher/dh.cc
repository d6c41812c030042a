// Diffie-Hellman: parameters (generated as DSA parameters, or a built-in
// group), key generation and the agreement. The peer's value is checked
// before it is used: 1 < y < p - 1, and y^q = 1 when the group has a q, so
// a peer cannot push the secret into a small subgroup.
#include "cipher/dl_internal.h"
#include "cipher/object_block.h"
#include "cipher/wiped.h"

namespace vrisk {
int dl_keygen(void** handle, void* context, void* parameters, int bits, int privateType);
}

namespace {

bool peer_value_acceptable(const vrisk::DlKeyBody& key, const bn_digit* y) {
  const int n = key.pDigits;
  bn_digit p_minus_1[bn_MAX_DIGITS];
  bn_sub_1(p_minus_1, key.p, n, 1);
  const int length = bn_trimDigits(y, n);
  if (length == 0 || (length == 1 && y[0] == 1) || bn_cmp(y, p_minus_1, n) >= 0) return false;
  if (!vrisk::dl_has_subgroup(key)) return true;
  bn_digit power[bn_MAX_DIGITS];
  if (bn_sqrmulExp(power, y, key.q, vrisk::kDsaSubgroupDigits, key.p, n) != 0) return false;
  return bn_trimDigits(power, n) == 1 && power[0] == 1;
}

}  // namespace

int Vrisk_dhParamGen(void** handle, void* context, int bits) {
  if (bits < 0) return builtParameters(handle, context, Vrisk_T_DH_PARAMS, bits);
  const int status = Vrisk_dsaParamGen(handle, context, bits, nullptr, nullptr);
  if (status < 0) return status;
  vrisk::dl_retype(static_cast<vrisk::DlKeyBody*>(*handle), Vrisk_T_DH_PARAMS);
  return 0;
}

int Vrisk_dhKeyGen(void** handle, void* context, void* parameters, int bits) {
  if (parameters == nullptr && bits < 0) {
    if (context == nullptr || Vrisk_getType(context) != Vrisk_T_SW_CONTEXT) {
      return Vrisk_ERR_UNSUPPORTED;
    }
    const int status = builtParameters(handle, context, Vrisk_T_DH_PARAMS, bits);
    if (status < 0) return status;
    // Keygen from the group just made, into the same handle: the group is
    // copied first, so make it a separate object.
    void* group = *handle;
    *handle = nullptr;
    const int result = vrisk::dl_keygen(handle, context, group, 0, Vrisk_T_DH_PRIVATE);
    Vrisk_dispose(&group);
    return result;
  }
  return vrisk::dl_keygen(handle, context, parameters, bits, Vrisk_T_DH_PRIVATE);
}

int Vrisk_dh(void* key, const unsigned char* peer, int length, unsigned char* out) {
  const int type = Vrisk_getType(key);
  auto* body = static_cast<vrisk::DlKeyBody*>(key);
  const int n = body != nullptr ? body->pDigits : 0;
  if (peer != nullptr) {
    if (type != Vrisk_T_DH_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
    if (length < 0 || length > body->pBytes) return Vrisk_ERR_UNSUPPORTED;
    if (out == nullptr) return body->pBytes;
    bn_digit y[bn_MAX_DIGITS];
    if (bn_readData(y, n, peer, length) < 0 || !peer_value_acceptable(*body, y)) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    vrisk::WipedDigits<bn_MAX_DIGITS> secret;
    const int x_digits = vrisk::dl_exponent_digits(*body, type);
    if (bn_montgomeryExp(secret.data(), y, body->x, x_digits, body->p, n, body->montgomeryP) != 0) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    bn_writeData(out, body->pBytes, secret.data(), n);
    return body->pBytes;
  }
  if (type != Vrisk_T_DH_PUBLIC && type != Vrisk_T_DH_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
  if (out == nullptr) return body->pBytes;
  if (bn_trimDigits(body->y, n) == 0) {
    if (type != Vrisk_T_DH_PRIVATE) return Vrisk_ERR_BAD_ARGUMENT;
    if (vrisk::dl_public_value(body, vrisk::dl_exponent_digits(*body, type)) != 0) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
  }
  bn_writeData(out, body->pBytes, body->y, n);
  return body->pBytes;
}
