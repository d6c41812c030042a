// Equality of objects by the rule of their type.
#include <cstring>

#include "cipher/key_bodies.h"
#include "cipher/object_block.h"
#include "cipher/pki_bodies.h"
#include "cipher/vrisk.h"

namespace {

// Once the lengths match, a length of zero or below counts as equal without reading either data
// pointer, so both may be null.
bool items_equal(const Vrisk_item_t& a, const Vrisk_item_t& b) {
  if (a.len != b.len) return false;
  return a.len <= 0 || std::memcmp(a.data, b.data, static_cast<size_t>(a.len)) == 0;
}

// Both handles go through body_if, so a block too small for Body yields 0 and the rule never reads
// beyond it.
template <typename Body, typename Rule>
int equal_bodies(void* a, void* b, int type, Rule rule) {
  const Body* ba = vrisk::body_if<Body>(a, type);
  const Body* bb = vrisk::body_if<Body>(b, type);
  return ba != nullptr && bb != nullptr && rule(*ba, *bb) ? 1 : 0;
}

}  // namespace

// The result is 1 or 0, with no error code. Two nulls, or one handle given twice, are equal before
// any type is looked at, even for types that have no rule below.
int Vrisk_equals(void* a, void* b) {
  if (a == b) return 1;
  if (a == nullptr || b == nullptr) return 0;
  const int type = Vrisk_getType(a);
  if (type != Vrisk_getType(b)) return 0;
  using namespace vrisk;
  switch (type) {
    case Vrisk_T_CERTIFICATE:
      return equal_bodies<CertificateBody>(
          a, b, type, [](auto& x, auto& y) { return items_equal(x.signature, y.signature); });
    case Vrisk_T_CRL:
      return equal_bodies<CrlBody>(a, b, type, [](auto& x, auto& y) {
        return items_equal(x.signatureAlgorithm, y.signatureAlgorithm) &&
               items_equal(x.signature, y.signature);
      });
    // The inner keys are compared by a nested Vrisk_equals. An entry without a key equals nothing
    // but itself.
    case Vrisk_T_KEY_ENTRY:
      return equal_bodies<KeyEntryBody>(a, b, type, [](auto& x, auto& y) {
        return x.key != nullptr && y.key != nullptr && Vrisk_equals(x.key, y.key) == 1;
      });
    case Vrisk_T_SIGNER_INFO:
      return equal_bodies<SignerInfoBody>(a, b, type, [](auto& x, auto& y) {
        return items_equal(x.issuer, y.issuer) && items_equal(x.serialNumber, y.serialNumber);
      });
    // Private keys are read through the public body and the modulus alone decides. A public and a
    // private key of one pair are still unequal, because their types differed above.
    case Vrisk_T_RSA_PUBLIC:
    case Vrisk_T_RSA_PRIVATE:
      return equal_bodies<RsaPublicKeyBody>(a, b, type, [](auto& x, auto& y) {
        return numbers_equal(x.n, x.modulusDigits, y.n, y.modulusDigits);
      });
    case Vrisk_T_DSA_PUBLIC:
    case Vrisk_T_DSA_PRIVATE:
      return equal_bodies<DlKeyBody>(a, b, type, [](auto& x, auto& y) {
        return numbers_equal(x.y, x.pDigits, y.y, y.pDigits);
      });
    case Vrisk_T_BYTES: {
      const auto* x = body_if<ByteStringBody>(a, type);
      const auto* y = body_if<ByteStringBody>(b, type);
      if (x == nullptr || y == nullptr || x->length != y->length || x->length < 0) return 0;
      // The length word must describe bytes that lie inside the block.
      const uint32_t need = sizeof(ByteStringBody) + static_cast<uint32_t>(x->length);
      // One size serves both blocks, since the two lengths were found equal. The length is not
      // negative here, so the sum cannot wrap 32 bits.
      if (header_of(a)->capacity < need || header_of(b)->capacity < need) return 0;
      return std::memcmp(byte_string_bytes(x), byte_string_bytes(y),
                         static_cast<size_t>(x->length)) == 0
                 ? 1
                 : 0;
    }
    default:
      return 0;
  }
}
