// Sizes, copies, comparisons and equality of library objects, on key,
// digest, cipher and certificate bodies laid out as their families keep them.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "cipher/key_bodies.h"
#include "cipher/object_block.h"
#include "cipher/pki_bodies.h"
#include "cipher/symmetric_bodies.h"
#include "cipher/vrisk.h"

namespace {

using Digits = std::vector<bn_digit>;

struct Handle {
  void* value = nullptr;
  // The loop goes on until Vrisk_dispose has set the pointer to null, so one call that leaves the
  // pointer in place does not end the cleanup. An empty handle skips it.
  ~Handle() {
    while (value != nullptr) Vrisk_dispose(&value);
  }
};

// Places digit vectors after a body inside one block, as the key families do.
template <typename Body>
class KeyBlock {
 public:
  // Adds up the digits of all vectors and allocates one block of sizeof(Body) plus 4 bytes per
  // digit. For kModulus and kExponent that is 3 + 1 digits, or 16 bytes behind the body. A null
  // vector pointer counts as no digits.
  KeyBlock(Handle& handle, int type, std::initializer_list<const Digits*> vectors) {
    size_t digits = 0;
    for (const Digits* v : vectors) digits += v == nullptr ? 0 : v->size();
    body_ = static_cast<Body*>(
        Vrisk_new(&handle.value, nullptr, type, static_cast<int>(sizeof(Body) + 4 * digits)));
    // Only the body is cleared, so that fields a maker does not set read as zero or null. The
    // digit area behind it is filled later by place.
    std::memset(body_, 0, sizeof(Body));
    next_ = reinterpret_cast<bn_digit*>(body_ + 1);
  }
  Body* body() { return body_; }
  // Copies a vector to the next unused position and returns its address for a pointer field of the
  // body. Callers place only vectors that the constructor counted, since the block has room for
  // exactly those.
  bn_digit* place(const Digits& v) {
    bn_digit* start = next_;
    std::memcpy(start, v.data(), 4 * v.size());
    next_ += v.size();
    return start;
  }

