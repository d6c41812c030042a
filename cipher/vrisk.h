// Public interface of the cipher library.
//
// Every object of the library (contexts, generators, keys, digest states,
// certificates, tokens, ...) is one heap block: a small header followed by
// the body. A handle is the body's address. Constructors and Vrisk_dispose
// take the address of the caller's handle variable and fill or clear it.
//
// Every operation returns a signed 32-bit result: 0 or more is success (often
// a length or a count), a negative value is an error 0x80000000 | n (see the
// Vrisk_ERR_ constants). The library throws no exceptions.
//
// The big-number layer (bn_*) works on caller-owned digit vectors: unsigned
// 32-bit digits, least significant first, with the digit count passed beside
// the pointer. It never allocates from the heap; its scratch space lives on
// the stack and is bounded by bn_MAX_DIGITS.
#ifndef KELMO_CIPHER_VRISK_H
#define KELMO_CIPHER_VRISK_H

#include <cstdint>

// ---------------------------------------------------------------------------
// Result codes

constexpr int Vrisk_error(int n) {
  return static_cast<int>(0x80000000u | static_cast<unsigned>(n));
}

inline constexpr int Vrisk_ERR_VERSION = Vrisk_error(1);       // unsupported version field
inline constexpr int Vrisk_ERR_ALGORITHM = Vrisk_error(2);     // unknown algorithm / content type
inline constexpr int Vrisk_ERR_UNSUPPORTED = Vrisk_error(3);   // size, mode, type or context
inline constexpr int Vrisk_ERR_WRONG_TYPE = Vrisk_error(4);    // wrong object type
inline constexpr int Vrisk_ERR_BAD_ARGUMENT = Vrisk_error(5);  // bad argument, malformed input
inline constexpr int Vrisk_ERR_NO_MEMORY = Vrisk_error(6);     // out of memory
inline constexpr int Vrisk_ERR_DATA_LENGTH = Vrisk_error(7);   // does not fit modulus or block
inline constexpr int Vrisk_ERR_BAD_LENGTH = Vrisk_error(8);    // bad length
inline constexpr int Vrisk_ERR_DIGEST_TOO_LONG = Vrisk_error(10);  // digest over 20 bytes
inline constexpr int Vrisk_ERR_BAD_FORM = Vrisk_error(11);         // export form, armour, signer
inline constexpr int Vrisk_ERR_NOT_A_KEY = Vrisk_error(12);        // export of a non-key
inline constexpr int Vrisk_ERR_NOT_FOUND = Vrisk_error(13);        // option, attribute, signer
inline constexpr int Vrisk_ERR_INTEGRITY = Vrisk_error(14);        // container integrity check
inline constexpr int Vrisk_ERR_NO_RANDOMNESS = Vrisk_error(15);    // generator gives no bytes
inline constexpr int Vrisk_ERR_SIGNATURE_ALGORITHM = Vrisk_error(16);
inline constexpr int Vrisk_ERR_BAD_PADDING = Vrisk_error(16);  // PKCS#12 decryption
inline constexpr int Vrisk_ERR_TOKEN_MEMBERSHIP = Vrisk_error(17);
inline constexpr int Vrisk_ERR_DUPLICATE_KEY = Vrisk_error(18);
inline constexpr int Vrisk_ERR_ALREADY_PAIRED = Vrisk_error(19);
inline constexpr int Vrisk_ERR_BAD_TEMPLATE = Vrisk_error(20);
inline constexpr int Vrisk_ERR_TEMPLATE_MISMATCH = Vrisk_error(21);
inline constexpr int Vrisk_ERR_CONTENT_TYPE = Vrisk_error(22);
inline constexpr int Vrisk_ERR_HASH_ID = Vrisk_error(24);
inline constexpr int Vrisk_ERR_DUPLICATE_CRL = Vrisk_error(27);
inline constexpr int Vrisk_ERR_REVOKED = Vrisk_error(29);
inline constexpr int Vrisk_ERR_INDEFINITE_LENGTH = Vrisk_error(30);
inline constexpr int Vrisk_ERR_BUFFER_TOO_SMALL = Vrisk_error(31);

// ---------------------------------------------------------------------------
// Type codes (indices into Vrisk_RTI) of the objects the library makes or tests

inline constexpr int Vrisk_T_ROOT = 0;
inline constexpr int Vrisk_T_CONTEXT = 1;
inline constexpr int Vrisk_T_SW_CONTEXT = 2;
inline constexpr int Vrisk_T_ASYMMETRIC_KEY = 6;
inline constexpr int Vrisk_T_RSA = 7;
inline constexpr int Vrisk_T_RSA_PUBLIC = 8;
inline constexpr int Vrisk_T_RSA_PRIVATE = 9;
inline constexpr int Vrisk_T_DSA = 10;
inline constexpr int Vrisk_T_DSA_PARAMS = 11;
inline constexpr int Vrisk_T_DSA_PUBLIC = 12;
inline constexpr int Vrisk_T_DSA_PRIVATE = 13;
inline constexpr int Vrisk_T_DH = 14;
inline constexpr int Vrisk_T_DH_PARAMS = 15;
inline constexpr int Vrisk_T_DH_PUBLIC = 16;
inline constexpr int Vrisk_T_DH_PRIVATE = 17;
inline constexpr int Vrisk_T_DIGEST = 26;
inline constexpr int Vrisk_T_DIGEST_16 = 27;
inline constexpr int Vrisk_T_MD5 = 28;
inline constexpr int Vrisk_T_SHA1 = 29;
inline constexpr int Vrisk_T_SHA256 = 30;
inline constexpr int Vrisk_T_SHA384 = 31;
inline constexpr int Vrisk_T_SHA512 = 32;
inline constexpr int Vrisk_T_MD5_SHA1 = 33;
inline constexpr int Vrisk_T_HMAC = 38;
inline constexpr int Vrisk_T_RNG = 50;
inline constexpr int Vrisk_T_SYMMETRIC_KEY = 53;
inline constexpr int Vrisk_T_DES_KEY = 54;
inline constexpr int Vrisk_T_AES_KEY = 56;
inline constexpr int Vrisk_T_OPTIONS_67 = 67;
inline constexpr int Vrisk_T_OPTIONS_68 = 68;
inline constexpr int Vrisk_T_KEY_ENTRY = 73;
inline constexpr int Vrisk_T_CERTIFICATE = 74;
inline constexpr int Vrisk_T_BLOB = 75;
inline constexpr int Vrisk_T_CRL = 76;
inline constexpr int Vrisk_T_SIGNER_INFO = 77;
inline constexpr int Vrisk_T_TOKEN = 79;
inline constexpr int Vrisk_T_PKCS12 = 80;
inline constexpr int Vrisk_T_PKCS7 = 81;
inline constexpr int Vrisk_T_HOBRA_CONTEXT = 86;
inline constexpr int Vrisk_T_BYTES = 87;
inline constexpr int Vrisk_T_SHA1_ALT = 89;
inline constexpr int Vrisk_T_MD5_ALT = 90;

// Parent type of every code 0..90; code 0 is the root and its own parent.
inline constexpr int Vrisk_RTI_SIZE = 91;
extern const unsigned char Vrisk_RTI[Vrisk_RTI_SIZE];

// ---------------------------------------------------------------------------
// Objects

// Releases what a body owns; receives the body address (the handle).
typedef void (*Vrisk_disposeHook)(void* body);

// A byte string {data, len} as DER readers and writers pass it.
struct Vrisk_item_t {
  unsigned char* data;
  int len;
};

// Makes or reuses an object block. When *handle holds an object that has a
// single reference and room for size bytes, that block is reused in place
// (its hook runs first, its body bytes stay); otherwise one reference to it is
// dropped and a new block is allocated. A null context takes the old object's.
// Returns the body (also stored in *handle when handle is not null), or null
// when no memory is left or size is negative. The body is not cleared.
void* Vrisk_new(void** handle, void* context, int type, int size);

