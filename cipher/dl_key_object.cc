// DSA and Diffie-Hellman objects: one layout for both families, digits
// after the fixed fields in the order p, q, g, y, x, Montgomery parameters.
#include <cstring>

#include "cipher/dl_internal.h"
#include "cipher/object_block.h"

namespace vrisk {
namespace {

bool is_dh(int type) {
  return parent_type(type) == Vrisk_T_DH;
}

bool is_key_type(int type) {
  return type == Vrisk_T_DSA_PUBLIC || type == Vrisk_T_DSA_PRIVATE || type == Vrisk_T_DH_PUBLIC ||
         type == Vrisk_T_DH_PRIVATE;
}

bool is_private_type(int type) {
  return type == Vrisk_T_DSA_PRIVATE || type == Vrisk_T_DH_PRIVATE;
}

// The private value's room is the same for both families' layouts: the
// larger of 5 digits and p's, so an object keeps its layout when retyped.
int x_room(int pDigits) {
  return pDigits > kDsaSubgroupDigits ? pDigits : kDsaSubgroupDigits;
}

bn_digit* digits_of(DlKeyBody* body) {
  return reinterpret_cast<bn_digit*>(body + 1);
}

}  // namespace

int dl_private_digits(int type, int pDigits) {
  return is_dh(type) ? pDigits : kDsaSubgroupDigits;
}

DlKeyBody* dl_make(void** handle, void* context, int type, int pDigits, bool keyRoom) {
  const bool room = keyRoom || is_key_type(type);
  const long n = pDigits;
  const long digits = n + kDsaSubgroupDigits + n + (room ? n + x_room(pDigits) : 0) + 2 * n + 1;
  const long size = static_cast<long>(sizeof(DlKeyBody)) + digits * 4;
  auto* body = static_cast<DlKeyBody*>(Vrisk_new(handle, context, type, static_cast<int>(size)));
  if (body == nullptr) return nullptr;
  bn_digit* digit = digits_of(body);
  std::memset(digit, 0, static_cast<size_t>(digits) * 4);
  body->pBytes = pDigits * 4;
  body->pDigits = pDigits;
  body->p = digit;
  body->q = body->p + n;
  body->g = body->q + kDsaSubgroupDigits;
  body->montgomeryP = body->g + n;
  body->y = nullptr;
  body->x = nullptr;
  if (room) dl_set_key_pointers(body, type);
  return body;
}

void dl_set_key_pointers(DlKeyBody* body, int type) {
  // y and x follow the Montgomery parameters, so parameters without key
  // room end there.
  bn_digit* after = body->montgomeryP + 2 * body->pDigits + 1;
  body->y = is_key_type(type) ? after : nullptr;
  body->x = is_private_type(type) ? after + body->pDigits : nullptr;
}

void dl_retype(DlKeyBody* body, int type) {
  header_of(body)->type = type;
}

int dl_random_below_q(bn_digit* out, const bn_digit* q, void* context) {
  unsigned char bytes[20];
  for (;;) {
    const int drawn = Vrisk_rng(context, bytes, sizeof(bytes), nullptr);
    if (drawn < 0) return drawn;
    bn_readData(out, kDsaSubgroupDigits, bytes, sizeof(bytes));
    secure_zero(bytes, sizeof(bytes));
    if (bn_trimDigits(out, kDsaSubgroupDigits) != 0 && bn_cmp(out, q, kDsaSubgroupDigits) < 0) {
      return 0;
    }
  }
}

int dl_exponent_digits(const DlKeyBody& body, int type) {
  const int trimmed = bn_trimDigits(body.x, dl_private_digits(type, body.pDigits));
  return trimmed > kDsaSubgroupDigits ? trimmed : kDsaSubgroupDigits;
}

int dl_public_value(DlKeyBody* body, int xDigits) {
  return bn_montgomeryExp(body->y, body->g, body->x, xDigits, body->p, body->pDigits,
                          body->montgomeryP);
}

}  // namespace vrisk
