// DSA parameters after FIPS 186-2 Appendix 2.2: q from a 160-bit seed, p
// from the seed's following hashes, and a generator of the order-q subgroup.
#include <cstring>

#include "cipher/bn_internal.h"
#include "cipher/dl_internal.h"
#include "cipher/wiped.h"

namespace {

constexpr int kQ = vrisk::kDsaSubgroupDigits;
constexpr int kMaxCounter = 4095;

enum class SeedMode { Internal, DrawIntoBuffer, CallerFirst, Verify };

// (seed + add) mod 2^g into out, as 5 digits.
void seed_plus(bn_digit* out, const bn_digit* seed, bn_digit add, int g) {
  bn_add_1(out, seed, kQ, add);
  for (int bit = g; bit < 32 * kQ; ++bit) bn_putBit(out, bit, 0);
}

struct Search {
  void* context;
  SeedMode mode;
  int L;
  int n;       // digits of p
  int blocks;  // ceil(L / 160)
  bool counting;
};

// q from the seed: 0, 1 to draw a new seed, or an error.
int choose_q(const Search& search, bn_digit* seed, bn_digit* q) {
  for (;;) {
    const int g = bn_bitLen(seed, kQ);
    if (g < 32) return search.mode == SeedMode::Verify ? Vrisk_ERR_BAD_ARGUMENT : 1;
    bn_digit u[kQ], next[kQ], hashed[kQ];
    sha(nullptr, u, seed);
    seed_plus(next, seed, 1, g);
    sha(nullptr, hashed, next);
    for (int i = 0; i < kQ; ++i) q[i] = u[i] ^ hashed[i];
    bn_putBit(q, 159, 1);
    bn_putBit(q, 0, 1);
    if (!search.counting || bn_isProbablePrime(80, q, kQ, Vrisk_rngByte, search.context) == 1) {
      return 0;
    }
    if (search.mode == SeedMode::Verify) return Vrisk_ERR_BAD_ARGUMENT;
    bn_add_1(seed, seed, kQ, 1);
  }
}

// p for the seed and q at the given offset: true when found (q may move in
// the prime-pair search).
bool try_p(const Search& search, const bn_digit* seed, bn_digit* q, long offset, bn_digit* p) {
  const int g = bn_bitLen(seed, kQ);
  bn_digit w[bn_MAX_DIGITS + kQ + 1] = {};
  for (int j = 0; j < search.blocks; ++j) {
    bn_digit value[kQ];
    seed_plus(value, seed, static_cast<bn_digit>(offset + j), g);
    sha(nullptr, w + kQ * j, value);
  }
  const int n = search.n;
  bn_digit x[bn_MAX_DIGITS + 2] = {};
  bn_copy(x, w, n);  // L = 32 n, so the low L bits are the first n digits
  bn_putBit(x, search.L - 1, 1);
  bn_digit two_q[kQ + 1] = {};
  bn_copy(two_q, q, kQ);
  two_q[kQ] = bn_lshift(two_q, two_q, kQ, 1);
  bn_digit c[kQ + 1];
  if (vrisk::divide_any(nullptr, c, x, n, two_q, kQ + 1) != 0) return false;
  // p = X - (c - 1)
  bn_sub_nm(p, x, n, c, kQ + 1);
  bn_add_1(p, p, n, 1);
  if (bn_bitLen(p, n) != search.L) return false;
  if (search.counting) {
    return bn_isProbablePrime(12, p, n, Vrisk_rngByte, search.context) == 1;
  }
  // The prime-pair search from q and m = (p - 1) / q.
  bn_digit p_minus_1[bn_MAX_DIGITS + 2] = {};
  bn_sub_1(p_minus_1, p, n, 1);
  bn_digit m[bn_MAX_DIGITS + 2] = {};
  if (vrisk::divide_any(m, nullptr, p_minus_1, n, q, kQ) != 0) return false;
  const int m_digits = bn_trimDigits(m, n - kQ + 1);
  bn_digit found[bn_MAX_DIGITS + kQ + 2] = {};
  bn_digit moved_q[kQ];
  bn_copy(moved_q, q, kQ);
  if (bn_findPrime2(moved_q, kQ, 160, m, m_digits, found, 12, 80, Vrisk_rngByte, search.context) !=
      1) {
    return false;
  }
  if (bn_trimDigits(found, kQ + m_digits) > n || bn_bitLen(found, kQ + m_digits) != search.L ||
      bn_bitLen(moved_q, kQ) != 160) {
    return false;
  }
  bn_copy(q, moved_q, kQ);
  bn_copy(p, found, n);
  return true;
}

int draw_seed(void* context, unsigned char* bytes) {
  const int drawn = Vrisk_rng(context, bytes, 20, nullptr);
  return drawn < 0 ? drawn : 0;
}

}  // namespace

