// Test helper: runs the openssl command-line tool as an independent reference
// for block and streaming ciphers, with its files under a temporary root.
#ifndef KELMO_TESTS_CIPHER_OPENSSL_ENC_H
#define KELMO_TESTS_CIPHER_OPENSSL_ENC_H

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace kelmo_test {

using Bytes = std::vector<unsigned char>;

inline std::string to_hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

inline Bytes from_hex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Deterministic filler bytes that differ with the seed.
inline Bytes pattern_bytes(size_t size, unsigned seed) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 16);
  }
  return bytes;
}

// `openssl enc -<cipher> -K key [-iv iv] [-nopad] [-d]` over input; the
// extra arguments go before the file names (e.g. the legacy provider).
// Fails the calling test through the returned flag when the tool fails.
inline bool openssl_enc(const std::string& cipher, const Bytes& key, const Bytes* iv, bool decrypt,
                        bool padding, const Bytes& input, Bytes* output,
                        const std::string& extra = "") {
  TempRoot root;
  root.write("/in", std::string(input.begin(), input.end()));
  std::string command = "openssl enc -" + cipher + " -K " + to_hex(key);
  if (iv != nullptr) command += " -iv " + to_hex(*iv);
  if (!padding) command += " -nopad";
  if (decrypt) command += " -d";
  if (!extra.empty()) command += " " + extra;
  command += " -in " + root.at("/in") + " -out " + root.at("/out") + " 2>/dev/null";
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::string result = root.read("/out");
  output->assign(result.begin(), result.end());
  return true;
}

inline const std::string kLegacyProvider = "-provider legacy -provider default";

}  // namespace kelmo_test

#endif
