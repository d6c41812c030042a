// What the DSA and Diffie-Hellman units share: the object layout, the
// retyping between the two families, and values drawn below q.
#ifndef KELMO_CIPHER_DL_INTERNAL_H
#define KELMO_CIPHER_DL_INTERNAL_H

#include "cipher/key_bodies.h"
#include "cipher/vrisk.h"

namespace vrisk {

// Digits of the private value: 5 for DSA; for Diffie-Hellman as many as p,
// since an imported private value may be as long as p.
int dl_private_digits(int type, int pDigits);

// Makes (or reuses) a DSA or Diffie-Hellman object of type with p of
// pDigits digits and all digits zeroed. keyRoom gives room for y and x even
// when the type is a parameter type (whose y and x pointers stay null).
DlKeyBody* dl_make(void** handle, void* context, int type, int pDigits, bool keyRoom);
// Sets the y and x pointers of an object made with key room, after it was
// made a key of type (public keys keep x null).
void dl_set_key_pointers(DlKeyBody* body, int type);
// Changes an object's type code in place (the layout is shared).
void dl_retype(DlKeyBody* body, int type);

// True when the group has a real q (the built-in groups point q at p).
inline bool dl_has_subgroup(const DlKeyBody& body) {
  return body.q != body.p;
}

// A uniform value in [1, q - 1] (5 digits) from the context's generator, by
// rejection; 0 or the generator's error.
int dl_random_below_q(bn_digit* out, const bn_digit* q, void* context);

// The digits of x that an exponentiation runs over: its trimmed length, at
// least the 5 of a generated value, so a 160-bit value costs no more than
// 160 bits whatever p's size.
int dl_exponent_digits(const DlKeyBody& body, int type);

// y = g^x mod p with the object's Montgomery parameters.
int dl_public_value(DlKeyBody* body, int xDigits);

}  // namespace vrisk

#endif
