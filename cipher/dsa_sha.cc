// SHA-1 of a 160-bit number written as 20 big-endian bytes: the hash that
// FIPS 186-2 parameter generation applies to its seeds.
#include "cipher/vrisk.h"

void sha(unsigned char* bytes, bn_digit* digits, const bn_digit* number) {
  unsigned char input[20];
  unsigned char digest[20];
  bn_writeData(input, sizeof(input), number, 5);
  Vrisk_sha(nullptr, input, sizeof(input), digest);
  if (bytes != nullptr) {
    for (int i = 0; i < 20; ++i) bytes[i] = digest[i];
  } else {
    bn_readData(digits, 5, digest, sizeof(digest));
  }
}
