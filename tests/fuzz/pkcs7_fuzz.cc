// libFuzzer target: arbitrary bytes as a PKCS#7 message: its content type,
// the token it parses into, verification of its signers and extraction of
// its content with every option.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pki_fuzz_support.h"

using pki_fuzz::check;

// The same bytes go through type, parse, verify and extract in turn, and each return code is
// checked against the outputs it came with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::vector<unsigned char> input(data, data + size);
  const int length = static_cast<int>(input.size());
  // data() of an empty vector may be null. The pad byte gives a real pointer, while length, taken
  // before it, stays 0.
  if (input.empty()) input.push_back(0);
  void* context = pki_fuzz::software_context();

  Vrisk_p7_contentType(input.data(), length);
  void* token = nullptr;
  const int type = Vrisk_p7(&token, context, input.data(), length);
  check((type >= 0) == (token != nullptr));
  if (token != nullptr) {
    void* items[8];
    check(Vrisk_token_certs(token, items, 8) >= 0);
    check(Vrisk_token_signerInfos(token, items, 8) >= 0);
  }
  Vrisk_dispose(&token);
  if (length > 0) {
    const int verified = Vrisk_p7_verify(context, input.data(), length, nullptr, &token);
    // Only a non-negative result promises a token here; a failed verification may leave one or
    // not.
    check(verified < 0 || token != nullptr);
    Vrisk_dispose(&token);
  }
  for (int options : {0, 1, 2, 5, 0x10, 0x12}) {
    unsigned char* inner = nullptr;
    const int extracted = Vrisk_p7_extract(input.data(), length, &inner, 0, options, nullptr);
    if (extracted > 0) {
      // With no buffer given, inner must point into the input itself. The second call copies into
      // a buffer of exactly that size and must report the same count.
      check(inner >= input.data() && inner + extracted <= input.data() + length);
      std::vector<unsigned char> copy(static_cast<size_t>(extracted));
      unsigned char* into = copy.data();
      check(Vrisk_p7_extract(input.data(), length, &into, extracted, options, nullptr) ==
            extracted);
    }
  }
  return 0;
}
