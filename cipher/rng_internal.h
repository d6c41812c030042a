// What the generator and its entropy source share inside the library: the
// one lock of both, and the readers of the counter and the clock.
#ifndef KELMO_CIPHER_RNG_INTERNAL_H
#define KELMO_CIPHER_RNG_INTERNAL_H

#include <cstdint>
#include <mutex>

#include "cipher/context_body.h"

namespace vrisk {

// Guards every generator and entropy-source state of the process. It is held
// across a whole draw, so two threads never take the same bytes, and across
// fork, so a child never inherits it locked.
std::mutex& generator_mutex();

// Bumped once in every new process (made by fork, _Fork or a raw clone),
// which it detects on each call; a generator whose spare word differs has not
// yet re-mixed fresh operating-system entropy. The caller holds
// generator_mutex().
uint32_t fork_epoch();

// One entropy byte; the caller holds generator_mutex().
uint8_t trng_locked(EntropyState* state);

// The time in seconds through the current clock reader; the caller holds
// generator_mutex().
uint32_t read_clock();

}  // namespace vrisk

#endif
