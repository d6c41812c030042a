// The texts the two ends of a TCP connection sign in its handshake
// (version 2, see PROTOCOL.md), so that each knows the other:
//  - the daemon signs the client's nonce (from its hello) with its own
//    nonce, node name and node id: the client checks it under the host
//    token it trusts for the node it dialled;
//  - the client signs the daemon's nonce with the daemon's node name, node
//    id and host token (the key the client checked), its own node and
//    user: the daemon takes it only when these are its own, so a daemon the
//    client reached cannot hand the proof on to another daemon.
// Each text starts with its own line, so no signature serves the other
// direction or another version.
#ifndef QUELT_LINK_HANDSHAKE_H
#define QUELT_LINK_HANDSHAKE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quelt_link {

// The handshake version the challenge names.
constexpr uint64_t kHandshakeVersion = 2;
// Both nonces are this many random bytes.
constexpr size_t kHandshakeNonceLength = 32;

// What the daemon signs with its host key.
std::string daemonProofText(const std::string& client_nonce, const std::string& daemon_nonce,
                            const std::string& daemon_node, uint64_t daemon_node_id);

// What the client signs with its node's host key; daemon_token is the
// daemon's host token (raw public key), taken into the text as hex.
std::string clientProofText(const std::string& daemon_nonce, const std::string& daemon_node,
                            uint64_t daemon_node_id, const std::string& daemon_token,
                            const std::string& client_node, const std::string& user);

}  // namespace quelt_link

#endif
