// DSA key generation, and the Diffie-Hellman key generation that shares it.
// The private value is uniform in [1, q - 1]; groups without a q (the
// built-in Diffie-Hellman groups) take a non-zero 160-bit value.
#include "cipher/dl_internal.h"
#include "cipher/object_block.h"

namespace vrisk {

int dl_keygen(void** handle, void* context, void* parameters, int bits, int privateType);

int dl_keygen(void** handle, void* context, void* parameters, int bits, int privateType) {
  if (context == nullptr || Vrisk_getType(context) != Vrisk_T_SW_CONTEXT) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  DlKeyBody* key = nullptr;
  if (parameters != nullptr) {
    // The two families share their layout: either kind of parameters (or a
    // key, which carries its parameters) gives a key of privateType.
    const int type = Vrisk_getType(parameters);
    const int family = parent_type(type);
    if ((family != Vrisk_T_DSA && family != Vrisk_T_DH) || type == Vrisk_T_DSA ||
        type == Vrisk_T_DH) {
      return Vrisk_ERR_WRONG_TYPE;
    }
    if (header_of(parameters)->context != context || (handle != nullptr && *handle == parameters)) {
      return Vrisk_ERR_UNSUPPORTED;
    }
    auto* source = static_cast<DlKeyBody*>(parameters);
    key = dl_make(handle, context, privateType, source->pDigits, true);
    if (key == nullptr) return Vrisk_ERR_NO_MEMORY;
    key->pBytes = source->pBytes;
    bn_copy(key->p, source->p, source->pDigits);
    if (dl_has_subgroup(*source)) {
      bn_copy(key->q, source->q, kDsaSubgroupDigits);
    } else {
      key->q = key->p;
    }
    bn_copy(key->g, source->g, source->pDigits);
    if (bn_montgomeryParams(key->montgomeryP, key->p, key->pDigits, 2) == 0) {
      Vrisk_dispose(handle);
      return Vrisk_ERR_BAD_ARGUMENT;
    }
  } else {
    const int status =
        Vrisk_dsaParamGen(handle, context, bits | Vrisk_DSA_WITH_KEY_ROOM, nullptr, nullptr);
    if (status < 0) return status;
    key = static_cast<DlKeyBody*>(*handle);
    dl_retype(key, privateType);
    dl_set_key_pointers(key, privateType);
  }
  int status = 0;
  if (dl_has_subgroup(*key)) {
    status = dl_random_below_q(key->x, key->q, context);
  } else {
    unsigned char bytes[20];
    do {
      status = Vrisk_rng(context, bytes, sizeof(bytes), nullptr);
      if (status >= 0) bn_readData(key->x, kDsaSubgroupDigits, bytes, sizeof(bytes));
    } while (status >= 0 && bn_trimDigits(key->x, kDsaSubgroupDigits) == 0);
    secure_zero(bytes, sizeof(bytes));
  }
  if (status >= 0) status = dl_public_value(key, kDsaSubgroupDigits);
  if (status < 0) {
    Vrisk_dispose(handle);
    return status;
  }
  return 0;
}

}  // namespace vrisk

int Vrisk_dsaKeyGen(void** handle, void* context, void* parameters, int bits) {
  return vrisk::dl_keygen(handle, context, parameters, bits, Vrisk_T_DSA_PRIVATE);
}
