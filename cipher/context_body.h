// Bodies of the two context types and of the random generator they own.
#ifndef KELMO_CIPHER_CONTEXT_BODY_H
#define KELMO_CIPHER_CONTEXT_BODY_H

#include <cstdint>

#include "cipher/vrisk.h"

// State of a software context's entropy source, shared by every generator
// made in that context.
struct Vrisk_entropyState {
  int32_t count;    // buffered entropy bytes
  uint32_t target;  // samples to take first; 0 means 64
  uint8_t pool[20];
};

namespace vrisk {

using EntropyState = Vrisk_entropyState;

// Software context (type 2).
struct SoftwareContextBody {
  void* generator;  // owned: disposed with the context
  EntropyState entropy;
};

// Coprocessor placeholder (type 86): one owned block of 44 bytes.
inline constexpr int kHobraBlockSize = 44;
struct HobraContextBody {
  unsigned char* block;
};

// Random generator (type 50), zeroed when it is made.
struct GeneratorBody {
  uint32_t spare;     // zero, except in a forked child: the fork epoch last mixed in
  uint8_t x[20];      // current output block
  uint8_t xkey[20];   // big-endian 160-bit number
  uint8_t xseed[20];  // big-endian 160-bit number
  uint32_t position;  // next output byte within x; above 19 makes a new block
  int32_t reseedInterval;
  int32_t reseedPeriod;
  uint32_t nextReseedTime;
  uint32_t total;
  uint32_t seeded;
};
static_assert(sizeof(GeneratorBody) == 88);

// Written over the start of a generator body that must never give bytes.
inline constexpr char kUnseededMarker[] = "(( THIS OBJECT CAN'T PROVIDE RANDOMNESS ))";
static_assert(sizeof(kUnseededMarker) == 43);

void defaultContext_disposeHook(void* body);
void hobraContext_disposeHook(void* body);

}  // namespace vrisk

#endif
