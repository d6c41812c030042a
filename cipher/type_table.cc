// The parent-type table and the type test over it.
#include "cipher/object_block.h"
#include "cipher/vrisk.h"

// clang-format off
const unsigned char Vrisk_RTI[Vrisk_RTI_SIZE] = {
  //  0   1   2   3   4   5   6   7   8   9
      0,  0,  1,  0,  0,  0,  0,  6,  7,  7,  //  0: root, contexts, asymmetric keys, RSA
      6, 10, 10, 10,  6, 14, 14, 14,  0,  0,  // 10: DSA, Diffie-Hellman
      0,  0,  0,  0,  0,  0,  0, 26, 26, 26,  // 20: digest family 26
     26, 26, 26, 26,  0,  0,  0,  0,  0, 38,  // 30: HMAC family 38
     38, 38, 38, 38, 38,  0,  0,  0,  0,  0,  // 40
      0,  0,  0,  0, 53,  0, 53,  0,  0, 53,  // 50: generator, symmetric key family 53
     53, 53, 53, 53, 53, 53, 53, 53, 53,  0,  // 60
      0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 70: labelled objects, CRL, signer info, tokens 79
     79, 79,  0,  0,  0,  0,  1,  0,  0, 26,  // 80: containers, coprocessor context, byte string
     26,                                      // 90
};
// clang-format on

int Vrisk_isA(void* handle, int code) {
  if (handle == nullptr) return -1;
  const int type = vrisk::header_of(handle)->type;
  int walk = type;
  if (code < 0) {
    // Every chain reaches the root within a few steps and stays there.
    const long steps = -static_cast<long>(code);
    for (long step = 0; step < steps && step < Vrisk_RTI_SIZE; ++step) {
      walk = vrisk::parent_type(walk);
    }
    return walk;
  }
  for (;;) {
    if (walk == code) return type;
    if (walk == Vrisk_T_ROOT) return -1;
    walk = vrisk::parent_type(walk);
  }
}
