// libFuzzer target: arbitrary bytes through every key import format (the
// first byte picks the format, 1 to 8) and the material decoder. A key that
// imports is exported in every form, each into a buffer of exactly the
// measured size, and an exported form must import again; DSA and
// Diffie-Hellman keys also run their public operations, so an accepted key
// is one that the library can use without reading or writing out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cipher/vrisk.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void* software_context() {
  static void* context = [] {
    void* made = nullptr;
    check(Vrisk_getDefaultContext(&made) == 0);
    return made;
  }();
  return context;
}

void export_all(void* key) {
  const bool rsa = Vrisk_isA(key, Vrisk_T_RSA) >= 0;
  for (int format : {1, 2, 3, 7, 8}) {
    const int measured = Vrisk_exportKey(key, format, nullptr, 0);
    if (measured >= 0 || measured < -(1 << 20)) continue;  // a refusal code
    std::vector<unsigned char> out(static_cast<size_t>(-measured));
    check(Vrisk_exportKey(key, format, out.data(), static_cast<int>(out.size())) == -measured);
    void* again = nullptr;
    // DSA and Diffie-Hellman objects answer format 1 with their parameters.
    const int read_as = !rsa && format == 1 ? 7 : format;
    const int reimported = Vrisk_importKey(&again, software_context(), read_as, out.data(),
                                           static_cast<int>(out.size()));
    check(reimported == 0);
    Vrisk_dispose(&again);
  }
}

void use_key(void* key) {
  unsigned char digest[20] = {1};
  unsigned char out[4096];
  switch (Vrisk_getType(key)) {
    case Vrisk_T_DSA_PRIVATE: {
      const int length = Vrisk_dsaSign(key, 4, nullptr, digest, 20, out);
      check(length > 0 && Vrisk_dsaVerify(key, 4, nullptr, digest, 20, out, length, nullptr) >= 0);
      break;
    }
    case Vrisk_T_DH_PRIVATE:
    case Vrisk_T_DH_PUBLIC:
      if (Vrisk_getSize(key) <= static_cast<int>(sizeof(out))) Vrisk_dh(key, nullptr, 0, out);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const int format = 1 + data[0] % 8;
  std::vector<unsigned char> input(data + 1, data + size);
  const int length = static_cast<int>(input.size());
  if (input.empty()) input.push_back(0);

  Vrisk_item_t items[9] = {};
  Vrisk_key_decodeMaterial(input.data(), length, items);
  for (const Vrisk_item_t& item : items) {
    check(item.data == nullptr ||
          (item.data >= input.data() && item.data + item.len <= input.data() + length));
  }

  void* key = nullptr;
  if (Vrisk_importKey(&key, software_context(), format, input.data(), length) == 0) {
    check(key != nullptr);
    export_all(key);
    use_key(key);
  } else {
    check(key == nullptr);
  }
  Vrisk_dispose(&key);
  return 0;
}
