// RSA key blobs and their conversions to and from standard DER.
//
// A blob is the security library's compact form of an RSA key (layout in
// FORMATS.md): a kind byte, the modulus length in bits, and the key's
// numbers as fixed-width big-endian fields. A public blob holds n and the
// public exponent as e - 2^16 in two bytes; a private blob holds p, q and
// d, from which n, e and the CRT values are computed again.
#include "rsa_blob.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "openssl_handles.h"
#include "quelt/cu/error.h"
#include "quelt/sec/qzseclib_msg.h"

namespace quelt_sec {
namespace {

// Converts RSA keys between the compact blob form and DER, with a libcrypto key as the middle
// step. From blob to DER, the C entry points go through convertBlob, which checks its pointers,
// has the key rebuilt from the blob's numbers and encodes it into the caller's buffer. In the
// other direction the DER is decoded first and the key's numbers are written out as fixed-width
// fields. The inner routines only return kBlob codes; the thread's error object is set in the
// outer layer, by conversionFailure. Blob pointers come without a length, so the caller must
// supply as many bytes as the header announces.
constexpr size_t kHeaderBytes = 3;
constexpr size_t kExponentBytes = 2;
// The two exponent bytes hold e - 65536: 65537 is stored as 00 01, and 131071 is the largest
// exponent that a public blob can express.
constexpr unsigned long kExponentBase = 1ul << 16;
constexpr unsigned long kExponentLimit = 1ul << 17;

// The bit count is big-endian: bytes 04 00 give 4 * 256 + 0 = 1024.
int blobBits(const unsigned char* blob) {
  return blob[1] << 8 | blob[2];
}

// An empty handle means that libcrypto could not allocate the number, so callers test the result
// before using it.
Bignum bignumFrom(const unsigned char* bytes, size_t length) {
  return Bignum(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
}

// BN_bn2binpad fills short numbers with leading zeros and returns -1 for a number wider than the
// field, so the comparison also catches a value that does not fit.
bool putFixed(const BIGNUM* number, unsigned char* out, size_t width) {
  return BN_bn2binpad(number, out, static_cast<int>(width)) == static_cast<int>(width);
}

// A key from libcrypto parameters of the selection (public key or pair).
int keyFromParams(OSSL_PARAM_BLD* build, int selection, Pkey* key) {
  Params params(OSSL_PARAM_BLD_to_param(build));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  // The caller's handle is replaced only after the import has succeeded; on failure it keeps what
  // it held.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, selection, params.get()) != 1)
    return kBlobNotAKey;
  key->reset(made);
  return kBlobOk;
}

// Expects a header that rsaBlobLength has accepted. For 1024 bits the exponent lies at offset 3
// and the 128 modulus bytes start at offset 5.
int publicKeyFromBlob(const unsigned char* blob, Pkey* key) {
  const int bits = blobBits(blob);
  const size_t modulus_bytes = static_cast<size_t>(bits) / 8;
  const unsigned long exponent = kExponentBase + (blob[3] << 8 | blob[4]);
  Bignum n = bignumFrom(blob + kHeaderBytes + kExponentBytes, modulus_bytes);
  Bignum e(BN_new());
  if (!n || !e || BN_set_word(e.get(), exponent) != 1) return kBlobNoMemory;
  // The modulus must use exactly the announced number of bits, so its top bit has to be set. An
  // even number cannot be the product of two odd primes.
  if (BN_num_bits(n.get()) != bits || !BN_is_odd(n.get())) return kBlobNotAKey;
  ParamBuild build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), "n", n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), "e", e.get()) != 1)
    return kBlobNoMemory;
  return keyFromParams(build.get(), EVP_PKEY_PUBLIC_KEY, key);
}

