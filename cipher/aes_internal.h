// Internals of the Rijndael block function shared by its portable and
// hardware cores.
#ifndef KELMO_CIPHER_AES_INTERNAL_H
#define KELMO_CIPHER_AES_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace vrisk {

// The 16-byte-block core: runs the blocks of [in, inEnd) in the direction
// given, with the schedule [schedule, scheduleEnd) of that direction and its
// tables, under the block-function contract (iv null: ECB; out null: compute
// only). Uses the processor's AES instructions when the hardware path is on.
void aes128_asm(int decrypt, const uint32_t (*tables)[256], const uint8_t* sbox,
                const uint32_t* schedule, const uint32_t* scheduleEnd, uint8_t* iv,
                const uint8_t* in, const uint8_t* inEnd, uint8_t* out);

// True when the processor has the AES and SSSE3 instructions (checked once).
bool aes_cpu_has_instructions();
// Whether aes128_asm uses the instructions; on by default where the processor
// has them. Turning it on where it lacks them keeps it off. Returns the
// setting in force afterwards. Tests use it to run both paths.
bool aes_use_hardware(bool on);
bool aes_hardware_in_use();

// The instruction-based cores, defined only for x86-64 builds; the caller has
// checked the processor. The schedules are the library's big-endian words.
void aes128_hw_encrypt(const uint32_t* schedule, int rounds, uint8_t* iv, const uint8_t* in,
                       size_t blocks, uint8_t* out);
void aes128_hw_decrypt(const uint32_t* schedule, int rounds, uint8_t* iv, const uint8_t* in,
                       size_t blocks, uint8_t* out);
// Decryption with the vector AES instructions, for processors where
// cpu_has_vaes_avx2() holds: runs the leading whole groups of sixteen
// blocks (ECB without an IV, CBC with one, advancing the IV) to a non-null
// output and returns how many blocks it ran; the caller runs the rest.
size_t aes128_vaes_decrypt(const uint32_t* schedule, int rounds, uint8_t* iv, const uint8_t* in,
                           size_t blocks, uint8_t* out);

}  // namespace vrisk

#endif