int Vrisk_dsaParamGen(void** handle, void* context, int bits, unsigned char* seedBuffer,
                      int* counter) {
  if (context == nullptr || Vrisk_getType(context) != Vrisk_T_SW_CONTEXT) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  const bool key_room = (bits & Vrisk_DSA_WITH_KEY_ROOM) != 0;
  const int L = bits & ~Vrisk_DSA_WITH_KEY_ROOM;
  if (L < 512 || L % 64 != 0 || L / 32 > bn_MAX_DIGITS - kQ - 2) return Vrisk_ERR_UNSUPPORTED;
  if ((seedBuffer == nullptr) != (counter == nullptr)) return Vrisk_ERR_UNSUPPORTED;
  SeedMode mode = SeedMode::Internal;
  if (counter != nullptr) {
    if (*counter == -1) {
      mode = SeedMode::DrawIntoBuffer;
    } else if (*counter == -2) {
      mode = SeedMode::CallerFirst;
    } else if (*counter >= 0) {
      mode = SeedMode::Verify;
      if (*counter > kMaxCounter) return Vrisk_ERR_BAD_ARGUMENT;
    } else {
      return Vrisk_ERR_UNSUPPORTED;
    }
  }
  Search search{context, mode, L, L / 32, (L + 159) / 160, counter != nullptr};

  unsigned char internal_seed[20];
  bn_digit seed[kQ], q[kQ];
  bn_digit p[bn_MAX_DIGITS + 2] = {};
  bool first_round = true;
  int found_counter = -1;
  while (found_counter < 0) {
    unsigned char* seed_bytes = seedBuffer != nullptr ? seedBuffer : internal_seed;
    const bool use_given =
        mode == SeedMode::Verify || (mode == SeedMode::CallerFirst && first_round);
    first_round = false;
    if (!use_given) {
      const int status = draw_seed(context, seed_bytes);
      if (status < 0) return status;
    }
    bn_readData(seed, kQ, seed_bytes, 20);
    const int chosen = choose_q(search, seed, q);
    if (chosen < 0) return chosen;
    if (chosen == 1) continue;
    // Verification regenerates the search from C = 0: the parameters are
    // the ones of this seed and counter only when the first p found is the
    // one at that counter.
    const long last = mode == SeedMode::Verify ? static_cast<long>(*counter) : kMaxCounter;
    for (long C = 0; C <= last; ++C) {
      const bool prime = try_p(search, seed, q, C * search.blocks + 2, p);
      if (mode == SeedMode::Verify && prime != (C == last)) return Vrisk_ERR_BAD_ARGUMENT;
      if (prime) {
        found_counter = static_cast<int>(C);
        break;
      }
    }
    if (mode == SeedMode::Verify && found_counter < 0) return Vrisk_ERR_BAD_ARGUMENT;
  }
  if (mode != SeedMode::Internal && mode != SeedMode::Verify) {
    *counter = found_counter;
    bn_writeData(seedBuffer, 20, seed, kQ);
  }

  const int n = search.n;
  vrisk::DlKeyBody* body = vrisk::dl_make(handle, context, Vrisk_T_DSA_PARAMS, n, key_room);
  if (body == nullptr) return Vrisk_ERR_NO_MEMORY;
  body->pBytes = L / 8;
  bn_copy(body->p, p, n);
  bn_copy(body->q, q, kQ);
  if (bn_montgomeryParams(body->montgomeryP, body->p, n, 2) == 0) {
    Vrisk_dispose(handle);
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  // g = h^((p - 1) / q) mod p for h counting up from a random odd start.
  bn_digit exponent[bn_MAX_DIGITS + 2] = {};
  bn_digit p_minus_1[bn_MAX_DIGITS + 2] = {};
  bn_sub_1(p_minus_1, p, n, 1);
  vrisk::divide_any(exponent, nullptr, p_minus_1, n, q, kQ);
  const int exponent_digits = bn_trimDigits(exponent, n - kQ + 1);
  unsigned char h_bytes[20];
  const int drawn = Vrisk_rng(context, h_bytes, sizeof(h_bytes), nullptr);
  if (drawn < 0) {
    Vrisk_dispose(handle);
    return drawn;
  }
  bn_digit h[bn_MAX_DIGITS] = {};
  bn_readData(h, n, h_bytes, sizeof(h_bytes));
  h[0] |= 1;
  do {
    bn_add_1(h, h, n, 1);
    bn_sqrmulExp(body->g, h, exponent, exponent_digits, body->p, n);
  } while (bn_trimDigits(body->g, n) == 1 && body->g[0] == 1);
  return 0;
}
