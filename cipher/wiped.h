// Scratch storage for secrets: automatic arrays that overwrite themselves
// with zeros when they go out of scope, on every return path.
#ifndef KELMO_CIPHER_WIPED_H
#define KELMO_CIPHER_WIPED_H

#include <array>
#include <cstddef>

#include "cipher/object_block.h"

namespace vrisk {

template <typename T, size_t N>
struct Wiped {
  std::array<T, N> items{};

  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secure_zero(items.data(), sizeof(items)); }

  T* data() { return items.data(); }
  const T* data() const { return items.data(); }
  T& operator[](size_t i) { return items[i]; }
  static constexpr size_t size() { return N; }
};

template <size_t N>
using WipedDigits = Wiped<bn_digit, N>;
template <size_t N>
using WipedBytes = Wiped<unsigned char, N>;

// Masks for branch-free comparisons: all ones when the condition holds.
inline unsigned ct_mask_if(bool condition) {
  return 0u - static_cast<unsigned>(condition);
}
inline unsigned ct_is_zero(unsigned value) {
  return 0u - ((~value & (value - 1)) >> 31);
}
inline unsigned ct_equal(unsigned a, unsigned b) {
  return ct_is_zero(a ^ b);
}

}  // namespace vrisk

#endif