// Rebuilds the numbers that the blob leaves out. With p = 5, q = 11 and d = 7: n = 55, p - 1 = 4,
// q - 1 = 10, their product is 40 and their gcd 2, so lambda is 20 and e is 3, because 7 * 3 = 21
// leaves 1 modulo 20. The CRT exponents are 7 mod 4 = 3 and 7 mod 10 = 7. A d of 27, reduced
// modulo 40 instead of 20, gives the same e.
int privateKeyFromBlob(const unsigned char* blob, Pkey* key) {
  const int bits = blobBits(blob);
  const size_t modulus_bytes = static_cast<size_t>(bits) / 8;
  const size_t prime_bytes = modulus_bytes / 2;
  const unsigned char* fields = blob + kHeaderBytes;
  // The field order is p, q, d. For 1024 bits p and q take 64 bytes each and d takes 128, starting
  // right after the two primes.
  Bignum p = bignumFrom(fields, prime_bytes);
  Bignum q = bignumFrom(fields + prime_bytes, prime_bytes);
  Bignum d = bignumFrom(fields + modulus_bytes, modulus_bytes);
  // Values that would reveal the private key come from libcrypto's secure allocator; e is public
  // and needs no such memory.
  Bignum n(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new()), phi(BN_secure_new()),
      gcd(BN_secure_new()), lambda(BN_secure_new()), e(BN_new()), dp(BN_secure_new()),
      dq(BN_secure_new()), qinv(BN_secure_new());
  BnCtx ctx(BN_CTX_secure_new());
  if (!p || !q || !d || !n || !p1 || !q1 || !phi || !gcd || !lambda || !e || !dp || !dq || !qinv ||
      !ctx)
    return kBlobNoMemory;
  // A prime field of 0 or 1 would make p - 1 or q - 1 zero or negative, which the divisions below
  // cannot use, and a zero d has no inverse.
  if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0 ||
      BN_is_zero(d.get()))
    return kBlobNotAKey;
  // lambda(n) = lcm(p - 1, q - 1); e is d's inverse modulo it.
  if (BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1 || BN_num_bits(n.get()) != bits ||
      BN_sub(p1.get(), p.get(), BN_value_one()) != 1 ||
      BN_sub(q1.get(), q.get(), BN_value_one()) != 1 ||
      BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_div(lambda.get(), nullptr, phi.get(), gcd.get(), ctx.get()) != 1 ||
      !BN_mod_inverse(e.get(), d.get(), lambda.get(), ctx.get()) ||
      BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) != 1 ||
      BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) != 1 ||
      !BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()))
    return kBlobNotAKey;
  ParamBuild build(OSSL_PARAM_BLD_new());
  if (!build) return kBlobNoMemory;
  // libcrypto looks these numbers up by name, so the spelling matters, and so does the pairing:
  // exponent1 belongs to factor1 (p), and coefficient1 is the inverse of q modulo p. Exchanging p
  // and q in only some rows would give an inconsistent key.
  const std::pair<const char*, const BIGNUM*> parts[] = {{"n", n.get()},
                                                         {"e", e.get()},
                                                         {"d", d.get()},
                                                         {"rsa-factor1", p.get()},
                                                         {"rsa-factor2", q.get()},
                                                         {"rsa-exponent1", dp.get()},
                                                         {"rsa-exponent2", dq.get()},
                                                         {"rsa-coefficient1", qinv.get()}};
  for (const auto& [name, number] : parts)
    if (OSSL_PARAM_BLD_push_BN(build.get(), name, number) != 1) return kBlobNoMemory;
  return keyFromParams(build.get(), EVP_PKEY_KEYPAIR, key);
}

// The DER form of a key into a new malloc'd block.
int derOfKey(EVP_PKEY* key, bool is_private, sec_buffer_t der) {
  SecretBytes bytes;
  if (is_private) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (!info) return kBlobNotAKey;
    // The first call only measures. The second writes through cursor and moves it forward, which
    // is why the start of the block stays in bytes.
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    if (length > 0) {
      bytes = SecretBytes(static_cast<size_t>(length));
      unsigned char* cursor = bytes.data();
      i2d_PKCS8_PRIV_KEY_INFO(info, &cursor);
    }
    // Freed before the length is tested, so the failure path releases it too.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0) return kBlobNotAKey;
  } else {
    const int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0) return kBlobNotAKey;
    bytes = SecretBytes(static_cast<size_t>(length));
    unsigned char* cursor = bytes.data();
    i2d_PUBKEY(key, &cursor);
  }
  // The caller receives a separate malloc'd copy; the working copy, which may hold a private key,
  // is wiped when bytes goes out of scope.
  return fillBuffer(der, bytes.data(), bytes.size()) == SEC_E_OK ? kBlobOk : kBlobNoMemory;
}

// With a null pointer passed in, libcrypto allocates the number, and the returned handle owns it.
// A component the key lacks, such as the factors of a public key, leaves the handle empty.
Bignum keyNumber(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  EVP_PKEY_get_bn_param(key, name, &number);
  return Bignum(number);
}

}  // namespace