// Drops one reference. At zero, runs the hook, zeroes the whole block, frees
// it and clears *handle. Returns the references left; a null address or a
// null handle does nothing and returns 0.
int Vrisk_dispose(void** handle);

// Adds one reference and returns the handle.
void* Vrisk_link(void* handle);

// The object's type code; Vrisk_ERR_BAD_ARGUMENT for a null handle.
int Vrisk_getType(void* handle);

// code >= 0: the object's own type when code is that type or one of its
// ancestors (0 matches everything), else -1. code < 0: the type reached by
// walking -code steps up the parent chain. A null handle gives -1.
int Vrisk_isA(void* handle, int code);

// Size of a key (modulus or prime p in bytes), digest block or cipher block;
// 0 for a null handle; Vrisk_ERR_UNSUPPORTED for any other type.
int Vrisk_getSize(void* handle);
// The same in bits (significant bits of the modulus or p for keys).
int Vrisk_getBitSize(void* handle);

// Clones a digest state (any digest type but the MD5 and SHA-1 pair) into
// *target, reusing the target block when it can.
int Vrisk_copy(void** target, void* source);

// Compares keys of one family: 3 when all compared parts match and the types
// are equal, 2 when they match and b is the higher type (a public key against
// its private key, parameters against a key), 1 when a part differs, 0 when
// the keys are not comparable (two null handles give 3).
int Vrisk_compare(void* a, void* b);

// 1 when the two objects are equal by the rule of their type, else 0.
int Vrisk_equals(void* a, void* b);

// 1 when one handle is the private key of the other (RSA: same modulus,
// DSA: same public value), else 0.
int Vrisk_isKeyPair(void* a, void* b);

// The dispose hook of objects kept in caller storage; does nothing.
void Vrisk__illegalDispose(void* body);

// ---------------------------------------------------------------------------
// Contexts

// Software context whose generator is seeded from the entropy source.
int Vrisk_getDefaultContext(void** handle);
// Software context whose generator refuses every draw.
int Vrisk_getUnseededSwContext(void** handle);
// The common body of the two above; flags bit 0 set means unseeded.
int Vrisk_internalGetDefaultContext(void** handle, int flags);
// Coprocessor placeholder; no operation accepts it as a context.
int Vrisk_getHobraContext(void** handle);

// ---------------------------------------------------------------------------
// Random generator (type 50)
//
// A SHA-1 based generator in the manner of FIPS 186-2 Appendix 3.1, seeded
// and topped up from an entropy source that measures the jitter of the
// processor's time-stamp counter. Every seeding and every top-up also mixes
// bytes of the operating system's generator into the secret XKEY, a child
// process re-mixes them (and drops the block it inherited) at its first draw
// after fork, and one process-wide lock keeps two threads from ever drawing
// the same bytes.

struct Vrisk_entropyState;  // the entropy-source state inside a software context

// Makes a generator in a software context (Vrisk_ERR_UNSUPPORTED otherwise);
// negative interval or period are stored as 0. Vrisk_ERR_NO_MEMORY when no
// memory is left.
int Vrisk_rngNew(void** handle, void* context, int reseedInterval, int reseedPeriod);
// Mixes length caller bytes (their SHA-1 digest when longer than 40), or with
// null bytes that many entropy bytes, into XSEED and marks the generator
// seeded. Vrisk_ERR_BAD_LENGTH for a negative length.
int Vrisk_rngSeed(void* object, const unsigned char* bytes, int length);
// Writes count random bytes from a generator, or from a software context's
// generator. Returns count (a count of 0 or less writes nothing),
// Vrisk_ERR_WRONG_TYPE for other objects, or Vrisk_ERR_NO_RANDOMNESS from the
// unseeded context's generator.
int Vrisk_rng(void* object, unsigned char* out, int count, void* spare);
// One byte (0 to 255) through Vrisk_rng, or its error. This is the byte
// source that the big-number layer and the prime search take.
int Vrisk_rngByte(void* object);
// Sets the reseed interval (output bytes) and period (seconds), each when it
// is >= 0; a negative value leaves it.
int Vrisk_rngPolicy(void* object, int reseedInterval, int reseedPeriod);
// One byte of the entropy source whose state is given (the state that a
// software context carries after its generator handle).
int Vrisk_trng(Vrisk_entropyState* state);

// 1000 * log2(1 + i / 64), rounded, for i = 0 to 63.
extern const uint16_t logtab[64];
// 1000 * log2(n) by the table above; 0 for n = 0.
uint32_t Vrisk_log2Milli(uint32_t n);

// Seams for tests and for platforms without a time-stamp counter: the
// entropy source reads the counter, and the generator the time in seconds
// since the epoch, through these. A null reader restores the default.
typedef uint64_t (*Vrisk_counterReader)(void* argument);
typedef uint32_t (*Vrisk_clockReader)(void* argument);
void Vrisk_setCounterReader(Vrisk_counterReader reader, void* argument);
void Vrisk_setClockReader(Vrisk_clockReader reader, void* argument);

// ---------------------------------------------------------------------------
// Digests and HMAC
//
// One-shot digest contract, shared by every digest and by Vrisk_hmac:
// (state or null, data, length, output or null). Without output the length
// must be whole blocks, which are absorbed into the state; the result is the
// block size. With output the state is finished (never changed) over the
// data and the digest written; the result is the digest size. A null state
// with an output digests one whole message. Vrisk_ERR_UNSUPPORTED for a
// partial block without output, a missing state for an update, or a state of
// the wrong type; nothing changes then.

typedef int (*Vrisk_hashFunction)(void* state, const unsigned char* data, int length,
                                  unsigned char* out);
// Makes *handle a state of the function's type with the initial state
// (resetting it in place when it already is one); the digest size, or
// Vrisk_ERR_NO_MEMORY with the handle left empty.
typedef int (*Vrisk_hashInit)(void** handle, void* context);

// Hash ids: 2 MD5, 3 SHA-1, 4 SHA-256, 5 SHA-384, 6 SHA-512, 7 MD5 and SHA-1.
inline constexpr int Vrisk_HASH_MD5 = 2;
inline constexpr int Vrisk_HASH_SHA1 = 3;
inline constexpr int Vrisk_HASH_SHA256 = 4;
inline constexpr int Vrisk_HASH_SHA384 = 5;
inline constexpr int Vrisk_HASH_SHA512 = 6;
inline constexpr int Vrisk_HASH_MD5_SHA1 = 7;
inline constexpr int Vrisk_HASH_ID_COUNT = 8;

int Vrisk_md5(void* state, const unsigned char* data, int length, unsigned char* out);
int Vrisk_sha(void* state, const unsigned char* data, int length, unsigned char* out);
int Vrisk_sha256(void* state, const unsigned char* data, int length, unsigned char* out);
int Vrisk_sha384(void* state, const unsigned char* data, int length, unsigned char* out);
int Vrisk_sha512(void* state, const unsigned char* data, int length, unsigned char* out);
// 16 bytes of MD5 then 20 of SHA-1: 36 with output, 64 without.
int Vrisk_md5sha(void* state, const unsigned char* data, int length, unsigned char* out);

int Vrisk_md5Init(void** handle, void* context);
int Vrisk_shaInit(void** handle, void* context);
int Vrisk_sha256Init(void** handle, void* context);
int Vrisk_sha384Init(void** handle, void* context);
int Vrisk_sha512Init(void** handle, void* context);
int Vrisk_md5shaInit(void** handle, void* context);

// The one-shot function of each hash id (entries 0 and 1 empty).
extern const Vrisk_hashFunction HASH_ALGS[Vrisk_HASH_ID_COUNT];
// Per hash id: {prefix length, digest length, DER DigestInfo prefix}; id 7
// has no prefix and digest length 36; entries 0 and 1 empty.
extern const unsigned char* const DIGEST_INFOS[Vrisk_HASH_ID_COUNT];

