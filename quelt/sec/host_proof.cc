/*
 * Wraps the C signing and token calls in std::string functions, so callers handle no buffers to
 * release. Inputs are lent to the C calls as views, and results are copied out of a self-releasing
 * buffer. Failures come back as an empty string, false or an enum value, and the detailed error
 * code is dropped.
 */
#include "quelt/sec/host_proof.h"

#include "quelt/sec/sec.h"

namespace quelt_sec {

namespace {

// A buffer the library filled, released (and wiped) with it.
struct Filled {
  sec_buffer_desc buffer{0, nullptr};
  ~Filled() { sec_release_buffer(&buffer); }
  std::string bytes() const {
    return buffer.value ? std::string(static_cast<const char*>(buffer.value), buffer.length)
                        : std::string();
  }
};

// Borrows the string's storage: the string must outlive the view, and the view must never be
// passed to sec_release_buffer.
sec_buffer_desc viewOf(const std::string& bytes) {
  return sec_buffer_desc{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
}

}  // namespace

std::string signWithHostKey(const std::string& data) {
  sec_buffer_desc view = viewOf(data);
  Filled signature;
  if (sec_sign_with_host_key(&view, &signature.buffer) != SEC_E_OK) return "";
  return signature.bytes();
}

bool verifiesUnderToken(const std::string& token, const std::string& data,
                        const std::string& signature) {
  sec_buffer_desc token_view = viewOf(token);
  sec_buffer_desc data_view = viewOf(data);
  sec_buffer_desc signature_view = viewOf(signature);
  // An empty token or signature is rejected as an argument error, so the empty result of a failed
  // signing never verifies.
  return sec_verify_host_signature(&token_view, &data_view, &signature_view) == SEC_E_OK;
}

TrustedToken trustedTokenOf(const std::string& name, std::string* token) {
  token->clear();
  if (name.empty()) return TrustedToken::kNotFound;
  Filled found;
  switch (sec_get_host_token(name.c_str(), &found.buffer)) {
    case SEC_E_OK:
      *token = found.bytes();
      return TrustedToken::kFound;
    case SEC_E_NOT_FOUND:
    case SEC_E_ARGUMENT:  // a name the store cannot hold names no token
      return TrustedToken::kNotFound;
    case SEC_E_LOCKED:
      return TrustedToken::kLocked;
    default:
      // Covers a store file that is malformed or cannot be read, and also a failed allocation.
      return TrustedToken::kUnreadable;
  }
}

std::string ownHostToken() {
  Filled token;
  if (sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token.buffer) != SEC_E_OK) return "";
  return token.bytes();
}

}  // namespace quelt_sec
