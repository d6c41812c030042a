// The vector instruction sets of this processor that the kernels choose
// by: each true only when the processor has the instructions and the
// operating system saves their registers. Asked once, then cached.
#ifndef KELMO_CIPHER_CPU_FEATURES_H
#define KELMO_CIPHER_CPU_FEATURES_H

namespace vrisk {

bool cpu_has_avx2();
bool cpu_has_avx2_bmi2();
bool cpu_has_avx512vl_bmi2();
// The 52-bit multiply-add of AVX-512 (IFMA), with AVX-512VL and BMI2.
bool cpu_has_avx512ifma();
// The vector AES instructions on 256-bit registers (VAES with AVX2).
bool cpu_has_vaes_avx2();

}  // namespace vrisk

#endif
