// Shared pieces of the certificate, CRL, PKCS#7 and PKCS#12 fuzz targets.
#ifndef KELMO_TESTS_FUZZ_PKI_FUZZ_SUPPORT_H
#define KELMO_TESTS_FUZZ_PKI_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cipher/asn1_internal.h"
#include "cipher/vrisk.h"

namespace pki_fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

inline void* software_context() {
  static void* context = [] {
    void* made = nullptr;
    check(Vrisk_getDefaultContext(&made) == 0);
    return made;
  }();
  return context;
}

// True when the DER element at data claims no more than size bytes: the
// parsers that take no length rely on their caller for that.
inline bool element_fits(const unsigned char* data, size_t size) {
  return size >= 2 && asn1_elementSize(data, static_cast<int>(size)) > 0;
}

// The input as one DER element of its own size, for the parsers that take
// no length; false for inputs to pass over (too large, or claiming more).
inline bool element_input(const uint8_t* data, size_t size, std::vector<unsigned char>* input) {
  if (size > 16384) return false;
  input->assign(data, data + size);
  return element_fits(input->data(), input->size());
}

// A pointer handed out by the library must lie inside its object's DER.
inline void inside(const unsigned char* p, const unsigned char* begin, int length) {
  check(p == nullptr || (p >= begin && p < begin + length));
}

}  // namespace pki_fuzz

#endif
