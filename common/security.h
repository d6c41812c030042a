// Signed structured data and key text.
//
// A signature covers the marshalled form of a list of structured-data
// elements: the elements' contributions concatenated in order, with no
// separators, lengths, type tags or terminator. int32 gives its "%i" text,
// uint32 "%u", int64 "%lli", uint64 "%llu"; a string its bytes without the
// NUL; a binary its bytes; every other type nothing. Managed nodes build the
// same bytes, so this rule is a wire format and must not change.
//
// Signing and checking use the security library's keyed digest (flag word
// 0x100000) with the secret key that the server shares with one managed
// system. The functions keep no state and take no lock.
#ifndef KELMO_COMMON_SECURITY_H
#define KELMO_COMMON_SECURITY_H

#include <stddef.h>
#include <stdint.h>

#include "quelt/cu/values.h"
#include "quelt/sec/sec.h"

namespace KELMO_COMMON {

// Flag word of every signature this unit makes or checks.
constexpr uint32_t kSignatureFlags = 0x100000;
// Longest marshalled form accepted; a longer one fails like an allocation.
constexpr size_t kMaxMarshalledLength = size_t{16} << 20;

// Builds the marshalled form into out (a new malloc'd block of exactly its
// length, freed by the caller with free). 0 done; 1 null list or count < 1;
// 3 the form would be empty; 4 the block cannot be allocated (or the form
// would exceed kMaxMarshalledLength). On failure out holds no block.
int marshalSD(const qz_sd_element_t* elements, int32_t count, sec_buffer_s* out);

// Signs the marshalled elements with key into signature (allocated by the
// security library; release with sec_release_buffer). 0 signed; -1, -3 or -4
// for marshalling codes 1, 3, 4; else the security library's code.
int signSD(const qz_sd_element_t* elements, int32_t count, sec_buffer_s* key,
           sec_buffer_s* signature);

// Checks signature over the marshalled elements with key. 0 valid; 1, 3 or
// 4 for the marshalling codes; 5 rejected (for any reason, a missing or
// empty signature included).
int verifySD(const qz_sd_element_t* elements, int32_t count, sec_buffer_s* key,
             sec_buffer_s* signature);

// A new malloc'd qz_binary_t holding a copy of the buffer's bytes. 0 done;
// 1 allocation failed (target left null).
int sec2binary(const sec_buffer_s* source, qz_binary_t*& target);

// Points the buffer at the binary's bytes without copying; valid only as
// long as the binary, and never released with sec_release_buffer. A null
// binary gives {0, nullptr}.
void binary2sec(const qz_binary_t* binary, sec_buffer_s* out);

class SecBufferConvert {
 public:
  SecBufferConvert() {}
  // 2 x length lower-case hex digits and a NUL, allocated with new[] (free
  // with delete[]); nullptr for a length of 0 or less or no bytes.
  char* convertKeyToASCII(const unsigned char* key, int length);
  // The bytes of hex text in an array as long as the text (new[]; free with
  // delete[]); the byte count is half the text's length. nullptr for a null
  // or empty text and for text that is not whole hex pairs.
  unsigned char* convertASCIIToKey(const char* text);
};

}  // namespace KELMO_COMMON

#endif
