// C++ helpers over the security library's host keys, for the proofs two
// ends of a connection give each other: signing with this node's host key,
// checking a signature under a token, and reading the token trusted under a
// name or this node's own.
#ifndef QUELT_SEC_HOST_PROOF_H
#define QUELT_SEC_HOST_PROOF_H

#include <string>

namespace quelt_sec {

// The signature of this node's host key over data; "" when the key cannot
// be used (the caller may not read it).
std::string signWithHostKey(const std::string& data);

// Whether signature is a host key's signature over data under token.
bool verifiesUnderToken(const std::string& token, const std::string& data,
                        const std::string& signature);

// The outcome of reading the token trusted under a name.
enum class TrustedToken {
  kFound,
  kNotFound,    // no token stored under the name
  kLocked,      // the store stayed locked past the lookup's limit
  kUnreadable,  // the store cannot be read (its mode, a broken file)
};
TrustedToken trustedTokenOf(const std::string& name, std::string* token);

// This node's own host token (its public host key, made on first use); ""
// when there is none.
std::string ownHostToken();

}  // namespace quelt_sec

#endif
