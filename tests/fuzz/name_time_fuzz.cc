// libFuzzer target: arbitrary bytes as X.500 names (whole text at several
// capacities, single components), as UTCTime and GeneralizedTime elements,
// as base64 and armour text and as UTF-16. Text writers must stay inside
// their capacity, terminate inside it and report the same size whatever the
// capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cipher/asn1_internal.h"
#include "cipher/text_internal.h"
#include "cipher/vrisk.h"
#include "cipher/x500_name_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void names(const uint8_t* data, int size) {
  text_cursor measure{nullptr, 0, 0};
  const int result = x500name_text(data, size, &measure);
  for (int capacity : {1, 7, 64}) {
    std::vector<char> text(static_cast<size_t>(capacity));
    text_cursor out{text.data(), 0, capacity};
    check(x500name_text(data, size, &out) == result);
    check(out.position == measure.position);
    append_nul(&out);
    check(std::memchr(text.data(), '\0', text.size()) != nullptr);
  }
  for (const char* type : {"2.5.4.3", "2.5.4.11", "1.2.840.113549.1.9.1"}) {
    for (int n = 0; n < 2; ++n) {
      char component[16];
      const int needed = x500name_component(data, size, type, n, component, sizeof component);
      if (needed > 0) check(std::strlen(component) < sizeof component);
    }
  }
  // The public entries read the name's own header; only a name whose header
  // lies within the data is handed to them.
  if (asn1_elementSize(data, size) <= 0) return;
  const int needed = Vrisk_x500name_utf8(data, nullptr, 0);
  if (needed > 0) {
    std::vector<char> text(static_cast<size_t>(needed));
    check(Vrisk_x500name_utf8(data, text.data(), needed) == needed);
    check(text[static_cast<size_t>(needed) - 1] == '\0' &&
          std::strlen(text.data()) + 1 == static_cast<size_t>(needed));
  }
  for (const char* type : {"2.5.4.3", "2.5.4.11", "1.2.840.113549.1.9.1"}) {
    char component[16];
    Vrisk_x500name_component_utf8(data, type, 0, component, sizeof component);
    Vrisk_x500name_component_utf8(data, type, 1, component, sizeof component);
  }
}

void times(const uint8_t* data, int size) {
  uint16_t fields[asn1_TIME_FIELDS];
  if (asn1_parseTime(data, fields, size) == 0) {
    check(fields[1] >= 1 && fields[1] <= 12 && fields[2] >= 1 && fields[2] <= 31);
    check(fields[3] <= 23 && fields[4] <= 59 && fields[5] <= 59 && fields[6] <= 999);
    char text[15];
    check(asn1_normalizeTime(data, text, size) == 0 && std::strlen(text) == 14);
  }
}

void texts(const uint8_t* data, int size) {
  const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  const int bound = Vrisk_decodeBase64(text.data(), size, nullptr);
  std::vector<unsigned char> bytes(static_cast<size_t>(bound));
  check(Vrisk_decodeBase64(text.data(), size, bytes.data(), bound) <= bound);

  const char* label = nullptr;
  int label_length = 0;
  const char* after = nullptr;
  const int armour =
      Vrisk_decodeASCIIArmor(text.c_str(), &label, &label_length, &after, nullptr, 0);
  if (armour < 0 && armour != Vrisk_ERR_BAD_FORM) {
    std::vector<unsigned char> out(static_cast<size_t>(-armour));
    check(Vrisk_decodeASCIIArmor(text.c_str(), &label, &label_length, &after, out.data(),
                                 -armour) <= -armour);
    check(after >= text.c_str() && after <= text.c_str() + text.size());
  }
  char* utf8 = wc2utf8(data, size);
  if (utf8 != nullptr) {
    check(utf8len(utf8) == static_cast<int>(std::strlen(utf8)));
    std::free(utf8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size > 1 << 16) return 0;
  // An exact-size copy, so a read past the end is caught.
  std::vector<uint8_t> data(input, input + input_size);
  const int size = static_cast<int>(data.size());
  names(data.data(), size);
  times(data.data(), size);
  texts(data.data(), size);
  return 0;
}
