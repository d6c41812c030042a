// Test helpers: conversion between digit vectors and GMP integers, seeded
// random operands, and a deterministic byte source.
#ifndef KELMO_TESTS_CIPHER_GMP_REFERENCE_H
#define KELMO_TESTS_CIPHER_GMP_REFERENCE_H

#include <gmp.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cipher/vrisk.h"

namespace cipher_test {

using Digits = std::vector<bn_digit>;

// An owned GMP integer.
class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  explicit Mpz(const char* decimal_or_hex) { mpz_init_set_str(value_, decimal_or_hex, 0); }
  Mpz(const Digits& digits) : Mpz(digits.data(), static_cast<int>(digits.size())) {}
  Mpz(const bn_digit* digits, int n) {
    mpz_init(value_);
    if (n > 0) mpz_import(value_, static_cast<size_t>(n), -1, sizeof(bn_digit), 0, 0, digits);
  }
  Mpz(const Mpz& other) { mpz_init_set(value_, other.value_); }
  Mpz& operator=(const Mpz& other) {
    mpz_set(value_, other.value_);
    return *this;
  }
  ~Mpz() { mpz_clear(value_); }

  mpz_ptr get() { return value_; }
  mpz_srcptr get() const { return value_; }
  bool operator==(const Mpz& other) const { return mpz_cmp(value_, other.value_) == 0; }
  std::string hex() const {
    char* text = mpz_get_str(nullptr, 16, value_);
    std::string result(text);
    void (*release)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &release);
    release(text, result.size() + 1);
    return result;
  }

 private:
  mpz_t value_;
};

inline std::ostream& operator<<(std::ostream& out, const Mpz& value) {
  return out << "0x" << value.hex();
}

// The value as exactly n digits (the value must fit).
inline Digits to_digits(const Mpz& value, int n) {
  Digits digits(static_cast<size_t>(n), 0);
  size_t written = 0;
  if (mpz_sgn(value.get()) != 0) {
    if (mpz_sizeinbase(value.get(), 2) > static_cast<size_t>(32 * n)) return {};
    mpz_export(digits.data(), &written, -1, sizeof(bn_digit), 0, 0, value.get());
  }
  return digits;
}

// Operand shapes that stress carries and normalisation.
enum class Shape { kRandom, kAllOnes, kTopBitOnly, kSparse, kSmallTop };

class Operands {
 public:
  explicit Operands(uint64_t seed) : engine_(seed) {}

  Digits make(int n, Shape shape = Shape::kRandom) {
    Digits digits(static_cast<size_t>(n), 0);
    for (auto& digit : digits) {
      switch (shape) {
        case Shape::kRandom:
        case Shape::kSmallTop:
          digit = static_cast<bn_digit>(engine_());
          break;
        case Shape::kAllOnes:
          digit = 0xffffffffu;
          break;
        case Shape::kSparse:
          digit = (engine_() % 4 == 0) ? static_cast<bn_digit>(engine_()) : 0;
          break;
        case Shape::kTopBitOnly:
          break;
      }
    }
    if (n > 0 && shape == Shape::kTopBitOnly) digits.back() = 0x80000000u;
    if (n > 0 && shape == Shape::kSmallTop)
      digits.back() = 1 + static_cast<bn_digit>(engine_() % 7);
    if (n > 0 && digits.back() == 0 && shape != Shape::kSparse) digits.back() = 1;
    return digits;
  }

  // A random value below the bound (n digits, leading zeros allowed).
  Digits below(const Mpz& bound, int n) {
    Mpz value(make(n));
    mpz_mod(value.get(), value.get(), bound.get());
    return to_digits(value, n);
  }

  // An odd modulus of n digits with a non-zero top digit.
  Digits odd_modulus(int n, Shape shape = Shape::kRandom) {
    Digits m = make(n, shape);
    m[0] |= 1;
    return m;
  }

  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

// A byte source over a seeded engine; the context is the engine.
inline int engine_byte(void* context) {
  return static_cast<int>((*static_cast<std::mt19937_64*>(context))() & 0xff);
}

}  // namespace cipher_test

#endif
