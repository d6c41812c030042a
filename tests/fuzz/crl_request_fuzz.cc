// libFuzzer target: arbitrary DER through the CRL parser, the certification
// request reader and the signer-info parser, which share their callers'
// trust in the outer header.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pki_fuzz_support.h"

using pki_fuzz::check;
using pki_fuzz::inside;

// The same bytes go to three parsers in turn, and a refusal by one does not stop the next; each
// refusal must leave its output handle null.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> input;
  if (!pki_fuzz::element_input(data, size, &input)) return 0;
  void* context = pki_fuzz::software_context();

  void* crl = nullptr;
  if (Vrisk_crl(&crl, context, input.data()) == 0) {
    const unsigned char* issuer = Vrisk_crl_issuerName(crl);
    check(issuer != nullptr && Vrisk_asn1_size(issuer) > 0);
  } else {
    check(crl == nullptr);
  }
  // Reached from both branches, so after a refusal this is handed the address of a null handle.
  Vrisk_dispose(&crl);

  void* key = nullptr;
  unsigned char* subject = nullptr;
  unsigned char* attributes = nullptr;
  const int verified =
      Vrisk_p10_decodeAndVerify(&key, context, &subject, &attributes, input.data());
  // Only 1 counts as verified; 0 or any other result must leave key null.
  if (verified == 1) {
    // Both must point into input's own storage, so they are not freed here and hold only while
    // input lives.
    inside(subject, input.data(), static_cast<int>(input.size()));
    inside(attributes, input.data(), static_cast<int>(input.size()));
  } else {
    check(key == nullptr);
  }
  Vrisk_dispose(&key);

  void* signer = nullptr;
  if (Vrisk_signerInfo(&signer, context, input.data()) == 0) {
    unsigned char* serial = nullptr;
    Vrisk_signerInfo_serialNumber(signer, &serial);
    check(Vrisk_signerInfo_status(signer) == 0);
  } else {
    check(signer == nullptr);
  }
  Vrisk_dispose(&signer);
  return 0;
}
