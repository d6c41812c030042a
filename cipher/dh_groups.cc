// The three built-in Diffie-Hellman groups: safe primes 2^L - c with g = 7,
// stored as L/8 bytes of FF whose last three bytes come from LSB_PRIMES.
// They have no q: the q pointer refers to p itself.
#include <cstring>

#include "cipher/dl_internal.h"

const unsigned char LSB_PRIMES[9] = {0xff, 0x6b, 0x1b, 0xef, 0x51, 0x27, 0xe2, 0x5c, 0xef};

int builtParameters(void** handle, void* context, int type, int selector) {
  if (selector > -1 || selector < -3) return Vrisk_ERR_UNSUPPORTED;
  if (type != Vrisk_T_DH_PARAMS && type != Vrisk_T_DH_PRIVATE) return Vrisk_ERR_UNSUPPORTED;
  const int index = -selector - 1;
  const int bits = 512 << index;
  const int bytes = bits / 8;
  unsigned char prime[256];
  std::memset(prime, 0xff, static_cast<size_t>(bytes));
  std::memcpy(prime + bytes - 3, LSB_PRIMES + 3 * index, 3);
  vrisk::DlKeyBody* body = vrisk::dl_make(handle, context, type, bits / 32, false);
  if (body == nullptr) return Vrisk_ERR_NO_MEMORY;
  body->pBytes = bytes;
  bn_readData(body->p, body->pDigits, prime, bytes);
  body->q = body->p;
  body->g[0] = 7;
  if (bn_montgomeryParams(body->montgomeryP, body->p, body->pDigits, 2) == 0) {
    Vrisk_dispose(handle);
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  return 0;
}