// A 1024-bit key gives 3 + 2 + 128 = 133 bytes for a public blob and 3 + 256 = 259 for a private
// one. Multiples of 16 bits keep half a modulus, the width of a prime field, at whole bytes.
size_t rsaBlobLength(const unsigned char* header) {
  const int bits = blobBits(header);
  if (bits == 0 || bits % 16 != 0) return 0;
  const size_t modulus_bytes = static_cast<size_t>(bits) / 8;
  if (header[0] == SEC_RSA_BLOB_PUBLIC) return kHeaderBytes + kExponentBytes + modulus_bytes;
  if (header[0] == SEC_RSA_BLOB_PRIVATE) return kHeaderBytes + 2 * modulus_bytes;
  return 0;
}

// The length check has already refused other kind bytes, so whatever is not private here is
// public.
int rsaKeyFromBlob(const unsigned char* blob, Pkey* key) {
  if (rsaBlobLength(blob) == 0) return kBlobNotAKey;
  return blob[0] == SEC_RSA_BLOB_PRIVATE ? privateKeyFromBlob(blob, key)
                                         : publicKeyFromBlob(blob, key);
}

int rsaDerFromBlob(const unsigned char* blob, int kind, sec_buffer_t der) {
  // Emptied before any check, so a failure leaves no stale pointer behind. Earlier contents are
  // not freed; that is up to the caller.
  der->length = 0;
  der->value = nullptr;
  // A blob of the other kind is refused, so a private blob passed for public output ends in an
  // error.
  if (blob[0] != kind) return kBlobNotAKey;
  Pkey key;
  if (int rc = rsaKeyFromBlob(blob, &key)) return rc;
  return derOfKey(key.get(), kind == SEC_RSA_BLOB_PRIVATE, der);
}

int rsaBlobFromKey(EVP_PKEY* key, int kind, SecretBytes* blob) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return kBlobNotAKey;
  Bignum n = keyNumber(key, "n");
  Bignum e = keyNumber(key, "e");
  if (!n || !e) return kBlobNotAKey;
  const int bits = BN_num_bits(n.get());
  // The header has two bytes for the bit count and the fields need whole bytes, so a 2048-bit
  // modulus passes while a 1020-bit one is refused.
  if (bits == 0 || bits % 16 != 0 || bits > 0xffff) return kBlobNotAKey;
  const size_t modulus_bytes = static_cast<size_t>(bits) / 8;
  unsigned char header[kHeaderBytes] = {static_cast<unsigned char>(kind),
                                        static_cast<unsigned char>(bits >> 8),
                                        static_cast<unsigned char>(bits)};
  *blob = SecretBytes(rsaBlobLength(header));
  std::memcpy(blob->data(), header, kHeaderBytes);
  unsigned char* fields = blob->data() + kHeaderBytes;
  if (kind == SEC_RSA_BLOB_PUBLIC) {
    // BN_get_word returns the largest word value when the number does not fit, and the upper limit
    // rejects that as well. Small exponents such as 3 lie below the base and cannot be stored.
    // Private blobs skip this test because they do not store e.
    const BN_ULONG exponent = BN_get_word(e.get());
    if (exponent < kExponentBase || exponent >= kExponentLimit) return kBlobNotAKey;
    fields[0] = static_cast<unsigned char>((exponent - kExponentBase) >> 8);
    fields[1] = static_cast<unsigned char>(exponent - kExponentBase);
    return putFixed(n.get(), fields + kExponentBytes, modulus_bytes) ? kBlobOk : kBlobNotAKey;
  }
  // A key that holds only the public half stops here, since it has no factors or d.
  Bignum p = keyNumber(key, "rsa-factor1");
  Bignum q = keyNumber(key, "rsa-factor2");
  Bignum d = keyNumber(key, "d");
  if (!p || !q || !d) return kBlobNotAKey;
  const size_t prime_bytes = modulus_bytes / 2;
  // Writes the fields in the order privateKeyFromBlob reads them. A prime wider than half the
  // modulus fails, so keys with unevenly sized primes are refused. After a failure the blob may be
  // partly filled, and only the return code tells.
  return putFixed(p.get(), fields, prime_bytes) &&
                 putFixed(q.get(), fields + prime_bytes, prime_bytes) &&
                 putFixed(d.get(), fields + modulus_bytes, modulus_bytes)
             ? kBlobOk
             : kBlobNotAKey;
}

}  // namespace quelt_sec

