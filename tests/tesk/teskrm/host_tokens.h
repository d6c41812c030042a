// Test helper: the host tokens of the security library under the current
// state root, read and written as byte strings.
#ifndef KELMO_TESTS_TESK_TESKRM_HOST_TOKENS_H
#define KELMO_TESTS_TESK_TESKRM_HOST_TOKENS_H

#include <gtest/gtest.h>

#include <string>

#include "quelt/sec/sec.h"

namespace kelmo_test {

// This node's own host token (its public host key).
inline std::string hostToken() {
  sec_buffer_s token{0, nullptr};
  EXPECT_EQ(sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token), 0);
  std::string bytes(static_cast<const char*>(token.value), token.length);
  sec_release_buffer(&token);
  return bytes;
}

// The token trusted under the name; empty when none is.
inline std::string storedToken(const char* name) {
  sec_buffer_s token{0, nullptr};
  std::string bytes;
  if (sec_get_host_token(name, &token) == 0)
    bytes.assign(static_cast<const char*>(token.value), token.length);
  sec_release_buffer(&token);
  return bytes;
}

inline void storeToken(const char* name, const std::string& bytes) {
  sec_buffer_s token{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
  ASSERT_EQ(sec_store_host_token(name, &token), 0);
}

}  // namespace kelmo_test

#endif