// Streaming digest over any one-shot function, owned by the caller.
struct Vrisk_Digest_t {
  unsigned char buf[128];  // the partial block not yet absorbed
  int bufFilled;
  int blockSize;
  int digestSize;
  void* state;  // owned
  Vrisk_hashInit init;
  Vrisk_hashFunction update;
};

// Starts a digest; 0, or the init function's error. A structure that held a
// live state is released with Vrisk_digestDispose first.
int Vrisk_digestInit(Vrisk_Digest_t* d, void* context, Vrisk_hashInit init,
                     Vrisk_hashFunction update);
// Starts a new message on the same state; the digest size or an error.
int Vrisk_digestReset(Vrisk_Digest_t* d);
// Adds any number of bytes; 0 or the update function's error.
int Vrisk_digestUpdate(Vrisk_Digest_t* d, const unsigned char* data, int length);
// Writes the digest of everything added so far and leaves the message open;
// the digest size or an error.
int Vrisk_digestFinish(Vrisk_Digest_t* d, unsigned char* out);
void Vrisk_digestDispose(Vrisk_Digest_t* d);

// Makes *handle an HMAC object (types 40 to 44) for hash ids 2 to 6 and
// absorbs the key; the digest size, Vrisk_ERR_HASH_ID (handle untouched) or
// an error of the state init (object released, handle cleared).
int Vrisk_hmacInit(void** handle, void* context, int hashId, const unsigned char* key,
                   int keyLength);
// The one-shot contract on an HMAC object: whole blocks into the inner state
// without output, the MAC with one. Vrisk_ERR_UNSUPPORTED for a null or
// non-HMAC object.
int Vrisk_hmac(void* hmac, const unsigned char* data, int length, unsigned char* out);

// ---------------------------------------------------------------------------
// Options (DES and AES keys, types 67 and 68)

// Ids above this are flag options (the value is a bit set); the others are
// valued options.
inline constexpr int Vrisk_FLAG_OPTION_LIMIT = 0x40000000;

int Vrisk_getOption(void* handle, int id, int value);
int Vrisk_setOption(void* handle, int id, int value);
int Vrisk_unsetOption(void* handle, int id, int value);

// ---------------------------------------------------------------------------
// Labels (types 73 to 75)

int Vrisk_setLabel_utf8(void* handle, const char* text);
const char* Vrisk_label_utf8(void* handle);
char** Vrisk__label_address(void* handle);