namespace {

// Sets the thread's error object for a failed conversion and returns its code.
int conversionFailure(int rc, const char* routine, size_t size) {
  // size is used only by the memory message. Codes without a case of their own, kBlobNotAKey among
  // them, are reported as key material that could not be decoded.
  switch (rc) {
    case quelt_sec::kBlobBadArgument:
      cu_set_error_1(rc, nullptr, QZSECLIB_CATALOG, QZSECLIB_SET, QZSECLIB_MSG_BAD_PARAMETER,
                     qzseclib_message_text(QZSECLIB_MSG_BAD_PARAMETER), routine, 1, 0u);
      break;
    case quelt_sec::kBlobNoMemory:
      cu_set_error_1(rc, nullptr, QZSECLIB_CATALOG, QZSECLIB_SET, QZSECLIB_MSG_NO_MEMORY,
                     qzseclib_message_text(QZSECLIB_MSG_NO_MEMORY), routine,
                     static_cast<int>(size));
      break;
    default:
      cu_set_error_1(rc, nullptr, QZSECLIB_CATALOG, QZSECLIB_SET, QZSECLIB_MSG_KEY_UNDECODED,
                     qzseclib_message_text(QZSECLIB_MSG_KEY_UNDECODED), __FILE__, __LINE__);
      break;
  }
  return rc;
}

int convertBlob(const unsigned char* blob, int kind, sec_buffer_t der, const char* routine) {
  if (!blob || !der) return conversionFailure(quelt_sec::kBlobBadArgument, routine, 0);
  const int rc = quelt_sec::rsaDerFromBlob(blob, kind, der);
  // blob is known to be non-null here, so its header can be read once more for the size.
  return rc == quelt_sec::kBlobOk ? 0
                                  : conversionFailure(rc, routine, quelt_sec::rsaBlobLength(blob));
}

}  // namespace

// On success der holds a SubjectPublicKeyInfo in a malloc'd block that belongs to the caller.
extern "C" int sec__generate_pub_spki(const unsigned char* blob, sec_buffer_t der) {
  return convertBlob(blob, SEC_RSA_BLOB_PUBLIC, der, "sec__generate_pub_spki");
}

// The private counterpart: the result is PKCS#8, unencrypted, so the caller has to protect the
// block as well as free it.
extern "C" int sec__generate_prv_crpld(const unsigned char* blob, sec_buffer_t der) {
  return convertBlob(blob, SEC_RSA_BLOB_PRIVATE, der, "sec__generate_prv_crpld");
}

// Takes DER of either half for a public blob, but needs a private key for a private one.
extern "C" int sec__generate_rsa_blob(const unsigned char* der, int32_t length, int kind,
                                      sec_buffer_t blob) {
  const char* routine = "sec__generate_rsa_blob";
  if (!der || length <= 0 || !blob || (kind != SEC_RSA_BLOB_PUBLIC && kind != SEC_RSA_BLOB_PRIVATE))
    return conversionFailure(quelt_sec::kBlobBadArgument, routine, 0);
  blob->length = 0;
  blob->value = nullptr;
  const unsigned char* cursor = der;
  quelt_sec::Pkey key;
  // For a public blob a SubjectPublicKeyInfo is tried first. If that fails, the private key forms
  // are tried, because a private key also contains n and e.
  if (kind == SEC_RSA_BLOB_PUBLIC) key.reset(d2i_PUBKEY(nullptr, &cursor, length));
  if (!key) {
    // The decoders work through a moving pointer, so the second attempt is set back to the first
    // byte.
    cursor = der;
    key.reset(d2i_AutoPrivateKey(nullptr, &cursor, length));
  }
  if (!key) return conversionFailure(quelt_sec::kBlobNotAKey, routine, 0);
  quelt_sec::SecretBytes bytes;
  int rc = quelt_sec::rsaBlobFromKey(key.get(), kind, &bytes);
  // The copy is made only from a complete blob; after an error in rsaBlobFromKey the output stays
  // {0, NULL}.
  if (rc == quelt_sec::kBlobOk && quelt_sec::fillBuffer(blob, bytes.data(), bytes.size()) != 0)
    rc = quelt_sec::kBlobNoMemory;
  return rc == quelt_sec::kBlobOk ? 0 : conversionFailure(rc, routine, bytes.size());
}
