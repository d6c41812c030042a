// Upward prime searches behind a sieve over the small primes.
//
// A search keeps the residues of its start value modulo each small prime.
// Candidate offsets delta are screened with one addition and remainder per
// small prime; only a survivor is added to the number and given the full
// test. When the offset would leave 32 bits, the search moves its start to
// the next offset and builds the residues again.
#include <array>
#include <cstdint>

#include "cipher/bn_internal.h"
#include "cipher/vrisk.h"

namespace {

using Residues = std::array<uint32_t, bn_SMALL_PRIME_COUNT>;

void compute_residues(Residues& residues, const bn_digit* a, int count) {
  for (int i = 0; i < bn_SMALL_PRIME_COUNT; ++i) residues[i] = bn_mod_1(a, count, smallPrimes[i]);
}

bool passes(int test, const bn_digit* n, int count, bn_byteSource source, void* context) {
  if (test > 0) return bn_isPseudoPrime(static_cast<bn_digit>(test), n, count) == 1;
  return bn_isProbablePrime(-test, n, count, source, context) == 1;
}

// Moves the number from its last accepted offset to delta. False when the
// number leaves its vector or exceeds max_bits.
bool advance(bn_digit* n, int count, int max_bits, uint32_t& accepted, uint32_t delta) {
  if (bn_add_1(n, n, count, delta - accepted) != 0) return false;
  accepted = delta;
  return bn_bitLen(n, count) <= max_bits;
}

// The offset walk shared by the searches: restart() builds the residues of
// the current start, survives(delta) screens an offset against them, and
// found() gives the full test to the number moved to a surviving offset.
template <typename Restart, typename Sieve, typename Found>
int search_upwards(bn_digit* n, int count, int max_bits, uint32_t step, Restart restart,
                   Sieve survives, Found found) {
  for (;;) {
    restart();
    uint32_t accepted = 0;
    uint32_t delta = 0;
    for (;;) {
      if (survives(delta)) {
        if (!advance(n, count, max_bits, accepted, delta)) return 0;
        if (found()) return 1;
      }
      if (delta > UINT32_MAX - step) break;
      delta += step;
    }
    // Start again from the first offset not yet screened.
    if (!advance(n, count, max_bits, accepted, delta)) return 0;
    if (bn_add_1(n, n, count, step) != 0) return 0;
    if (bn_bitLen(n, count) > max_bits) return 0;
  }
}

}  // namespace

int bn_findPrime(bn_digit* n, int count, int maxBits, int test, int safe, bn_byteSource source,
                 void* context) {
  if (count < 1 || count > bn_MAX_DIGITS) return 0;
  n[0] |= safe ? 3 : 1;
  std::array<bn_digit, bn_MAX_DIGITS> companion;
  Residues residues;

  // Safe mode sieves the pair (c + delta/2, 2(c + delta/2) + 1) with
  // c = (n0 - 1) / 2: exactly the companion of the candidate n0 + delta and
  // the candidate itself.
  auto restart = [&] {
    if (safe) {
      bn_rshift(companion.data(), n, count, 1);
      compute_residues(residues, companion.data(), count);
    } else {
      compute_residues(residues, n, count);
    }
  };
  auto survives = [&](uint32_t delta) {
    for (int i = 0; i < bn_SMALL_PRIME_COUNT; ++i) {
      const uint64_t prime = smallPrimes[i];
      if (safe) {
        const uint64_t c = (residues[i] + uint64_t{delta / 2}) % prime;
        if (c == 0 || (2 * c + 1) % prime == 0) return false;
      } else if ((residues[i] + uint64_t{delta}) % prime == 0) {
        return false;
      }
    }
    return true;
  };
  auto found = [&] {
    const int digits = bn_trimDigits(n, count);
    if (!passes(test, n, digits, source, context)) return false;
    if (!safe) return true;
    bn_rshift(companion.data(), n, digits, 1);
    return passes(test, companion.data(), bn_trimDigits(companion.data(), digits), source, context);
  };
  return search_upwards(n, count, maxBits, safe ? 4 : 2, restart, survives, found);
}

int bn_findPrime2(bn_digit* q, int qCount, int maxBits, const bn_digit* m, int mCount, bn_digit* p,
                  int qCertainty, int pCertainty, bn_byteSource source, void* context) {
  if (qCount < 1 || mCount < 1 || qCount + mCount > bn_MAX_DIGITS) return 0;
  q[0] |= 1;
  Residues q_residues, m_residues;
  compute_residues(m_residues, m, mCount);
  const int p_count = qCount + mCount;

  auto restart = [&] { compute_residues(q_residues, q, qCount); };
  auto survives = [&](uint32_t delta) {
    for (int i = 0; i < bn_SMALL_PRIME_COUNT; ++i) {
      const uint64_t prime = smallPrimes[i];
      const uint64_t s = (q_residues[i] + uint64_t{delta}) % prime;
      if (s == 0 || (s * m_residues[i] + 1) % prime == 0) return false;
    }
    return true;
  };
  auto found = [&] {
    if (bn_isProbablePrime(qCertainty, q, bn_trimDigits(q, qCount), source, context) != 1) {
      return false;
    }
    bn_mul_nm(p, q, qCount, m, mCount);
    bn_add_1(p, p, p_count, 1);
    return bn_isProbablePrime(pCertainty, p, bn_trimDigits(p, p_count), source, context) == 1;
  };
  return search_upwards(q, qCount, maxBits, 2, restart, survives, found);
}
