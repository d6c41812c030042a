// libFuzzer target: arbitrary bytes through the DER scanner (the first byte
// picks a template, the "@" forms included), the indefinite-length
// conversions, the structure picture and the region helpers. Every output is
// measured first and then written into a buffer of exactly that size, so a
// write past a measured size is caught; the conversions must also agree
// with themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher/asn1_internal.h"
#include "cipher/text_internal.h"
#include "cipher/vrisk.h"

namespace {

const char* const kTemplates[] = {
    "30(30(A0?(02[0])02[1]30[2+]30[3+]30(X[4+]X[5+])30[6+]30(30[7+]03[8])"
    "A1?[9]A2?[10]A3?(30[11]))30[12+]03[13])",
    "30(02[0]02[1])",
    "30(02?[0]30[1+]30[2+]X[3+]X?[4+]30?[5]A0?[6])*[7]",
    "X@[0](*[1])*[2]",
    "X@[0+]*[1]",
    "30@[0](X?@[1]*[2])",
    "24@[0](*[1])",
    "X[0+]*[1]",
    "31[0]*[1]",
    "30(06[0+]X[1+])*[2]",
    "30(06[0+]31(*[1]))*[2]",
    "06(2A864886F70D0107*[0])",
    "02 01 00 X:[1] *[2]",
};
constexpr int kTemplateCount = sizeof kTemplates / sizeof kTemplates[0];

void check(bool condition) {
  if (!condition) std::abort();
}

void convert_lengths(const uint8_t* data, int size) {
  const int definite = Vrisk_definiteSize(data, size);
  if (definite >= 0) {
    std::vector<unsigned char> out(static_cast<size_t>(definite));
    check(Vrisk_expandIndefinite(data, size, out.data()) == definite);
    check(Vrisk_isIndefiniteEnc(out.data(), definite) == 0);
    check(Vrisk_definiteSize(out.data(), definite) == definite);
  }
  int indefinite_size = 0;
  if (def2ndef(data, size, nullptr, &indefinite_size) >= 0) {
    std::vector<unsigned char> out(static_cast<size_t>(indefinite_size));
    int written = 0;
    check(def2ndef(data, size, out.data(), &written) == size);
    check(written == indefinite_size);
  }
}

void picture(const uint8_t* data, int size) {
  for (int options = 0; options < 2; ++options) {
    int measured = 0;
    const int result = Vrisk_asn1_structure(data, size, nullptr, &measured, options);
    std::vector<char> text(static_cast<size_t>(measured));
    int written = 0;
    check(Vrisk_asn1_structure(data, size, text.data(), &written, options) == result);
    check(written == measured && text[static_cast<size_t>(measured) - 1] == '\0');
  }
}

void regions(const uint8_t* data, int size) {
  asn1_cntElements(data, data + size);
  ndefFieldLen(data, size);
  unsigned char* content = nullptr;
  tagRegion(data, size, &content);
  int value = 0;
  asn1_rdIntChecked(data, size, &value);
  char text[64];
  asn1_oid2str(data, text, sizeof text, size);
  const unsigned char type[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07};
  for (int index = -1; index < 2; ++index) {
    unsigned char* found = nullptr;
    const int length = asn1_findAttributeIn(data, size, type, sizeof type, index, &found);
    if (length > 0) check(found >= data && found + length <= data + size);
    // The public entry trusts the list's own header: only when it lies within
    // the data.
    const int element = asn1_elementSize(data, size);
    if (element > 0)
      check(Vrisk_asn1_findAttribute(data, type, index, &found) ==
            asn1_findAttributeIn(data, element, type, sizeof type, index, &found));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 1 || input_size > 1 << 16) return 0;
  const char* format = kTemplates[input[0] % kTemplateCount];
  // The "@" forms rewrite the data, so the scanner gets its own copy, sized
  // exactly so that any read past the end is caught.
  std::vector<unsigned char> copy(input + 1, input + input_size);
  const int size = static_cast<int>(copy.size());
  Vrisk_asn1elem_t slots[16] = {};
  const int consumed = Vrisk_asn1_scan(format, copy.data(), size, slots);
  check(consumed < 0 || consumed == size);
  if (consumed >= 0) {
    for (const Vrisk_asn1elem_t& slot : slots) {
      if (slot.value == nullptr) continue;
      check(slot.value >= copy.data() && slot.len >= 0 &&
            slot.value + slot.len <= copy.data() + size);
    }
  }
  const uint8_t* data = input + 1;
  convert_lengths(data, size);
  picture(data, size);
  regions(data, size);
  return 0;
}