// Bounded formatter: writes what fits, always terminated; the length written,
// or -1 when size is 0 or the text did not fit.
int Vrisk_snprintf(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Big numbers
//
// Digit counts that come from outside (key sizes) are bounded by the callers
// to bn_MAX_DIGITS digits for moduli, divisors and inverses, and to
// bn_MAX_DIVIDEND_DIGITS for dividends (products of two such numbers, and the
// powers of R that the Montgomery parameters divide). The operations that
// need scratch space check these bounds and refuse larger counts (the
// refusal result is given with each operation); an operation without scratch
// has no bound.

using bn_digit = uint32_t;

inline constexpr int bn_MAX_DIGITS = 512;  // 16384-bit moduli
inline constexpr int bn_MAX_DIVIDEND_DIGITS = 3 * bn_MAX_DIGITS + 1;

// Returns the next random byte in its low eight bits (e.g. Vrisk_rngByte
// with a generator or software context).
typedef int (*bn_byteSource)(void* context);

// Position of the lowest set bit of i (0 to 7); entry 0 is 8.
extern const unsigned char byte_lszb[256];

// -1, 0 or 1 comparing two n-digit vectors from the top digit down.
int bn_cmp(const bn_digit* a, const bn_digit* b, int n);

// dst = src +/- d over n digits; the carry or borrow out (0 or 1).
bn_digit bn_add_1(bn_digit* dst, const bn_digit* src, int n, bn_digit d);
bn_digit bn_sub_1(bn_digit* dst, const bn_digit* src, int n, bn_digit d);
// dst = a +/- b over n digits (n >= 1); the carry or borrow out.
bn_digit bn_add_n(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n);
bn_digit bn_sub_n(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n);
// dst (na digits) = a +/- b with na >= nb; the carry or borrow out.
bn_digit bn_add_nm(bn_digit* dst, const bn_digit* a, int na, const bn_digit* b, int nb);
bn_digit bn_sub_nm(bn_digit* dst, const bn_digit* a, int na, const bn_digit* b, int nb);
// acc[0..n-1] +/-= a * d; the carry or borrow digit.
bn_digit bn_addmul_1(bn_digit* acc, const bn_digit* a, int n, bn_digit d);
bn_digit bn_submul_1(bn_digit* acc, const bn_digit* a, int n, bn_digit d);

// dst (na + nb digits) = a * b, schoolbook; dst overlaps neither input.
// Returns the top digit.
bn_digit bn_mul_nm(bn_digit* dst, const bn_digit* a, int na, const bn_digit* b, int nb);
bn_digit bn_mul_n(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n);
// dst (2n digits) = a * a; dst does not overlap a.
void bn_sqr_n(bn_digit* dst, const bn_digit* a, int n);
// Karatsuba forms of the above for even n (odd n is multiplied by schoolbook).
void bn_karatsuba_mul_n(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n);
void bn_karatsuba_sqr_n(bn_digit* dst, const bn_digit* a, int n);

// a mod d for a digit d != 0.
bn_digit bn_mod_1(const bn_digit* a, int n, bn_digit d);

// dst = src >> s (dst at or below src) or src << s (dst at or above src) over
// n digits, 1 <= s <= 31. rshift returns the bits shifted out in the top s
// bits of the result, lshift the bits shifted out of the top in the low s bits.
bn_digit bn_rshift(bn_digit* dst, const bn_digit* src, int n, int s);
bn_digit bn_lshift(bn_digit* dst, const bn_digit* src, int n, int s);

int bn_bitLen(const bn_digit* a, int n);      // significant bits, 0 for zero
int bn_byteLen(const bn_digit* a, int n);     // significant bytes, 0 for zero
int bn_trimDigits(const bn_digit* a, int n);  // count without leading zero digits
int bn_putBit(bn_digit* a, int bit, int on);  // sets or clears a bit; returns bit / 32
void bn_clear(bn_digit* a, int n);
void bn_copy(bn_digit* dst, const bn_digit* src, int n);  // top digit first
void bn_move(bn_digit* dst, const bn_digit* src, int n);  // safe for overlapping vectors

// Random value of at most bits bits (all n digits when bits is 0, or when bits
// exceeds 32 * n); four bytes per digit from the byte source, first byte most
// significant, top digit first.
void bn_random(bn_digit* a, int n, int bits, bn_byteSource source, void* context);

// Digits to big-endian bytes. len > 0: right-aligned in out[0..len-1] with
// zeros in front; returns out, or null when the value needs more than len
// bytes. len == 0: out points just past free space; writes the content of a
// non-negative DER INTEGER ending there and returns where it starts.
unsigned char* bn_writeData(unsigned char* out, int len, const bn_digit* a, int n);
// Big-endian bytes to n digits; the digit count used, or -1 (nothing written)
// when the value needs more than n digits.
int bn_readData(bn_digit* a, int n, const unsigned char* bytes, int len);

// q (nu - nv + 1 digits) = u div v and r (nv digits) = u mod v, for
// nu >= nv >= 1 and a non-zero top digit of v. Any of q, r, u, v may be the
// same vectors; q or r may be null when not wanted. Returns 0, or -1 (nothing
// written) when nv exceeds bn_MAX_DIGITS, nu exceeds bn_MAX_DIVIDEND_DIGITS
// or the arguments break the conditions above.
int bn_div_qr(bn_digit* q, bn_digit* r, const bn_digit* u, int nu, const bn_digit* v, int nv);

// Montgomery parameters of an odd modulus m of n digits (2n + 1 digits:
// mu = -m^-1 mod 2^32, R mod m, R^f mod m with R = 2^(32n)). Returns mu, or
// 0 when n exceeds bn_MAX_DIGITS, f is not 1 to 3, m is even or its top digit
// is zero.
bn_digit bn_montgomeryParams(bn_digit* params, const bn_digit* m, int n, int f);
// Montgomery reduction of the 2n-digit t (below m * R) in place: the window
// t[n..2n-1] receives t * R^-1 mod m and the low half is left zero.
void bn_montgomeryMod(bn_digit* t, const bn_digit* m, int n, bn_digit mu);
// out[n..2n-1] = a * b * R^-1 mod m for n-digit a and b with a * b < m * R.
// out has 2n digits whose low half is zero on entry and on return; it
// overlaps neither input. The final subtraction runs in constant time.
void bn_montgomeryMult(bn_digit* out, const bn_digit* a, const bn_digit* b, const bn_digit* m,
                       int n, bn_digit mu);
// The portable form of the same product, over 32-bit digits.
void bn_montgomeryMult_C(bn_digit* out, const bn_digit* a, const bn_digit* b, const bn_digit* m,
                         int n, bn_digit mu);
// out (n digits) = base^e mod m, base given as n digits and brought into
// Montgomery form with the R^f digits of params (f = 3 expects a base already
// reduced once with bn_montgomeryMod). Made for secret exponents: the work,
// the memory touched and the branches taken depend on ne and n only, never on
// the exponent's bits; only an all-zero exponent is answered at once with 1,
// without reading the base. out may be base. Returns 0, or -1 (nothing
// written) when n exceeds bn_MAX_DIGITS.
int bn_montgomeryExp(bn_digit* out, const bn_digit* base, const bn_digit* e, int ne,
                     const bn_digit* m, int n, const bn_digit* params);
// out (n digits) = base^e mod m by square-and-multiply for a non-zero e and a
// base below m; variable time, for public exponents. out may be base.
// Returns 0, or -1 (nothing written) when n exceeds bn_MAX_DIGITS.
int bn_sqrmulExp(bn_digit* out, const bn_digit* base, const bn_digit* e, int ne, const bn_digit* m,
                 int n);
// out (nm digits) = a * b mod m. Returns 0, or -1 (nothing written) when nm
// exceeds bn_MAX_DIGITS or the product bn_MAX_DIVIDEND_DIGITS.
int bn_mulmod(bn_digit* out, const bn_digit* a, int na, const bn_digit* b, int nb,
              const bn_digit* m, int nm);
// out (nm digits) = a^-1 mod m; returns the inverse's trimmed length, or 0
// with out cleared when there is none (or nm exceeds bn_MAX_DIGITS). out may
// be a. m = (0, 1) gives the inverse of an odd digit modulo 2^32.
int bn_modinv(bn_digit* out, const bn_digit* a, int na, const bn_digit* m, int nm);
// 1 when gcd(a, b) = 1, else 0 (also when nb exceeds bn_MAX_DIGITS).
int bn_gcdEq1(const bn_digit* a, int na, const bn_digit* b, int nb);

// ---------------------------------------------------------------------------
// Primality tests and prime search (counts bounded by bn_MAX_DIGITS; larger
// counts give 0)

// The 1025 odd primes from 3 to 8171.
inline constexpr int bn_SMALL_PRIME_COUNT = 1025;
extern const uint16_t smallPrimes[bn_SMALL_PRIME_COUNT];

// Fermat test: 1 when base^(n-1) mod n = 1, else 0.
int bn_isPseudoPrime(bn_digit base, const bn_digit* n, int count);
// Miller-Rabin: 1 when n passes every round (1 round for certainty below 2,
// else (certainty + 1) / 2), 0 as soon as a round proves it composite.
int bn_isProbablePrime(int certainty, const bn_digit* n, int count, bn_byteSource source,
                       void* context);
// Searches upwards from n for a prime (test > 0: Fermat to that base, test
// <= 0: Miller-Rabin with certainty -test); with safe != 0 for a prime whose
// (n - 1) / 2 is prime too. 1 with the prime in n, 0 when the search leaves
// the vector or exceeds maxBits.
int bn_findPrime(bn_digit* n, int count, int maxBits, int test, int safe, bn_byteSource source,
                 void* context);
// Searches upwards from q for a prime q with p = q * m + 1 prime (p has
// qCount + mCount digits). 1 on success, 0 when q leaves its vector or
// exceeds maxBits.
int bn_findPrime2(bn_digit* q, int qCount, int maxBits, const bn_digit* m, int mCount, bn_digit* p,
                  int qCertainty, int pCertainty, bn_byteSource source, void* context);

// ---------------------------------------------------------------------------
// RSA (public key type 8, private key type 9)
//
// Modes: hash id in bits 0-2, padding in bits 5-7 (0 none, 0x20 PKCS#1 v1.5,
// 0x40 ISO/IEC 9796:1991 for signatures, 0x60 OAEP with SHA-1 and MGF1-SHA-1
// for encryption), 0x1000 hash the message first (signatures). ISO/IEC
// 9796:1991 is kept for peers that still use it; it is a weak format and
// new uses should take PKCS#1.

// The DER INTEGERs 3 and 65537 offered as public exponents.
extern const unsigned char Vrisk_RSA_PUB_EXP_3[3];
extern const unsigned char Vrisk_RSA_PUB_EXP_FERMAT4[5];
// The shadow bytes of ISO/IEC 9796:1991: entry i is pi(i) * 0x11.
extern const unsigned char PERM[16];

// The primitive on k input bytes: flags 1 the private operation (blinded,
// through the primes when the key has them, its result checked with e),
// 2 the public one, with 0x40 the ISO/IEC 9796 adjustment. Writes exactly k
// bytes; in and out may be the same buffer. 0, Vrisk_ERR_DATA_LENGTH for an
// input not below n, Vrisk_ERR_WRONG_TYPE for another object or a public key
// asked for the private operation, Vrisk_ERR_BAD_ARGUMENT when the private
// computation fails its check.
int _Vrisk_rsa(void* key, int flags, unsigned char* out, const unsigned char* in);
// XORs MGF1-SHA-1(seed) over maskLength bytes (at most 5120) into mask.
void _Vrisk_MGF1(unsigned char* mask, int maskLength, const unsigned char* seed, int seedLength);
// Encrypts length bytes into the k-byte output with e; returns k.
int Vrisk_rsaEncrypt(void* key, int mode, void* spare, const unsigned char* message, int length,
                     unsigned char* out);
// Decrypts a k-byte input with a private key; the message is moved to the
// start of out (room for k bytes) and its length returned. Every padding
// fault of modes 0x20 and 0x60 gives the one error Vrisk_ERR_BAD_ARGUMENT,
// found without a branch on the secret block.
int Vrisk_rsaDecrypt(void* key, int mode, void* spare, const unsigned char* input, int length,
                     unsigned char* out);
// Signs with a private key into k bytes; returns k.
int Vrisk_rsaSign(void* key, int mode, void* spare, const unsigned char* message, int length,
                  unsigned char* out);
// 1 when the signature verifies, 0 when it does not, or an error.
int Vrisk_rsaVerify(void* key, int mode, void* spare, const unsigned char* message, int length,
                    const unsigned char* signature, int signatureLength, void* spare2);
// Generates a private key of bits bits (even, at least 1024) with the public
// exponent given as a DER INTEGER (odd, at least 3).
int Vrisk_rsaKeyGen(void** handle, void* context, int bits, const unsigned char* exponent);

// ---------------------------------------------------------------------------
// DSA (parameters 11, public key 12, private key 13) and Diffie-Hellman
// (parameters 15, public key 16, private key 17)

// Flags of Vrisk_dsaSign and Vrisk_dsaVerify.
inline constexpr int Vrisk_DSA_HASH_SHA1 = 1;           // hash the message with SHA-1 first
inline constexpr int Vrisk_DSA_DER = 4;                 // the signature is a DER SEQUENCE of r, s
inline constexpr int Vrisk_DSA_WITH_KEY_ROOM = 0x8000;  // parameter objects with room for a key

// FIPS 186-2 parameters of L = bits bits (multiple of 64, at least 512) and
// a 160-bit q. seed (20 bytes) and counter: both null, or counter -1 (seed
// drawn into the buffer), -2 (the caller's seed first) or >= 0 (verify the
// caller's seed and counter: Vrisk_ERR_BAD_ARGUMENT on a mismatch).
int Vrisk_dsaParamGen(void** handle, void* context, int bits, unsigned char* seed, int* counter);
int Vrisk_dsaKeyGen(void** handle, void* context, void* parameters, int bits);
// Returns the signature length (40, or the DER length up to 48); 48 or 40
// with a null output.
int Vrisk_dsaSign(void* key, int flags, void* spare, const unsigned char* message, int length,
                  unsigned char* out);
// 1 valid, 0 invalid (also for r or s outside 1..q-1 and for DER that is not
// strictly formed), or an error.
int Vrisk_dsaVerify(void* key, int flags, void* spare, const unsigned char* message, int length,
                    const unsigned char* signature, int signatureLength, void* spare2);
// A negative bits selects a built-in group: -1 512 bits, -2 1024, -3 2048.
int Vrisk_dhParamGen(void** handle, void* context, int bits);
int Vrisk_dhKeyGen(void** handle, void* context, void* parameters, int bits);
// With a peer value: the shared secret peer^x mod p (the peer value must
// satisfy 1 < y < p - 1 and, when the group has a q, y^q = 1, else
// Vrisk_ERR_BAD_ARGUMENT). Without: the key's own public value. Written as
// exactly the length of p; that length is returned.
int Vrisk_dh(void* key, const unsigned char* peer, int length, unsigned char* out);
// The built-in groups as parameters (type 15) or an empty private key (17).
int builtParameters(void** handle, void* context, int type, int selector);
// SHA-1 of a 160-bit number (5 digits) taken as 20 big-endian bytes: into
// bytes when given, else into digits.
void sha(unsigned char* bytes, bn_digit* digits, const bn_digit* number);
// The last three bytes of the built-in primes, by selector.
extern const unsigned char LSB_PRIMES[9];

// ---------------------------------------------------------------------------
// Key material: decode, import, export

inline constexpr int Vrisk_KEY_RSA_PRIVATE = 0;
inline constexpr int Vrisk_KEY_RSA_PUBLIC = 1;
inline constexpr int Vrisk_KEY_RSA_PKCS1 = 4;
inline constexpr int Vrisk_KEY_DSA_PRIVATE = 16;
inline constexpr int Vrisk_KEY_DSA_PUBLIC = 17;
inline constexpr int Vrisk_KEY_DSA_PARAMETERS = 18;
inline constexpr int Vrisk_KEY_DH_PRIVATE = 32;
inline constexpr int Vrisk_KEY_DH_PUBLIC = 33;
inline constexpr int Vrisk_KEY_DH_PARAMETERS = 34;

extern const unsigned char AlgId_rsaEncryption[15];
extern const unsigned char AlgId_x9_57_dsa[13];
extern const unsigned char AlgId_dhKeyAgreement[15];
extern const unsigned char ASN1_v0[3];

// Recognises an encoding (negative length: from its outer header) and fills
// items (room for 8) with its integers. The material code or
// Vrisk_ERR_BAD_ARGUMENT.
int Vrisk_key_decodeMaterial(const unsigned char* data, int length, Vrisk_item_t* items);
// Writes the integers of items in the encoding of code, backwards from the
// end of output (null: measure); the formatter's result convention.
int Vrisk_key_encodeMaterial(int code, unsigned char* output, int outputSize, Vrisk_item_t* items);
// Import formats: 1 PKCS#1 RSAPrivateKey, 2 PKCS#8, 3 SubjectPublicKeyInfo,
// 4 SPKAC, 5 PKCS#10, 6 certificate, 7 AlgorithmIdentifier with parameters,
// 8 length-prefixed fields.
int Vrisk_importKey(void** handle, void* context, int format, const unsigned char* data,
                    int length);
// Writes a key in one of the formats above; the length, or size minus the
// length needed when it does not fit, or an error.
int Vrisk_exportKey(void* key, int format, unsigned char* output, int size);
// The key of a token key entry (type 73), else null.
void* Vrisk_key_privateKey(void* entry);
// Dispose hook of key entries: frees the label and disposes of the key.
void key_disposeHook(void* body);

// ---------------------------------------------------------------------------
// Block ciphers: Rijndael (AES with 16-byte blocks), DES and triple DES
//
// Block-function contract: (key object, decrypt flag (any non-zero value
// decrypts), IV or null, input, output or null, length in bytes). The length
// must be a multiple of the block length; 0 does nothing and still returns
// the block length. A null IV runs ECB; with an IV the blocks are chained in
// CBC and the IV buffer ends holding the last ciphertext block, so calls
// continue one chain. A null output writes nothing but still updates the IV
// (leaving a CBC-MAC there). The output may be the input. Returns the block
// length, or Vrisk_ERR_UNSUPPORTED for a key of another type or a length
// that is not a multiple of the block length.
typedef int (*Vrisk_blockFunction)(void* key, int decrypt, unsigned char* iv,
                                   const unsigned char* in, unsigned char* out, int length);

// Rijndael key (type 56) with key and block lengths of 16, 24 or 32 bytes;
// flag must be 0. Makes or reuses *handle. 0, Vrisk_ERR_UNSUPPORTED for a
// length or flag outside those values, Vrisk_ERR_NO_MEMORY (handle left
// empty).
int Vrisk_aesKey(void** handle, void* context, int flag, const unsigned char* key, int keyLength,
                 int blockLength);
// The Rijndael block function; returns the key's block length.
int Vrisk_aes(void* key, int decrypt, unsigned char* iv, const unsigned char* in,
              unsigned char* out, int length);

// DES key (type 54): 8 bytes for DES, 16 for two-key and 24 for three-key
// EDE triple DES (K1 K2 K1 with two keys). Parity bits are ignored. The third
// argument is not used. 0, Vrisk_ERR_UNSUPPORTED for another key length,
// Vrisk_ERR_NO_MEMORY (handle left empty).
int Vrisk_desKey(void** handle, void* context, int unused, const unsigned char* key, int keyLength);
// The DES block function; returns 8.
int Vrisk_des(void* key, int decrypt, unsigned char* iv, const unsigned char* in,
              unsigned char* out, int length);

// ---------------------------------------------------------------------------
// Streaming cipher: CBC over a block function, buffering partial blocks, with
// optional PKCS#5 padding. The caller owns the structure.

inline constexpr int Vrisk_CIPHER_ENCRYPT_PADDED = 0x10;
inline constexpr int Vrisk_CIPHER_DECRYPT_PADDED = 0x11;
inline constexpr int Vrisk_CIPHER_ENCRYPT = 0x00;
inline constexpr int Vrisk_CIPHER_DECRYPT = 0x01;

struct Vrisk_Cipher_t {
  unsigned char buf[32];  // the partial block not yet processed
  unsigned char icv[32];  // the CBC chaining value
  int mode;               // bit 0: decrypt; (mode & 0xF0) == 0x10: PKCS#5 padding
  int blockSize;
  int bufFilled;
  void* key;  // one reference, released by Vrisk_cipherDispose
  Vrisk_blockFunction cipher;
};

// Takes over the caller's reference to key; mode becomes encrypt, padded,
// and the chaining value zero.
void Vrisk_cipherInit(Vrisk_Cipher_t* stream, void* key, Vrisk_blockFunction cipher);
// Starts a message: the mode and the first block length bytes of iv (a null
// iv gives a zero chaining value).
void Vrisk_cipherReset(Vrisk_Cipher_t* stream, int mode, const unsigned char* iv);
// Processes whole blocks to out, which needs room for length plus one
// block; a padded decryption holds back its last block for the final call.
// Returns the bytes written or the block function's error.
int Vrisk_cipherUpdate(Vrisk_Cipher_t* stream, const unsigned char* in, int length,
                       unsigned char* out);
// Ends the message. Without padding: 0, or Vrisk_ERR_BAD_LENGTH when bytes
// are left over. Padded encryption writes one padded block and returns its
// length. Padded decryption needs exactly one held-back block (else
// Vrisk_ERR_BAD_LENGTH, also for no data at all), checks every padding byte
// (Vrisk_ERR_BAD_ARGUMENT when the padding is wrong) and returns the
// plaintext length written.
int Vrisk_cipherFinish(Vrisk_Cipher_t* stream, unsigned char* out);
// Releases the key reference; the result of Vrisk_dispose.
int Vrisk_cipherDispose(Vrisk_Cipher_t* stream);

// ---------------------------------------------------------------------------
// ASN.1 template codec
//
// A template is a short text that describes a DER structure, such as
// "30(02[0]02[1])". Each element is a tag specifier (two hex digits, "X" for
// any tag, "*" for the rest of the data at this level), modifiers ("?"
// optional, "@" indefinite length accepted, ":" matched but not recorded), an
// optional slot reference "[n]" with the flags "+" (the slot covers the whole
// element) and "&" (the formatter takes the content from the slot's func), and
// an optional group "(...)" for the content. A hex tag or "X" with none of
// these is a literal byte. The scanner records positions inside the caller's
// data; the formatter writes backwards from an end position. Nothing is
// allocated. Tags are single bytes: high tag numbers are refused.

struct Vrisk_asn1elem_t;

// Formatter callback for "&" slots: writes the content backwards below pos
// (storing only bytes at positions 0 or more, nothing at all with a null
// buffer) and returns the new position, or an error code.
typedef int (*Vrisk_asn1_formatFunc)(unsigned char* buffer, int pos, Vrisk_asn1elem_t* slot);

// One slot of a template. An absent optional element reads {-1, -1, null}.
struct Vrisk_asn1elem_t {
  int tag;                     // tag byte found, or to write for an "X" element
  int len;                     // length of the recorded region
  unsigned char* value;        // start of the recorded region; null: nothing to write
  const char* pfmt;            // scan diagnostics: template position of the fault
  Vrisk_asn1_formatFunc func;  // content writer for "&" slots
};

// Matches data against the template and fills the slots. A negative length
// takes the length from the first element's own header (an indefinite one
// gives Vrisk_ERR_INDEFINITE_LENGTH). Returns the bytes consumed, or
// Vrisk_ERR_BAD_TEMPLATE / Vrisk_ERR_TEMPLATE_MISMATCH with slot 0 holding
// the diagnostic ({len: diagnostic number, value: data position, pfmt:
// template position}). The "@" form with a group rewrites the data in place.
int Vrisk_asn1_scan(const char* format, unsigned char* data, int length, Vrisk_asn1elem_t* slots);
// As Vrisk_asn1_scan, but a failure returns the diagnostic number -1..-10 and
// fills the optional out-pointers with the template position, the data
// position and the diagnostic text.
int Vrisk_asn1_scan_diags(const char* format, unsigned char* data, int length,
                          Vrisk_asn1elem_t* slots, const char** formatPosition,
                          unsigned char** dataPosition, const char** text);
// Builds the encoding that the template describes from the slots, ending at
// end. Returns where it starts: 0 or more, the encoding lies in
// buffer[result, end); an error code (Vrisk_ERR_BAD_TEMPLATE); or minus the
// bytes of room still needed below the buffer's start. A null buffer
// measures: with end 0 the result is minus the size.
int Vrisk_asn1_format(const char* format, unsigned char* buffer, int end, Vrisk_asn1elem_t* slots);
// Total size (header and content) of the element at p;
// Vrisk_ERR_INDEFINITE_LENGTH for an indefinite length,
// Vrisk_ERR_TEMPLATE_MISMATCH for a malformed header.
int Vrisk_asn1_size(const unsigned char* element);
// Formatter callback: the content bytes of the OID whose dotted decimal text
// (NUL-terminated) is the slot's value. Vrisk_ERR_BAD_ARGUMENT for text that
// is not a valid OID (fewer than two arcs, a first arc above 2, a second arc
// of 40 or more under 0 or 1, an empty or non-decimal arc, an arc too large).
int Vrisk_asn1_encodeOID(unsigned char* buffer, int pos, Vrisk_asn1elem_t* slot);
// Text picture of an encoding: each element as its tag in two lowercase hex
// digits, "#" for an indefinite length, then "(" content ")" for constructed
// or "[" length "]" (the length only with option bit 1) for primitive
// elements. A null text measures; the buffer must hold the measured size.
// Returns the size with its NUL (also in *textSize), or
// Vrisk_ERR_TEMPLATE_MISMATCH after appending "!" at a malformed element;
// Vrisk_ERR_BAD_ARGUMENT for a null encoding.
int Vrisk_asn1_structure(const unsigned char* encoding, int length, char* text, int* textSize,
                         int options);
// 1 when an indefinite length occurs anywhere in the encoding, 0 when none;
// Vrisk_ERR_TEMPLATE_MISMATCH for malformed data.
int Vrisk_isIndefiniteEnc(const unsigned char* encoding, int length);
// Converts every indefinite length to a minimal definite one; a null output
// measures. Returns the size of the definite encoding.
int Vrisk_expandIndefinite(const unsigned char* encoding, int length, unsigned char* output);
int Vrisk_definiteSize(const unsigned char* encoding, int length);

// ---------------------------------------------------------------------------
// Text encodings and names

// Base64 (RFC 4648 alphabet, "=" padding, no line breaks, no NUL). Returns
// the characters written; with no buffer 4 * ceil(length / 3).
int Vrisk_encodeBase64(const unsigned char* bytes, int length, char* text);
// Decodes length characters (negative: up to the NUL), skipping every
// character outside the alphabet; leftover bits are dropped. Stores at most
// capacity bytes (the buffer's size) and returns the bytes the text decodes
// to; with no buffer an upper bound of what a call would write, so a buffer
// of that size always suffices.
int Vrisk_decodeBase64(const char* text, int length, unsigned char* bytes,
                       int capacity = 0x7FFFFFFF);
// "-----BEGIN label-----" armour with 72-character CR LF lines. Returns the
// size written, NUL included, or minus the needed size when capacity is too
// small (nothing is written then).
int Vrisk_encodeASCIIArmor(const unsigned char* bytes, int length, const char* label, char* buffer,
                           int capacity);
// Decodes the first armour block of a NUL-terminated text. The label comes
// back as a pointer into the text and a length; when it is asked for, the END
// line must carry the same label. after points past the block's last line.
// Returns the bytes decoded, minus a bound when capacity is below it (a null
// buffer with enough capacity returns the bound), or Vrisk_ERR_BAD_FORM for
// malformed armour (nothing written).
int Vrisk_decodeASCIIArmor(const char* text, const char** label, int* labelLength,
                           const char** after, unsigned char* bytes, int capacity);
// The RFC 2253 text of a DER Name (RDNs last first). Returns the size needed
// with its NUL; the text is cut and terminated inside the capacity. A
// malformed name gives its scan error (and an empty string in the buffer).
int Vrisk_x500name_utf8(const unsigned char* name, char* buffer, int capacity);
// The value of the n-th (from 0, in encoded order) attribute of the given
// type (dotted OID text) in a DER Name, as UTF-8 without escaping. Returns the
// size with its NUL; Vrisk_ERR_UNSUPPORTED for a null argument, a negative n
// or no capacity; Vrisk_ERR_NOT_FOUND when there is no such occurrence;
// Vrisk_ERR_BAD_LENGTH when the type is too long to encode.
int Vrisk_x500name_component_utf8(const unsigned char* name, const char* type, int n, char* buffer,
                                  int capacity);
// Finds an attribute by its type (a complete OID element) in an element whose
// content is a list of Attribute SEQUENCEs. index >= 0 picks that value,
// a negative index the whole Attribute; *found points at the first byte and
// the length of that element is returned. -2: no attribute of that type; -1:
// index past the last value; a scan error code for malformed data.
int Vrisk_asn1_findAttribute(const unsigned char* attributes, const unsigned char* type, int index,
                             unsigned char** found);

// ---------------------------------------------------------------------------
// Certificates (type 74), CRLs (type 76) and certification requests
//
// Parsing copies the DER into the object and records where its fields lie;
// the accessors hand out pointers into that copy, valid while the object
// lives. A parse that fails leaves the handle empty. Signature algorithms:
// RSA PKCS#1 v1.5 with MD5, SHA-1, SHA-256, SHA-384 or SHA-512, and DSA with
// SHA-1 or SHA-256 (its leftmost 160 bits); MD2 is recognised and refused
// (Vrisk_ERR_UNSUPPORTED), any other algorithm gives Vrisk_ERR_ALGORITHM.

// Parses a certificate (its size from the outer header). Refused:
// Vrisk_ERR_UNSUPPORTED without a software context or DER;
// Vrisk_ERR_SIGNATURE_ALGORITHM when the signed part names another
// signature algorithm than the signature; Vrisk_ERR_BAD_ARGUMENT for an
// extension present twice; Vrisk_ERR_UNSUPPORTED for a critical extension
// other than the four read below; scan, key import and time errors.
int Vrisk_cert(void** handle, void* context, const unsigned char* der);
// Borrowed fields; null (0) for an object of another type.
void* Vrisk_cert_subjectPublicKey(void* certificate);
void* Vrisk_cert_subjectPrivateKey(void* certificate);
void* Vrisk_cert_signer(void* certificate);
unsigned char* Vrisk_cert_issuerName(void* certificate);   // whole Name element
unsigned char* Vrisk_cert_subjectName(void* certificate);  // whole Name element
unsigned char* Vrisk_cert_encoding(void* certificate);     // the whole DER
int Vrisk_cert_trust(void* certificate);
// Length of the serial number's INTEGER content, its address in *serial.
int Vrisk_cert_serialNumber(void* certificate, unsigned char** serial);
// 0, with the validity as UTC texts "YYYYMMDDHHMMSS".
int Vrisk_cert_validity(void* certificate, const char** notBefore, const char** notAfter);
// Stores a value of the caller's choosing; the library gives it no meaning.
int Vrisk_cert_setTrust(void* certificate, int trust);
// MD5 (hash id 2) or SHA-1 (3) of the whole DER into out; the digest size
// (also with a null out), capacity minus the size when out is smaller, or
// Vrisk_ERR_UNSUPPORTED for another hash id.
int Vrisk_cert_fingerprint(void* certificate, int hashId, unsigned char* out,
                           int capacity = 0x7FFFFFFF);
// 1 when the private key (or the key of a token key entry) pairs with the
// subject public key; it becomes the subject private key, with a reference
// of its own, when none is set. 0 otherwise.
int Vrisk_cert_matchingKey(void* certificate, void* key);
// 1 when the candidate's subject Name is the certificate's issuer Name and
// its key verifies the certificate's signature (the candidate is then
// recorded as the certificate's signer), 0 when not, or an error code. This
// is one link only, not path validation: validity times, basic constraints,
// key usage and revocation are not looked at.
int Vrisk_cert_isSignerOf(void* candidate, void* certificate);
// Extension queries: 1 / the length / the bits when present, 0 when absent,
// or a scan error for a malformed value; *critical is the critical field's
// byte (0 when absent). A basic constraints value must carry its cA
// BOOLEAN; the path length is -1 when absent. Identifiers are copied into
// out when given and capacity holds them (else capacity minus the length is
// returned and nothing written). Key usage bits: digitalSignature 0x80 down
// to encipherOnly 0x01, decipherOnly 0x100.
int Vrisk_cert_extnBasicConstraints(void* certificate, int* critical, int* cA, int* pathLength);
int Vrisk_cert_extnSubjectKeyIdentifier(void* certificate, int* critical, unsigned char* out,
                                        int capacity = 0x7FFFFFFF);
int Vrisk_cert_extnKeyUsage(void* certificate, int* critical, int* bits);
int Vrisk_cert_extnAuthKeyIdentifier(void* certificate, int* critical, unsigned char* out,
                                     int capacity = 0x7FFFFFFF);
// Dispose hooks of certificates and CRLs.
void cert_disposeHook(void* body);
void crl_disposeHook(void* body);

// Parses a CRL. Vrisk_ERR_VERSION for a version other than 2 (value 1),
// Vrisk_ERR_SIGNATURE_ALGORITHM when the two algorithm identifiers differ;
// the element after thisUpdate is always read as nextUpdate.
int Vrisk_crl(void** handle, void* context, const unsigned char* der);
unsigned char* Vrisk_crl_issuerName(void* crl);

// Signs a to-be-signed structure (its size from its header) with an RSA or
// DSA private key, or with the private key of a certificate: mode 0x20 plus
// the hash id 2 to 6 for RSA; DSA signs with SHA-1, or SHA-256 when the
// mode's hash id is 4. Writes SEQUENCE { tbs, AlgorithmIdentifier, BIT
// STRING } backwards from end (the formatter's result rules; a null buffer
// measures).
int Vrisk_x509_sign(void* key, int mode, void* argument, const unsigned char* tbs,
                    unsigned char* buffer, int end);
// 1 valid, 0 invalid, or an error code; the key may be a certificate.
int Vrisk_x509_verify(void* key, const unsigned char* der);
// Writes a signed PKCS#10 request (version 0, the subject Name, the key's
// SubjectPublicKeyInfo, the attributes of the given [0] element or none).
int Vrisk_p10_encodeAndSign(void* key, int mode, void* argument, const unsigned char* subject,
                            const unsigned char* attributes, unsigned char* buffer, int end);
// Reads a request, imports its public key into *keyHandle and verifies it;
// on 1 the subject Name and the attributes element are handed out. A
// request that does not verify leaves the key handle empty.
int Vrisk_p10_decodeAndVerify(void** keyHandle, void* context, unsigned char** subject,
                              unsigned char** attributes, const unsigned char* der);

// ---------------------------------------------------------------------------
// Tokens: containers of certificates, CRLs, key entries (type 73), signer
// infos and blobs (type 75). A PKCS#12 token (type 80) comes from Vrisk_p12,
// a PKCS#7 token (type 81) from Vrisk_p7 (Vrisk_p7 with no DER makes an
// empty one). Every operation takes either kind (Vrisk_ERR_WRONG_TYPE
// otherwise). An item joins at most one token (Vrisk_ERR_TOKEN_MEMBERSHIP);
// the token holds a reference of its own to every certificate, CRL and
// signer info added, and owns the key entries and blobs it makes: their
// handles are borrowed and must not be disposed of by the caller.

// 1; Vrisk_ERR_ALREADY_PAIRED for a certificate with the signature bytes of
// one listed (whose missing private key it may still supply, when the key
// pairs with it). The new certificate is linked to its issuer and to the
// certificates it issued among those listed, takes the key of a key entry
// that pairs with it (the entry goes), and becomes the certificate of the
// signer infos that name it.
int Vrisk_token_addCert(void* token, void* certificate);
// 1; Vrisk_ERR_DUPLICATE_CRL for the issuer and signature of one listed.
int Vrisk_token_addCrl(void* token, void* crl);
// 1; the signer info's certificate is the last listed one it names.
int Vrisk_token_addSignerInfo(void* token, void* signerInfo);
// An RSA or DSA private key: 1 with *handle on the listed certificate that
// took it (Vrisk_ERR_ALREADY_PAIRED when that one has a key already), else 0
// with *handle on a new key entry; Vrisk_ERR_DUPLICATE_KEY for a key listed.
int Vrisk_token_addKey(void** handle, void* token, void* key);
// 0 with the empty *handle (else Vrisk_ERR_UNSUPPORTED) on a new blob holding
// copies of the type and data bytes.
int Vrisk_token_addBlob(void** handle, void* token, const unsigned char* type, int typeLength,
                        const unsigned char* data, int dataLength);
// Takes an item out of the token (releasing the token's reference); 0, also
// when it was not listed; Vrisk_ERR_TOKEN_MEMBERSHIP for an item of another
// token or of none. Signer infos lose a certificate that is taken out.
int Vrisk_token_delete(void* token, void* item);
// The list's count; up to capacity borrowed handles are copied into array.
// Vrisk_ERR_UNSUPPORTED for a null array with a non-zero capacity.
int Vrisk_token_certs(void* token, void** array, int capacity);
int Vrisk_token_crls(void* token, void** array, int capacity);
int Vrisk_token_keys(void* token, void** array, int capacity);
int Vrisk_token_signerInfos(void* token, void** array, int capacity);
int Vrisk_token_blobs(void* token, void** array, int capacity);
// The token of a key entry, certificate or blob; null when none (or for
// another type).
void* Vrisk_inToken(void* item);
// Length of a blob's type or data bytes, their address in *bytes.
int Vrisk_blob_type(void* blob, unsigned char** bytes);
int Vrisk_blob_data(void* blob, unsigned char** bytes);
void token_disposeHook(void* body);
void blob_disposeHook(void* body);

// ---------------------------------------------------------------------------
// PKCS#7 messages and signer infos (type 77)
//
// Content types are numbered by the last arc of 1.2.840.113549.1.7.x:
// 1 data, 2 signedData, 3 envelopedData, 4 signedAndEnvelopedData,
// 5 digestedData, 6 encryptedData; 0 is no message. Digests of signer infos
// are MD5 or SHA-1; signatures RSA PKCS#1 v1.5 (rsaEncryption) or DSA with
// SHA-1 (the DER pair of r and s).

// Reads a ContentInfo of length bytes into a PKCS#7 token (the context may
// be a key entry, meaning its context); with no DER and length 0 the token
// is empty. Its certificates, CRLs and signer infos are added to the token
// (any failure, duplicates included, gives no token). The token remembers
// the content region, which points into the caller's DER. Returns the
// content type number.
int Vrisk_p7(void** handle, void* context, const unsigned char* der, int length);
// The content type number 1-6 of a ContentInfo of exactly length bytes.
int Vrisk_p7_contentType(const unsigned char* der, int length);
// Writes the data ContentInfo of the bytes so that it ends at capacity (the
// data may already lie at its place there). The size; with no buffer and
// capacity 0 the size only, capacity minus the size when it does not fit.
int Vrisk_p7_data(const unsigned char* data, int length, unsigned char* buffer, int capacity);
// The content of a data, signedData or digestedData message (option bits:
// low four a required type, 0x10 the data inside the encapsulated content).
// With buffer null (capacity 0) the length only; with *buffer null a pointer
// into the DER; else a copy into *buffer, capacity minus the length when it
// does not fit. Vrisk_ERR_CONTENT_TYPE for encrypted types.
int Vrisk_p7_extract(const unsigned char* der, int length, unsigned char** buffer, int capacity,
                     int options, void* passThrough);
// Verifies every signer of a signedData message, parsed into *handle (when
// given) or a token of its own; signers whose serial a CRL of the message or
// of extraToken lists by their issuer are refused. Each signer info's status
// is set: 1 valid, 0 invalid, Vrisk_ERR_NOT_FOUND without its certificate,
// Vrisk_ERR_REVOKED, Vrisk_ERR_ALGORITHM for a contentType attribute that
// names another type, or another error. Authenticated attributes must
// carry the content's messageDigest. Returns the number of valid signers;
// Vrisk_ERR_BAD_ARGUMENT for a message without content (detached).
int Vrisk_p7_verify(void* context, const unsigned char* der, int length, void* extraToken,
                    void** handle);
// Writes a signedData ContentInfo over the content: a ContentInfo, or with
// option 0x10 raw data that is wrapped as data. Each signer info of the
// token signs with its signing key or its certificate's private key; given
// authenticated attributes are written with contentType and messageDigest
// added when they lack them, and the signature is then over their DER. The
// token's certificates and CRLs are included. Returns the size (measured
// with no buffer; capacity minus the size when it does not fit).
int Vrisk_p7_sign(void* token, const unsigned char* content, int length, unsigned char* buffer,
                  int capacity, int options);
// Reads a SignerInfo: version 0 with one AlgorithmIdentifier, or the PKCS#7
// form of version 1. Vrisk_ERR_HASH_ID for algorithms other than MD5 or
// SHA-1 with rsaEncryption, or SHA-1 with DSA.
int Vrisk_signerInfo(void** handle, void* context, const unsigned char* der);
// A signer info from parts, for signing: a certificate (which supplies the
// context and, when they are not given, the issuer Name and serial) or a
// software context; the signing key and the certificate are borrowed, not
// owned, and must outlive the signer info's use. mode: hash id (2 MD5,
// 3 SHA-1) plus 0x20 for RSA.
int Vrisk_signerInfo_params(void** handle, void* certificateOrContext, void* signingKey, int mode,
                            const unsigned char* issuer, const unsigned char* serial,
                            int serialLength, const unsigned char* authenticated,
                            const unsigned char* unauthenticated);
unsigned char* Vrisk_signerInfo_issuerName(void* signerInfo);
unsigned char* Vrisk_signerInfo_auth(void* signerInfo);    // tagged SET (0x31)
unsigned char* Vrisk_signerInfo_unauth(void* signerInfo);  // tagged SET (0x31)
int Vrisk_signerInfo_serialNumber(void* signerInfo, unsigned char** serial);
int Vrisk_signerInfo_status(void* signerInfo);

// ---------------------------------------------------------------------------
// PKCS#12 files
//
// PBE algorithms by number (the last arc of 1.2.840.113549.1.12.1.x minus 1):
// 2 three-key and 3 two-key triple DES in CBC are decrypted; the RC4 and RC2
// numbers 0, 1, 4 and 5 give Vrisk_ERR_ALGORITHM.

// Bounds on what a file may ask of the key derivation.
inline constexpr int Vrisk_P12_MAX_ITERATIONS = 1 << 20;
inline constexpr int Vrisk_P12_MAX_SALT = 512;
inline constexpr int Vrisk_P12_MAX_PASSWORD = 512;

// Parses a PFX of its outer header's size. The password is the big-endian
// 16-bit form with a terminating zero unit (as PKCS#12 asks). The MAC
// (HMAC-SHA-1) is checked first: Vrisk_ERR_INTEGRITY for a wrong password or
// a damaged file. Decryption works in place, and the whole input is zeroed
// before the call returns, whatever its result. Certificates, keys (which
// join the certificates they pair with), secrets (as blobs) and their
// friendlyName labels and trust values go into the token.
int Vrisk_p12(void** handle, void* context, unsigned char* der, const unsigned char* password,
              int passwordLength);
// 0, with the encrypted content's PBE number, the last shrouded key's PBE
// number (-1 when none) and the MAC iteration count; type 80 only.
int Vrisk_p12_info(void* token, int* contentPbe, int* keyPbe, int* macIterations);
// PKCS#12 v1.0 appendix B key derivation with SHA-1: id 1 key, 2 IV, 3 MAC
// (then the 20-byte HMAC-SHA-1 of the MAC data under the derived key is
// written instead). Salt and password are capped at Vrisk_P12_MAX_SALT and
// Vrisk_P12_MAX_PASSWORD bytes (Vrisk_ERR_BAD_LENGTH), iterations at
// Vrisk_P12_MAX_ITERATIONS (Vrisk_ERR_UNSUPPORTED). Returns the bytes
// written. Nothing is allocated; the work buffers are wiped.
int p12_pbe(unsigned char* out, int outLength, int iterations, int id,
            const unsigned char* password, int passwordLength, const unsigned char* salt,
            int saltLength, const unsigned char* macData, int macDataLength);

#endif
