// MGF1 of PKCS#1 v2 with SHA-1, XORed into the caller's buffer.
#include <cstring>

#include "cipher/rsa_internal.h"
#include "cipher/wiped.h"

namespace {

// Hashes the seed followed by a four-byte counter and XORs each digest into the buffer, so a
// second call with the same seed removes the mask. A caller that wants the bare mask zeroes the
// buffer first, as blinding_bytes does.
constexpr int kSeedRoom = 4 * bn_MAX_DIGITS;
constexpr int kDigestSize = 20;
constexpr int kMaxBlocks = 256;  // the counter's upper three bytes stay 0

}  // namespace

void _Vrisk_MGF1(unsigned char* mask, int maskLength, const unsigned char* seed, int seedLength) {
  // Lengths out of range leave the buffer untouched, with no error reported.
  if (maskLength <= 0 || seedLength < 0 || seedLength > kSeedRoom) return;
  vrisk::WipedBytes<kSeedRoom + 4> input;
  vrisk::WipedBytes<kDigestSize> digest;
  std::memcpy(input.data(), seed, static_cast<size_t>(seedLength));
  for (int counter = 0; counter < kMaxBlocks && counter * kDigestSize < maskLength; ++counter) {
    input[seedLength] = 0;
    input[seedLength + 1] = 0;
    input[seedLength + 2] = 0;
    input[seedLength + 3] = static_cast<unsigned char>(counter);
    Vrisk_sha(nullptr, input.data(), seedLength + 4, digest.data());
    const int offset = counter * kDigestSize;
    // For 107 bytes the sixth block starts at 100 and gives only 7.
    const int take = maskLength - offset < kDigestSize ? maskLength - offset : kDigestSize;
    for (int i = 0; i < take; ++i) mask[offset + i] ^= digest[i];
  }
}
