// The blinding of RSA private operations: x is multiplied by r^e for a
// random r before the exponentiation and the result by r^-1 after it, so
// the exponentiation never sees a value that the caller chose.
//
// A fresh pair costs an inversion and a public-exponent power, so the key
// keeps its pair between operations and squares both halves at every use
// (r becomes r^2: the next operation is blinded by a value no operation has
// seen), and makes a fresh one every kPairUses operations, in every new
// process, and whenever another thread holds the kept pair.
#include <atomic>
#include <cstring>
#include <mutex>

#include "cipher/bn_internal.h"
#include "cipher/object_block.h"
#include "cipher/rng_internal.h"
#include "cipher/rsa_internal.h"
#include "cipher/wiped.h"

namespace vrisk {
namespace {

constexpr int kMax = bn_MAX_DIGITS;
constexpr int kMaxBytes = 4 * bn_MAX_DIGITS;
constexpr uint32_t kPairUses = 32;

// 2k blinding bytes: from the key's generator, or, when its context gives
// none, derived from the private exponent and the input, which an observer
// can neither know nor choose apart.
void blinding_bytes(unsigned char* out, int count, const RsaPrivateKeyBody& key, int N,
                    const unsigned char* input, int k) {
  void* context = header_of(const_cast<RsaPrivateKeyBody*>(&key))->context;
  if (context != nullptr && Vrisk_getType(context) == Vrisk_T_SW_CONTEXT &&
      Vrisk_rng(context, out, count, nullptr) == count) {
    return;
  }
  // SHA-1 over d's digits and the input seeds an MGF1 mask of count bytes.
  WipedBytes<20> seed;
  WipedBytes<kMaxBytes * 2 + 64> material;
  const int d_bytes = 4 * N;
  unsigned char* cursor = material.data();
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < 4; ++j) cursor[4 * i + j] = static_cast<unsigned char>(key.d[i] >> (8 * j));
  }
  std::memcpy(cursor + d_bytes, input, static_cast<size_t>(k));
  Vrisk_sha(nullptr, material.data(), d_bytes + k, seed.data());
  std::memset(out, 0, static_cast<size_t>(count));
  _Vrisk_MGF1(out, count, seed.data(), 20);
}

// A random number below n from k bytes (reduced; never zero).
void random_below(bn_digit* out, const unsigned char* bytes, int k, const bn_digit* n, int N) {
  WipedDigits<kMax + 1> raw;
  bn_readData(raw.data(), kMax + 1, bytes, k);
  divide_any(nullptr, out, raw.data(), (k + 3) / 4, n, N);
  if (bn_trimDigits(out, N) == 0) out[0] = 1;
}

// A new pair: factor = r^e R and inverse = r^-1 R mod n. The inverse of r
// is taken of r b R^-1 for a second random b, so the variable-time
// inversion sees only a uniform value.
int fresh_pair(bn_digit* factor, bn_digit* inverse, const RsaPrivateKeyBody& key, int N,
               const unsigned char* input) {
  const int k = key.modulusBytes;
  const bn_digit* r_squared = key.montgomeryN + N + 1;
  WipedBytes<2 * kMaxBytes> bytes;
  blinding_bytes(bytes.data(), 2 * k, key, N, input, k);
  WipedDigits<kMax + 1> r, b, rb, rb_inverse, r_inverse, r_e;
  random_below(r.data(), bytes.data(), k, key.n, N);
  random_below(b.data(), bytes.data() + k, k, key.n, N);
  rsa_montgomery_product(rb.data(), r.data(), b.data(), key, N);
  if (modinv_lehmer(rb_inverse.data(), rb.data(), N, key.n, N) == 0) return -1;
  // (r b R^-1)^-1 b R^-1 = r^-1, then times R^2 R^-1: r^-1 R.
  rsa_montgomery_product(r_inverse.data(), rb_inverse.data(), b.data(), key, N);
  rsa_montgomery_product(inverse, r_inverse.data(), r_squared, key, N);
  if (rsa_public_exp_with(r_e.data(), r.data(), key.e, key.exponentDigits, key.n, N,
                          key.montgomeryN) != 0) {
    return -1;
  }
  rsa_montgomery_product(factor, r_e.data(), r_squared, key, N);
  return 0;
}

// The process this one is, as the generator counts new processes.
uint32_t current_process() {
  std::lock_guard<std::mutex> lock(generator_mutex());
  return fork_epoch();
}

}  // namespace

void rsa_montgomery_product(bn_digit* out, const bn_digit* a, const bn_digit* b,
                            const RsaPrivateKeyBody& key, int N) {
  WipedDigits<2 * kMax> product;
  bn_montgomeryMult(product.data(), a, b, key.n, N, key.montgomeryN[0]);
  bn_copy(out, product.data() + N, N);
}

int rsa_blinding_pair(bn_digit* factor, bn_digit* inverse, RsaPrivateKeyBody& key, int N,
                      const unsigned char* input) {
  RsaBlindingPair& kept = key.blinding;
  std::atomic_ref<uint32_t> busy(kept.busy);
  if (busy.exchange(1, std::memory_order_acquire) != 0) {
    return fresh_pair(factor, inverse, key, N, input);
  }
  const uint32_t process = current_process();
  int status = 0;
  if (kept.uses == 0 || kept.uses >= kPairUses || kept.epoch != process) {
    status = fresh_pair(factor, inverse, key, N, input);
    kept.uses = 1;
    kept.epoch = process;
  } else {
    bn_copy(factor, kept.factor, N);
    bn_copy(inverse, kept.inverse, N);
    ++kept.uses;
  }
  if (status == 0) {
    // The next operation's pair: (r^2)^e R and r^-2 R.
    rsa_montgomery_product(kept.factor, factor, factor, key, N);
    rsa_montgomery_product(kept.inverse, inverse, inverse, key, N);
  } else {
    kept.uses = 0;
  }
  busy.store(0, std::memory_order_release);
  return status;
}

}  // namespace vrisk