 private:
  // The block belongs to the handle given to the constructor. A KeyBlock is just a writing
  // position over it, so it can go out of scope while the finished key lives on.
  Body* body_;
  bn_digit* next_;
};

// The fields that both RSA bodies open with.
template <typename Key>
Key* place_rsa_public_part(KeyBlock<Key>& block, const Digits& n, const Digits& e) {
  // The byte length is measured from the value, the digit count from the vector. kModulus gives 10
  // bytes and 3 digits, while {0, 0} still has 2 digits although its value is zero.
  Key* key = block.body();
  key->modulusBytes = bn_byteLen(n.data(), static_cast<int>(n.size()));
  key->modulusDigits = static_cast<int>(n.size());
  key->exponentDigits = static_cast<int>(e.size());
  key->n = block.place(n);
  key->e = block.place(e);
  return key;
}

void make_rsa_public(Handle& handle, const Digits& n, const Digits& e) {
  KeyBlock<vrisk::RsaPublicKeyBody> block(handle, Vrisk_T_RSA_PUBLIC, {&n, &e});
  place_rsa_public_part(block, n, e);
}

void make_rsa_private(Handle& handle, const Digits& n, const Digits& e, const Digits& d,
                      const Digits& p, const Digits& q) {
  // The list has to name every vector placed below, because it fixes the size of the block. Empty
  // primes add nothing to it.
  KeyBlock<vrisk::RsaPrivateKeyBody> block(handle, Vrisk_T_RSA_PRIVATE, {&n, &e, &d, &p, &q});
  auto* key = place_rsa_public_part(block, n, e);
  key->d = block.place(d);
  // One digit count serves both primes and is taken from p, so q must be passed with as many
  // digits as p. When both are empty the count is 0 and the pointers are null.
  key->primeDigits = static_cast<int>(p.size());
  key->p = p.empty() ? nullptr : block.place(p);
  key->q = q.empty() ? nullptr : block.place(q);
}

// Empty vectors mark parts a key lacks: parameters leave out y and x, and a public key normally
// leaves out x.
struct DlValues {
  Digits p, q, g, y, x;
};

// The type comes from the caller and is not checked against the parts supplied. Only the digit
// count of p is recorded here, so callers pad g and y to that length, as in {2, 0} beside a
// two-digit p.
void make_dl(Handle& handle, int type, const DlValues& v) {
  KeyBlock<vrisk::DlKeyBody> block(handle, type, {&v.p, &v.q, &v.g, &v.y, &v.x});
  auto* key = block.body();
  key->pBytes = bn_byteLen(v.p.data(), static_cast<int>(v.p.size()));
  key->pDigits = static_cast<int>(v.p.size());
  key->p = block.place(v.p);
  key->q = block.place(v.q);
  key->g = block.place(v.g);
  key->y = v.y.empty() ? nullptr : block.place(v.y);
  key->x = v.x.empty() ? nullptr : block.place(v.x);
}

// A pair of objects and the answer expected for them.
struct PairCase {
  // The objects are borrowed from handles in the calling test, which must outlive the call. Their
  // order matters, because Vrisk_compare can answer differently when a and b change places.
  void* a;
  void* b;
  int expected;
};

// Runs the operation on every pair.
void expect_pairs(int (*operation)(void*, void*), std::initializer_list<PairCase> cases) {
  for (const PairCase& c : cases) {
    EXPECT_EQ(operation(c.a, c.b), c.expected)
        << Vrisk_getType(c.a) << " vs " << Vrisk_getType(c.b);
  }
}

// A zeroed body of the given type, as a family's constructor would leave
// every field it does not set.
template <typename Body>
Body* zeroed_body(Handle& handle, int type) {
  // The block is exactly one body long and is cleared as a whole, so a test needs to set only the
  // fields that its comparison depends on.
  auto* body = static_cast<Body*>(Vrisk_new(&handle.value, nullptr, type, sizeof(Body)));
  std::memset(body, 0, sizeof(Body));
  return body;
}

// Digits run from least to most significant. The top digit 0xfff adds 12 bits to the 64 below it,
// which also explains the bytes: 4 + 4 + 2.
const Digits kModulus{0x12345679, 0x9abcdef0, 0x00000fff};  // 76 bits, 10 bytes
// Only the top digit differs, so a comparison that looked at the lower digits alone would take the
// two for equal.
const Digits kOtherModulus{0x12345679, 0x9abcdef0, 0x00000ffe};
const Digits kExponent{65537};

TEST(ObjectSize, KeysDigestsAndCipherKeys) {
  Handle rsa, zero_rsa, dsa, dh, aes, des;
  make_rsa_public(rsa, kModulus, kExponent);
  make_rsa_public(zero_rsa, Digits{0, 0}, kExponent);
  // The prime has 32 + 9 = 41 bits, since 0x1ff needs nine, and therefore fills 6 bytes: four from
  // the low digit and two from the high one.
  make_dl(dsa, Vrisk_T_DSA_PUBLIC, {{0xffffffff, 0x1ff}, Digits(5, 1), {2, 0}, {3, 0}, {}});
  make_dl(dh, Vrisk_T_DH_PARAMS, {{0xffffffff, 0xffffffff}, Digits(5, 1), {2, 0}, {}, {}});
  // The size of an AES key object is read from blockLength: 24 bytes, and so 192 bits.
  static_cast<vrisk::AesKeyBody*>(
      Vrisk_new(&aes.value, nullptr, Vrisk_T_AES_KEY, sizeof(vrisk::AesKeyBody)))
      ->blockLength = 24;
  Vrisk_new(&des.value, nullptr, Vrisk_T_DES_KEY, sizeof(vrisk::DesKeyBody));
  // These bodies are not cleared as a whole, so the option lists are zeroed separately to keep
  // leftover block contents from being read as options.
  std::memset(&static_cast<vrisk::DesKeyBody*>(des.value)->options, 0, sizeof(vrisk::OptionList));
  std::memset(&static_cast<vrisk::AesKeyBody*>(aes.value)->options, 0, sizeof(vrisk::OptionList));

  struct Case {
    void* object;
    int bytes, bits;
  } cases[] = {
      {rsa.value, 10, 76},
      {zero_rsa.value, 0, 0},
      {dsa.value, 6, 41},
      {dh.value, 8, 64},
      {aes.value, 24, 192},
      {nullptr, 0, 0},
      {des.value, Vrisk_ERR_UNSUPPORTED, Vrisk_ERR_UNSUPPORTED},
  };
  // The bit size of a number is its true length, not eight times its bytes: 76 bits go with 10
  // bytes. A type without a size gives the same error code from both functions.
  for (const Case& c : cases) {
    EXPECT_EQ(Vrisk_getSize(c.object), c.bytes);
    EXPECT_EQ(Vrisk_getBitSize(c.object), c.bits);
  }
  // For the hash types the answer is the input block length, not the digest length: SHA-256 gives
  // 64 although its digest has 32 bytes.
  const std::pair<int, int> digests[] = {{Vrisk_T_DIGEST_16, 16},
                                         {Vrisk_T_MD5, 64},
                                         {Vrisk_T_SHA1, 64},
                                         {Vrisk_T_SHA256, 64},
                                         {Vrisk_T_SHA384, 128},
                                         {Vrisk_T_SHA512, 128},
                                         {Vrisk_T_MD5_SHA1, Vrisk_ERR_UNSUPPORTED}};
  for (auto [type, bytes] : digests) {
    Handle state;
    // The state bytes are left unset, so the expected size can depend only on the type.
    Vrisk_new(&state.value, nullptr, type, 72);
    EXPECT_EQ(Vrisk_getSize(state.value), bytes) << type;
    EXPECT_EQ(Vrisk_getBitSize(state.value), bytes < 0 ? bytes : 8 * bytes) << type;
  }
}

// Counts runs of the hook, so the copy test can tell whether a copy disposed of a state that
// carries it.
int copied_hook_calls = 0;
void copied_hook(void*) {
  ++copied_hook_calls;
}

TEST(ObjectCopy, ClonesDigestStatesIntoNewOrReusedBlocks) {
  Handle context, source;
  ASSERT_EQ(Vrisk_getUnseededSwContext(&context.value), 0);
  auto* state =
      static_cast<unsigned char*>(Vrisk_new(&source.value, context.value, Vrisk_T_SHA256, 40));
  // Multiplying by 7 gives 40 different bytes, wrapping past 255 near the end: index 39 holds 273
  // - 256 = 17. A shifted or shortened copy would therefore show.
  for (int i = 0; i < 40; ++i) state[i] = static_cast<unsigned char>(i * 7);
  vrisk::header_of(state)->hook = copied_hook;

  Handle target;
  // The empty target makes the copy allocate its own block. Type, contents, context and hook must
  // all come across.
  ASSERT_EQ(Vrisk_copy(&target.value, source.value), 0);
  ASSERT_NE(target.value, source.value);
  EXPECT_EQ(Vrisk_getType(target.value), Vrisk_T_SHA256);
  EXPECT_EQ(std::memcmp(target.value, state, 40), 0);
  EXPECT_EQ(vrisk::header_of(target.value)->context, context.value);
  EXPECT_EQ(vrisk::header_of(target.value)->hook, copied_hook);

  // A single-reference target with room is reused in place.
  Handle roomy;
  // The target offers 72 bytes for a 40-byte state, so its address stays the same while its type
  // changes from SHA-512 to SHA-256.
  void* block = Vrisk_new(&roomy.value, nullptr, Vrisk_T_SHA512, 72);
  // From this reset on, neither the reuse nor the copy onto itself may run the hook. Disposing of
  // the source's state during a self-copy would raise the count.
  copied_hook_calls = 0;
  ASSERT_EQ(Vrisk_copy(&roomy.value, target.value), 0);
  EXPECT_EQ(roomy.value, block);
  EXPECT_EQ(std::memcmp(roomy.value, state, 40), 0);
  EXPECT_EQ(Vrisk_getType(roomy.value), Vrisk_T_SHA256);

  // Copying a state onto its own handle leaves it as it is.
  ASSERT_EQ(Vrisk_copy(&target.value, target.value), 0);
  EXPECT_EQ(std::memcmp(target.value, state, 40), 0);
  EXPECT_EQ(copied_hook_calls, 0);

  Handle pair, key;
  // The combined MD5 and SHA-1 state and RSA keys cannot be copied. A refused copy must leave the
  // empty target handle null.
  Vrisk_new(&pair.value, nullptr, Vrisk_T_MD5_SHA1, 16);
  make_rsa_public(key, kModulus, kExponent);
  Handle refused;
  EXPECT_EQ(Vrisk_copy(&refused.value, pair.value), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_copy(&refused.value, key.value), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(refused.value, nullptr);
}

TEST(KeyCompare, FamiliesTypesAndParts) {
  Handle pub, priv, other_pub, other_priv, no_primes;
  const Digits d{5, 6, 7}, p{11, 1}, q{13, 1};
  make_rsa_public(pub, kModulus, kExponent);
  make_rsa_private(priv, kModulus, kExponent, d, p, q);
  make_rsa_public(other_pub, kOtherModulus, kExponent);
  // Only q differs from the first private key, so an equal modulus, exponent, d and p are not
  // enough for a full match.
  make_rsa_private(other_priv, kModulus, kExponent, d, p, Digits{17, 1});
  make_rsa_private(no_primes, kModulus, kExponent, d, {}, {});

  const DlValues dsa{{0xffffffff, 0x1ff}, {1, 2, 3, 4, 5}, {2, 0}, {3, 0}, {9, 8, 7, 6, 5}};
  DlValues dsa_other_q = dsa;
  // The change is in the last of the five digits, so the whole of q has to be compared to find it.
  dsa_other_q.q[4] = 6;
  Handle dsa_params, dsa_pub, dsa_priv, dsa_pub_other_q, dh_params;
  make_dl(dsa_params, Vrisk_T_DSA_PARAMS, {dsa.p, dsa.q, dsa.g, {}, {}});
  make_dl(dsa_pub, Vrisk_T_DSA_PUBLIC, {dsa.p, dsa.q, dsa.g, dsa.y, {}});
  make_dl(dsa_priv, Vrisk_T_DSA_PRIVATE, dsa);
  // This object is tagged public although its block also carries x. The comparison goes by the tag
  // and finds the different q.
  make_dl(dsa_pub_other_q, Vrisk_T_DSA_PUBLIC, dsa_other_q);
  // Diffie-Hellman ignores q (the built-in groups have none).
  Handle dh_a, dh_b;
  make_dl(dh_a, Vrisk_T_DH_PARAMS, {dsa.p, dsa.q, dsa.g, {}, {}});
  make_dl(dh_b, Vrisk_T_DH_PARAMS, {dsa.p, dsa_other_q.q, dsa.g, {}, {}});

  // The answers mean: 3, both hold the same key; 2, the second extends the first, as a private key
  // does its public key or parameters; 1, same family but different values; 0, no such relation,
  // including different families and a second object that holds less. Thus public against private
  // gives 2, and the reverse gives 0.
  expect_pairs(Vrisk_compare, {
                                  {pub.value, priv.value, 2},
                                  {priv.value, pub.value, 0},
                                  {pub.value, other_pub.value, 1},
                                  {pub.value, pub.value, 3},
                                  {priv.value, other_priv.value, 1},
                                  {priv.value, no_primes.value, 1},
                                  {no_primes.value, no_primes.value, 3},
                                  {nullptr, nullptr, 3},
                                  {nullptr, pub.value, 0},
                                  {pub.value, dsa_pub.value, 0},
                                  {dsa_params.value, dsa_priv.value, 2},
                                  {dsa_pub.value, dsa_priv.value, 2},
                                  {dsa_priv.value, dsa_priv.value, 3},
                                  {dsa_pub.value, dsa_pub_other_q.value, 1},
                                  {dh_a.value, dh_b.value, 3},
                                  {dsa_params.value, dh_a.value, 0},
                              });
}

TEST(ObjectEquals, ByTheRuleOfEachType) {
  Handle pub, pub_same, pub_other, priv, dsa_pub, dsa_pub_same;
  make_rsa_public(pub, kModulus, kExponent);
  make_rsa_public(pub_same, kModulus, Digits{3});  // the exponent is not compared
  make_rsa_public(pub_other, kOtherModulus, kExponent);
  make_rsa_private(priv, kModulus, kExponent, {1}, {2}, {3});
  make_dl(dsa_pub, Vrisk_T_DSA_PUBLIC, {{7, 1}, Digits(5, 1), {2, 0}, {3, 0}, {}});
  // Here p, q and g all differ from the key above and only y is the same, yet the two must count
  // as equal: y alone decides for DSA public keys.
  make_dl(dsa_pub_same, Vrisk_T_DSA_PUBLIC, {{9, 1}, Digits(5, 2), {5, 0}, {3, 0}, {}});

  // The first two arrays hold the same bytes at different addresses, so equality must come from
  // the contents and not from the pointers. The third differs in its last byte.
  unsigned char signature_a[] = {0, 1, 2, 3}, signature_b[] = {0, 1, 2, 3},
                signature_c[] = {0, 1, 2, 4}, serial[] = {5, 6};
  auto certificate = [](Handle& h, unsigned char* signature) {
    auto* body = zeroed_body<vrisk::CertificateBody>(h, Vrisk_T_CERTIFICATE);
    body->signature = {signature, 4};
  };
  Handle cert_a, cert_b, cert_c;
  certificate(cert_a, signature_a);
  certificate(cert_b, signature_b);
  certificate(cert_c, signature_c);

  auto crl = [](Handle& h, unsigned char* algorithm, int algorithm_length, unsigned char* sig) {
    auto* body = zeroed_body<vrisk::CrlBody>(h, Vrisk_T_CRL);
    body->signatureAlgorithm = {algorithm, algorithm_length};
    body->signature = {sig, 4};
  };
  Handle crl_a, crl_b, crl_c;
  crl(crl_a, serial, 2, signature_a);
  crl(crl_b, serial, 2, signature_b);
  // The signature equals that of the other two lists, but the algorithm field is one byte long
  // instead of two, which is enough to make the lists unequal.
  crl(crl_c, serial, 1, signature_b);

  // The signature arrays serve as issuer names here. The third signer shares the serial number and
  // differs only in the issuer, so both parts count.
  auto signer = [](Handle& h, unsigned char* issuer, unsigned char* serial_bytes) {
    auto* body = zeroed_body<vrisk::SignerInfoBody>(h, Vrisk_T_SIGNER_INFO);
    body->issuer = {issuer, 4};
    body->serialNumber = {serial_bytes, 2};
  };
  Handle signer_a, signer_b, signer_c;
  signer(signer_a, signature_a, serial);
  signer(signer_b, signature_b, serial);
  signer(signer_c, signature_c, serial);

  auto entry = [](Handle& h, void* key) {
    auto* body = zeroed_body<vrisk::KeyEntryBody>(h, Vrisk_T_KEY_ENTRY);
    // The key is borrowed without taking a reference; its own handle stays the owner.
    body->key = key;
  };
  Handle entry_a, entry_b, entry_c;
  entry(entry_a, pub.value);
  // This is a different key object from the one in the first entry, but equal to it by modulus, so
  // the two entries must be equal as well.
  entry(entry_b, pub_same.value);
  entry(entry_c, priv.value);

  // A byte string is a 4-byte length followed directly by the text without its terminator, so
  // "abc" takes 7 bytes.
  auto bytes = [](Handle& h, const char* text) {
    const int length = static_cast<int>(std::strlen(text));
    auto* body = static_cast<vrisk::ByteStringBody*>(
        Vrisk_new(&h.value, nullptr, Vrisk_T_BYTES, 4 + length));
    body->length = length;
    std::memcpy(reinterpret_cast<unsigned char*>(body) + 4, text, length);
  };
  Handle bytes_a, bytes_b, bytes_c;
  bytes(bytes_a, "abc");
  bytes(bytes_b, "abc");
  bytes(bytes_c, "abd");

  Handle digest_a, digest_b;
  // Both states are all zero and of the same type, yet the expected answer is 0: digest states do
  // not become equal through equal contents.
  std::memset(Vrisk_new(&digest_a.value, nullptr, Vrisk_T_SHA1, 28), 0, 28);
  std::memset(Vrisk_new(&digest_b.value, nullptr, Vrisk_T_SHA1, 28), 0, 28);

  // Equality also needs the same type: a public and a private key with one modulus give 0. Two
  // nulls are equal, while an object and a null are not.
  expect_pairs(Vrisk_equals, {
                                 {pub.value, pub.value, 1},
                                 {pub.value, pub_same.value, 1},
                                 {pub.value, pub_other.value, 0},
                                 {pub.value, priv.value, 0},
                                 {dsa_pub.value, dsa_pub_same.value, 1},
                                 {cert_a.value, cert_b.value, 1},
                                 {cert_a.value, cert_c.value, 0},
                                 {crl_a.value, crl_b.value, 1},
                                 {crl_a.value, crl_c.value, 0},
                                 {signer_a.value, signer_b.value, 1},
                                 {signer_a.value, signer_c.value, 0},
                                 {entry_a.value, entry_b.value, 1},
                                 {entry_a.value, entry_c.value, 0},
                                 {bytes_a.value, bytes_b.value, 1},
                                 {bytes_a.value, bytes_c.value, 0},
                                 {digest_a.value, digest_b.value, 0},
                                 {pub.value, nullptr, 0},
                                 {nullptr, nullptr, 1},
                             });
}

TEST(KeyPair, PublicAndPrivateKeysOfOnePair) {
  Handle pub, priv, other_priv, dsa_pub, dsa_priv, dsa_other;
  make_rsa_public(pub, kModulus, kExponent);
  // The values for d, p and q are arbitrary small numbers that do not belong to the modulus. The
  // pair is still recognised, so the match rests on stored public values and not on a trial
  // calculation.
  make_rsa_private(priv, kModulus, kExponent, {1}, {2}, {3});
  make_rsa_private(other_priv, kOtherModulus, kExponent, {1}, {2}, {3});
  make_dl(dsa_pub, Vrisk_T_DSA_PUBLIC, {{7, 1}, Digits(5, 1), {2, 0}, {3, 0}, {}});
  make_dl(dsa_priv, Vrisk_T_DSA_PRIVATE, {{7, 1}, Digits(5, 1), {2, 0}, {3, 0}, Digits(5, 4)});
  // Only y differs from the matching private key, 4 instead of 3, so the DSA pair must fail on
  // that value.
  make_dl(dsa_other, Vrisk_T_DSA_PRIVATE, {{7, 1}, Digits(5, 1), {2, 0}, {4, 0}, Digits(5, 4)});
  // A pair needs one public and one private key of the same family, in either order. A public key
  // with itself, an RSA key with a DSA key and a null all give 0.
  expect_pairs(Vrisk_isKeyPair, {
                                    {pub.value, priv.value, 1},
                                    {priv.value, pub.value, 1},
                                    {pub.value, other_priv.value, 0},
                                    {pub.value, pub.value, 0},
                                    {dsa_priv.value, dsa_pub.value, 1},
                                    {dsa_pub.value, dsa_other.value, 0},
                                    {pub.value, dsa_priv.value, 0},
                                    {nullptr, priv.value, 0},
                                });
}

}  // namespace
