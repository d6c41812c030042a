/*
 * Works out who is at the other end of a connection, from the kernel's credentials for a Unix
 * socket or from a signed proof for TCP. Both ways start with an unknown identity and fill it in
 * only after their checks succeed, so a failure returns an unauthenticated peer. A proof is tried
 * against this node's own key first, then against the token trusted for the claimed name, then for
 * the claimed address, and a proof from another node must also match the address it came from.
 */
#include "identity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "quelt/cu/hostname.h"
#include "quelt/cu/user_name.h"
#include "quelt/link/handshake.h"
#include "quelt/sec/host_proof.h"

namespace qznoxel {

namespace {

// A timeout is kept apart from a plain no: it stops the search for another token and is reported
// to the caller separately.
enum class Lookup { kVerifies, kDoesNotVerify, kTimedOut };

Lookup trustedTokenVerifies(const std::string& host, const std::string& data,
                            const std::string& signature) {
  std::string token;
  switch (quelt_sec::trustedTokenOf(host, &token)) {
    case quelt_sec::TrustedToken::kFound:
      return quelt_sec::verifiesUnderToken(token, data, signature) ? Lookup::kVerifies
                                                                   : Lookup::kDoesNotVerify;
    case quelt_sec::TrustedToken::kLocked:
      return Lookup::kTimedOut;
    default:
      return Lookup::kDoesNotVerify;
  }
}

// A failed lookup counts as no. Addresses are compared as text, so both must be written in the
// same form.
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
  // An identity proved with the node's own key is also kLocalUser but keeps uid -1, so it does not
  // count as the system even when its user name is "root".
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

PeerIdentity checkProof(const quelt_link::Value& proof, const ChallengeSent& challenge,
                        const std::string& peer_address, std::string* why, bool* timed_out) {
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
  // The substitute goes into the signed text below, so a peer that sends no user must have signed
  // "nobody".
  if (user.empty()) user = "nobody";
  const std::string& signed_bytes = signature->asBytes().data;
  // Rebuilt from what this daemon sent, with only node and user taken from the peer. A proof made
  // for another nonce therefore yields different text and fails.
  std::string data = quelt_link::clientProofText(
      challenge.nonce, challenge.node_name, challenge.node_id, challenge.own_token, node, user);
  if (!challenge.own_token.empty() &&
      quelt_sec::verifiesUnderToken(challenge.own_token, data, signed_bytes)) {
    // This node's own key: a process of this node that can read it.
    identity.kind = PeerIdentity::Kind::kLocalUser;
    identity.user = user;
    return identity;
  }
  std::string proven;
  Lookup lookup = trustedTokenVerifies(node, data, signed_bytes);
  // The address is tried only after a definite no for the name, and only if it equals the
  // connection's own. The assignment inside the condition leaves the latest outcome in lookup, so
  // the timeout test below covers both attempts.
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
