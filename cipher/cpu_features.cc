// Which vector instruction sets this processor has and the operating system
// saves across context switches (CPUID, then XGETBV for the register
// state), asked once each.
#include "cipher/cpu_features.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vrisk {

#if defined(__x86_64__)

namespace {

// All flags start false, so an early return from detect() reports no support.
struct VectorFeatures {
  bool avx2 = false;
  bool vaes_avx2 = false;
  bool avx2_bmi2 = false;
  bool avx512vl_bmi2 = false;
  bool avx512ifma = false;
};

// Reads extended control register 0, selected by ECX = 0. The instruction faults unless the system
// has enabled XSAVE, so detect() tests osxsave first.
uint64_t saved_register_state() {
  uint32_t low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

VectorFeatures detect() {
  VectorFeatures found;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return found;
  // The leaf 7 query overwrites ecx, and the AES bit tested later belongs to leaf 1.
  const unsigned leaf1_ecx = ecx;
  const bool ssse3 = ecx & (1u << 9), osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
  if (!ssse3 || !osxsave || !avx) return found;
  const uint64_t state = saved_register_state();
  // Bits 1 and 2 stand for the XMM and YMM state, bits 5 to 7 for the AVX-512 mask and ZMM state.
  // All bits of a group must be set: a state of 0x07 allows AVX2 but not AVX-512.
  constexpr uint64_t kSseAvxState = 0x6, kAvx512State = 0xe0;
  if ((state & kSseAvxState) != kSseAvxState) return found;
  // Fails when the processor's highest leaf is below 7, which leaves every flag false.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return found;
  const bool avx2 = ebx & (1u << 5), bmi2 = ebx & (1u << 8);
  const bool avx512f = ebx & (1u << 16), avx512vl = ebx & (1u << 31);
  found.avx2 = avx2;
  const bool aes = leaf1_ecx & (1u << 25), vaes = ecx & (1u << 9);
  found.vaes_avx2 = avx2 && aes && vaes;
  found.avx2_bmi2 = avx2 && bmi2;
  found.avx512vl_bmi2 =
      found.avx2_bmi2 && avx512f && avx512vl && (state & kAvx512State) == kAvx512State;
  // Builds on the previous flag, so the register-state check carries over; ebx still holds leaf 7.
  found.avx512ifma = found.avx512vl_bmi2 && (ebx & (1u << 21)) != 0;
  return found;
}

// The function-local static runs detect() on first use, and C++ makes that initialization
// thread-safe.
const VectorFeatures& features() {
  static const VectorFeatures found = detect();
  return found;
}

}  // namespace

bool cpu_has_avx2() {
  return features().avx2;
}

bool cpu_has_avx2_bmi2() {
  return features().avx2_bmi2;
}

bool cpu_has_vaes_avx2() {
  return features().vaes_avx2;
}

bool cpu_has_avx512vl_bmi2() {
  return features().avx512vl_bmi2;
}

bool cpu_has_avx512ifma() {
  return features().avx512ifma;
}

#else

// Without x86-64 there is no CPUID to ask, so all five queries answer false.
bool cpu_has_vaes_avx2() {
  return false;
}

bool cpu_has_avx2() {
  return false;
}

bool cpu_has_avx2_bmi2() {
  return false;
}

bool cpu_has_avx512vl_bmi2() {
  return false;
}

bool cpu_has_avx512ifma() {
  return false;
}

#endif

}  // namespace vrisk
