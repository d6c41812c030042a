// libFuzzer target: arbitrary bytes as a PKCS#12 file. So that mutations
// reach the bags behind the MAC, the harness puts the right MAC (password
// "pw") into a file whose outer structure it can read, when its MAC
// iteration count is small; then the file is parsed, and the input must be
// zeroed afterwards whatever the result.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pki_fuzz_support.h"

using pki_fuzz::check;

namespace {

// Writes the MAC of the file's own salt and count over its authSafe into
// its MAC field, where the structure allows.
void remac(std::vector<unsigned char>& file, const unsigned char* password, int passwordLength) {
  Vrisk_asn1elem_t slots[8] = {};
  if (Vrisk_asn1_scan("30(02:30(06:A0(04[2]))30(30(30:04[4])04[5]02?[6+]))", file.data(), -1,
                      slots) < 0 ||
      slots[4].len != 20) {
    return;
  }
  int iterations = 1;
  if (slots[6].value != nullptr) {
    if (slots[6].len != 3 || slots[6].value[2] > 16) return;
    iterations = slots[6].value[2];
  }
  unsigned char mac[20];
  if (p12_pbe(mac, 20, iterations, 3, password, passwordLength, slots[5].value, slots[5].len,
              slots[2].value, slots[2].len) == 20) {
    for (int k = 0; k < 20; ++k) slots[4].value[k] = mac[k];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> input;
  if (!pki_fuzz::element_input(data, size, &input)) return 0;
  static const unsigned char kPassword[] = {0, 'p', 0, 'w', 0, 0};
  remac(input, kPassword, sizeof(kPassword));
  const int claimed = asn1_elementSize(input.data(), static_cast<int>(input.size()));
  void* token = nullptr;
  const int result =
      Vrisk_p12(&token, pki_fuzz::software_context(), input.data(), kPassword, sizeof(kPassword));
  check((result == 0) == (token != nullptr));
  for (int i = 0; i < claimed; ++i) check(input[static_cast<size_t>(i)] == 0);
  if (token != nullptr) {
    void* items[8];
    const int certificates = Vrisk_token_certs(token, items, 8);
    for (int i = 0; i < certificates && i < 8; ++i) Vrisk_cert_subjectPrivateKey(items[i]);
    Vrisk_token_keys(token, items, 8);
    Vrisk_token_blobs(token, items, 8);
    int a = 0, b = 0, c = 0;
    check(Vrisk_p12_info(token, &a, &b, &c) == 0);
  }
  Vrisk_dispose(&token);
  return 0;
}
