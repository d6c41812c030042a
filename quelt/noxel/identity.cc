#include "identity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "quelt/cu/hostname.h"
#include "quelt/cu/user_name.h"
#include "quelt/sec/sec.h"

namespace qznoxel {

namespace {

// A buffer the security library filled, released with it.
struct SecBuffer {
  sec_buffer_desc buffer{0, nullptr};
  ~SecBuffer() { sec_release_buffer(&buffer); }
};

sec_buffer_desc viewOf(const std::string& bytes) {
  return sec_buffer_desc{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
}

bool verifiesUnder(const sec_buffer_desc& token, const std::string& data,
                   const std::string& signature) {
  sec_buffer_desc token_view = token;
  sec_buffer_desc data_view = viewOf(data);
  sec_buffer_desc signature_view = viewOf(signature);
  return sec_verify_host_signature(&token_view, &data_view, &signature_view) == SEC_E_OK;
}

enum class Lookup { kVerifies, kDoesNotVerify, kTimedOut };

Lookup trustedTokenVerifies(const std::string& host, const std::string& data,
                            const std::string& signature) {
  if (host.empty()) return Lookup::kDoesNotVerify;
  SecBuffer token;
  int rc = sec_get_host_token(host.c_str(), &token.buffer);
  if (rc == SEC_E_LOCKED) return Lookup::kTimedOut;
  if (rc != SEC_E_OK) return Lookup::kDoesNotVerify;
  return verifiesUnder(token.buffer, data, signature) ? Lookup::kVerifies : Lookup::kDoesNotVerify;
}

bool ownHostKeyVerifies(const std::string& data, const std::string& signature) {
  SecBuffer token;
  if (sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token.buffer) != SEC_E_OK) return false;
  return verifiesUnder(token.buffer, data, signature);
}

bool hostHasAddress(const std::string& host, const std::string& address) {
  quelt_cu::HostEntry entry;
  if (quelt_cu::lookupHost(host, &entry) != CU_HOST_OK) return false;
  return std::find(entry.addresses.begin(), entry.addresses.end(), address) !=
         entry.addresses.end();
}

std::string textField(const quelt_link::Value& message, const char* name) {
  const quelt_link::Value* field = message.find(name);
  return field && field->isString() ? field->asString() : std::string();
}

}  // namespace

bool PeerIdentity::isSystem() const {
  return kind == Kind::kLocalUser && (uid == 0 || uid == geteuid());
}

std::string PeerIdentity::describe() const {
  switch (kind) {
    case Kind::kLocalUser:
      return user + "@LOCALHOST";
    case Kind::kNode:
      return user + "@" + host;
    case Kind::kUnknown:
      break;
  }
  return "UNAUTHENT";
}

PeerIdentity localIdentity(int fd) {
  PeerIdentity identity;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return identity;
  identity.kind = PeerIdentity::Kind::kLocalUser;
  identity.uid = credentials.uid;
  identity.user = quelt_cu::userName(credentials.uid);
  return identity;
}

PeerIdentity checkProof(const quelt_link::Value& proof, const std::string& nonce,
                        const std::string& daemon_node, const std::string& peer_address,
                        std::string* why, bool* timed_out) {
  PeerIdentity identity;
  *timed_out = false;
  if (quelt_link::messageType(proof) != "proof") {
    *why = "the answer to the challenge is not a proof";
    return identity;
  }
  const quelt_link::Value* signature = proof.find("sig");
  if (!signature || signature->isNil() || signature->asBytes().data.empty()) {
    *why = "no signature";
    return identity;
  }
  std::string node = textField(proof, "node");
  std::string address = textField(proof, "address");
  std::string user = textField(proof, "user");
  if (user.empty()) user = "nobody";
  const std::string& signed_bytes = signature->asBytes().data;
  std::string data = quelt_link::challengeText(nonce, daemon_node, node, user);
  if (ownHostKeyVerifies(data, signed_bytes)) {
    // This node's own key: a process of this node that can read it.
    identity.kind = PeerIdentity::Kind::kLocalUser;
    identity.user = user;
    return identity;
  }
  std::string proven;
  Lookup lookup = trustedTokenVerifies(node, data, signed_bytes);
  if (lookup == Lookup::kVerifies)
    proven = node;
  else if (lookup != Lookup::kTimedOut && address == peer_address &&
           (lookup = trustedTokenVerifies(address, data, signed_bytes)) == Lookup::kVerifies)
    proven = address;
  if (lookup == Lookup::kTimedOut) {
    *timed_out = true;
    *why = "the trusted host tokens could not be read in time: their store stayed locked";
    return identity;
  }
  if (proven.empty()) {
    *why = "the signature does not verify under a trusted host token";
    return identity;
  }
  if (!hostHasAddress(proven, peer_address)) {
    *why = "the connection does not come from an address of " + proven;
    return identity;
  }
  identity.kind = PeerIdentity::Kind::kNode;
  identity.user = user;
  identity.host = proven;
  return identity;
}

}  // namespace qznoxel
