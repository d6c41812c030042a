// What the RSA units share: making key objects, finishing imported or
// generated private keys, and the padding blocks of signatures.
#ifndef KELMO_CIPHER_RSA_INTERNAL_H
#define KELMO_CIPHER_RSA_INTERNAL_H

#include <cstring>

#include "cipher/key_bodies.h"
#include "cipher/vrisk.h"

namespace vrisk {

// Operation flags of _Vrisk_rsa.
inline constexpr int kRsaPrivate = 1;
inline constexpr int kRsaPublic = 2;
inline constexpr int kRsaIso9796 = 0x40;

// Padding values of the mode argument.
inline constexpr int kPadNone = 0;
inline constexpr int kPadPkcs1 = 0x20;
inline constexpr int kPadIso9796 = 0x40;
inline constexpr int kPadOaep = 0x60;
inline constexpr int kPaddingMask = 0xe0;
inline constexpr int kHashIdMask = 7;
inline constexpr int kHashFirst = 0x1000;

// Moves count bytes; an empty range reads no pointer, since an empty
// message may come as a null one.
inline void move_bytes(unsigned char* to, const unsigned char* from, int count) {
  if (count > 0) std::memmove(to, from, static_cast<size_t>(count));
}

// The padding of an encryption or decryption mode (none, PKCS#1 v1.5 or
// OAEP), or Vrisk_ERR_UNSUPPORTED for any other value or any bit outside
// the padding bits.
inline int encryption_padding(int mode) {
  const int padding = mode & kPaddingMask;
  if ((mode & ~kPaddingMask) != 0 ||
      (padding != kPadNone && padding != kPadPkcs1 && padding != kPadOaep)) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  return padding;
}

// Makes (or reuses, by the runtime's rule) an RSA key object with room
// for its digit vectors, lays out the pointers and zeroes every digit.
// Returns the body, or null when no memory is left.
RsaPublicKeyBody* rsa_make_public(void** handle, void* context, int modulusBytes, int modulusDigits,
                                  int exponentDigits);
RsaPrivateKeyBody* rsa_make_private(void** handle, void* context, int modulusBytes,
                                    int modulusDigits, int exponentDigits, int primeDigits);

// Checks and completes a private key whose vectors are filled: odd e of at
// least 3; without primes an odd n and a non-zero d; with primes odd p and
// q, the missing d, dp, dq and qinv computed (n = p * q when n is zero,
// otherwise n must equal p * q), and the Montgomery parameters of both
// primes. 0, or Vrisk_ERR_BAD_ARGUMENT when the key is unusable.
int rsa_finish_private(RsaPrivateKeyBody* key);
// Checks a public key: odd n above 1 and odd e of at least 3.
int rsa_check_public(const RsaPublicKeyBody* key);

// True for an odd e >= 3 given as digits.
bool rsa_exponent_usable(const bn_digit* e, int digits);

// Builds the k-byte ISO/IEC 9796:1991 block of a message of length bytes
// for a modulus of bits significant bits. The caller checks 16 L <= bits + 4.
void iso9796_block(unsigned char* block, int k, int bits, const unsigned char* message, int length);

// Builds the k-byte PKCS#1 v1.5 block of type 1: 00 01, FF bytes, 00, then
// the prefix and the data. At least minimumFill FF bytes, else
// Vrisk_ERR_DATA_LENGTH. 0 on success.
int pkcs1_signature_block(unsigned char* block, int k, const unsigned char* prefix,
                          int prefixLength, const unsigned char* data, int length, int minimumFill);

// The message of a signature operation after the optional hashing of
// kHashFirst: digest written to scratch (at least 64 bytes) and its length,
// or the message itself. Vrisk_ERR_UNSUPPORTED for an id without a function.
int rsa_signature_input(int mode, const unsigned char* message, int length, unsigned char* scratch,
                        const unsigned char** input);

// out (N digits) = x^e mod n for x below an odd n of N trimmed digits, by
// square-and-multiply in Montgomery form (variable time: public exponents
// only). 0, or -1 when the sizes are out of range or e is zero.
int rsa_public_exp(bn_digit* out, const bn_digit* x, const bn_digit* e, int ne, const bn_digit* n,
                   int N);
// The same with n's Montgomery parameters of factor 2 already built.
int rsa_public_exp_with(bn_digit* out, const bn_digit* x, const bn_digit* e, int ne,
                        const bn_digit* n, int N, const bn_digit* params);
// Its form on the digit Montgomery product, which processors without IFMA
// and sizes outside the 52-bit form run.
int rsa_public_exp_digits(bn_digit* out, const bn_digit* x, const bn_digit* e, int ne,
                          const bn_digit* n, int N, const bn_digit* params);

// out = a b R^-1 mod n (N trimmed digits) for a and b below n, with the
// key's Montgomery parameters of n.
void rsa_montgomery_product(bn_digit* out, const bn_digit* a, const bn_digit* b,
                            const RsaPrivateKeyBody& key, int N);
// The blinding pair of one private operation: factor = r^e R and inverse =
// r^-1 R mod n (N digits each) for an r that no other operation used, from
// the key's kept pair or made afresh. 0, or -1 when no pair can be made.
int rsa_blinding_pair(bn_digit* factor, bn_digit* inverse, RsaPrivateKeyBody& key, int N,
                      const unsigned char* input);

// SHA-1 of the empty string, OAEP's label hash (20 bytes).
const unsigned char* oaep_label_hash();

}  // namespace vrisk

#endif
