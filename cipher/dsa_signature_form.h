// The two written forms of a DSA signature, and the digest both operations
// take.
#ifndef KELMO_CIPHER_DSA_SIGNATURE_FORM_H
#define KELMO_CIPHER_DSA_SIGNATURE_FORM_H

#include "cipher/vrisk.h"

namespace vrisk {

inline constexpr int kDsaRawLength = 40;
inline constexpr int kDsaDerMaximum = 48;

// The 20-byte digest per the low two flag bits (1: SHA-1 of the message,
// 0: the message is the digest); -1 for other flags or a digest that is not
// 20 bytes.
int dsa_digest(int flags, const unsigned char* message, int length, unsigned char* digest);

// Writes r and s (5 digits each) as 40 raw bytes or as the DER SEQUENCE;
// returns the length.
int dsa_write_signature(bool der, const bn_digit* r, const bn_digit* s, unsigned char* out);

// Reads r and s from either form; false when the signature is not exactly
// one of them (DER: tag, lengths, minimal non-negative INTEGERs of at most
// 21 bytes, nothing after).
bool dsa_read_signature(bool der, const unsigned char* signature, int length, bn_digit* r,
                        bn_digit* s);

}  // namespace vrisk

#endif
