// Comparison of keys within one family, and the key-pair test.
#include <utility>

#include "cipher/key_bodies.h"
#include "cipher/object_block.h"
#include "cipher/vrisk.h"

namespace vrisk {

// Tells how far two keys agree and whether they form a pair. Vrisk_compare answers 3 for equal
// keys of one type, 2 when b is of a higher type and agrees in the parts a has, 1 when the
// compared parts differ, and 0 when the two are not comparable. Both tests rest on this function,
// which ignores leading zero digits: a 34-digit vector with two zero top digits equals its
// 32-digit form, and null equals zero.
bool numbers_equal(const bn_digit* a, int na, const bn_digit* b, int nb) {
  const int ta = a == nullptr ? 0 : bn_trimDigits(a, na);
  const int tb = b == nullptr ? 0 : bn_trimDigits(b, nb);
  return ta == tb && (ta == 0 || bn_cmp(a, b, ta) == 0);
}

}  // namespace vrisk

namespace {

using vrisk::DlKeyBody;
using vrisk::kDsaSubgroupDigits;
using vrisk::numbers_equal;
using vrisk::RsaPrivateKeyBody;
using vrisk::RsaPublicKeyBody;

bool rsa_public_parts_equal(const RsaPublicKeyBody& a, const RsaPublicKeyBody& b) {
  return numbers_equal(a.n, a.modulusDigits, b.n, b.modulusDigits) &&
         numbers_equal(a.e, a.exponentDigits, b.e, b.exponentDigits);
}

// The prime vectors are compared over their own digit count (a key without
// primes has none to compare), so no vector is read past its end.
bool rsa_private_parts_equal(const RsaPrivateKeyBody& a, const RsaPrivateKeyBody& b) {
  return numbers_equal(a.d, a.modulusDigits, b.d, b.modulusDigits) &&
         numbers_equal(a.p, a.primeDigits, b.p, b.primeDigits) &&
         numbers_equal(a.q, a.primeDigits, b.q, b.primeDigits);
}

// q takes part only when dsa is set; Diffie-Hellman keys are matched on p and g alone.
bool dl_parameters_equal(const DlKeyBody& a, const DlKeyBody& b, bool dsa) {
  return numbers_equal(a.p, a.pDigits, b.p, b.pDigits) &&
         (!dsa || numbers_equal(a.q, kDsaSubgroupDigits, b.q, kDsaSubgroupDigits)) &&
         numbers_equal(a.g, a.pDigits, b.g, b.pDigits);
}

// The parts that a's type names, compared with the same parts of b.
bool compared_parts_equal(void* a, void* b, int type_a, int type_b) {
  switch (type_a) {
    case Vrisk_T_RSA_PUBLIC: {
      auto* ka = vrisk::body_if<RsaPublicKeyBody>(a, type_a);
      // b may be a private key here. The cast relies on the shared leading fields and on the
      // capacity check that Vrisk_compare makes first.
      auto* kb = static_cast<RsaPublicKeyBody*>(b);
      return ka != nullptr && rsa_public_parts_equal(*ka, *kb);
    }
    case Vrisk_T_RSA_PRIVATE: {
      auto* ka = vrisk::body_if<RsaPrivateKeyBody>(a, type_a);
      auto* kb = vrisk::body_if<RsaPrivateKeyBody>(b, type_b);
      return ka != nullptr && kb != nullptr && rsa_private_parts_equal(*ka, *kb) &&
             rsa_public_parts_equal(*reinterpret_cast<RsaPublicKeyBody*>(ka),
                                    *reinterpret_cast<RsaPublicKeyBody*>(kb));
    }
    default:
      break;
  }
  auto* ka = vrisk::body_if<DlKeyBody>(a, type_a);
  auto* kb = vrisk::body_if<DlKeyBody>(b, type_b);
  if (ka == nullptr || kb == nullptr) return false;
  const bool dsa = vrisk::parent_type(type_a) == Vrisk_T_DSA;
  // The cases fall through from most to least specific: a private key compares x, y and the
  // parameters, a public key y and the parameters, a parameter object the parameters alone. The
  // type of a decides, so parameters compared with a private key never touch y or x.
  switch (type_a) {
    case Vrisk_T_DSA_PRIVATE:
    case Vrisk_T_DH_PRIVATE: {
      // A DSA private value has 5 digits whatever the size of p, whereas a Diffie-Hellman one is
      // read over the digits of p. Using pDigits for DSA would run past the end of x.
      const int x_digits = dsa ? kDsaSubgroupDigits : ka->pDigits;
      const int x_digits_b = dsa ? kDsaSubgroupDigits : kb->pDigits;
      if (!numbers_equal(ka->x, x_digits, kb->x, x_digits_b)) return false;
      [[fallthrough]];
    }
    case Vrisk_T_DSA_PUBLIC:
    case Vrisk_T_DH_PUBLIC:
      if (!numbers_equal(ka->y, ka->pDigits, kb->y, kb->pDigits)) return false;
      [[fallthrough]];
    default:
      return dl_parameters_equal(*ka, *kb, dsa);
  }
}

}  // namespace

int Vrisk_compare(void* a, void* b) {
  if (a == nullptr && b == nullptr) return 3;
  if (a == nullptr || b == nullptr) return 0;
  const int type_a = Vrisk_getType(a);
  const int type_b = Vrisk_getType(b);
  const int family = vrisk::parent_type(type_a);
  // The order of the arguments matters: a public key against its private key can give 2, but the
  // private key first gives 0.
  if (family != vrisk::parent_type(type_b) ||
      vrisk::parent_type(family) != Vrisk_T_ASYMMETRIC_KEY || type_b < type_a) {
    return 0;
  }
  // The RSA public body is the leading part of the private one.
  if (family == Vrisk_T_RSA && vrisk::header_of(b)->capacity < sizeof(RsaPublicKeyBody)) return 0;
  if (!compared_parts_equal(a, b, type_a, type_b)) return 1;
  return type_a == type_b ? 3 : 2;
}

int Vrisk_isKeyPair(void* a, void* b) {
  if (a == nullptr || b == nullptr) return 0;
  int type_a = Vrisk_getType(a);
  int type_b = Vrisk_getType(b);
  // Sorting by type puts the public key first, so callers may pass the two in either order.
  if (type_a > type_b) {
    std::swap(a, b);
    std::swap(type_a, type_b);
  }
  if (type_a == Vrisk_T_RSA_PUBLIC && type_b == Vrisk_T_RSA_PRIVATE) {
    auto* pub = vrisk::body_if<RsaPublicKeyBody>(a, type_a);
    auto* priv = vrisk::body_if<RsaPrivateKeyBody>(b, type_b);
    return pub != nullptr && priv != nullptr &&
           numbers_equal(pub->n, pub->modulusDigits, priv->n, priv->modulusDigits);
  }
  if (type_a == Vrisk_T_DSA_PUBLIC && type_b == Vrisk_T_DSA_PRIVATE) {
    auto* pub = vrisk::body_if<DlKeyBody>(a, type_a);
    auto* priv = vrisk::body_if<DlKeyBody>(b, type_b);
    // The private body stores y as well, so the match needs no exponentiation with x.
    return pub != nullptr && priv != nullptr &&
           numbers_equal(pub->y, pub->pDigits, priv->y, priv->pDigits);
  }
  // Two keys of the same type, parameter objects and Diffie-Hellman keys end here.
  return 0;
}
