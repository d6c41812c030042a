// Who a peer is, as the daemon proved it: a local process by its user
// (SO_PEERCRED on the Unix socket), a process of another node by the
// challenge its node's host key signed (checked against the trusted host
// tokens), or nobody known (an unauthenticated TCP peer).
//
// The TCP handshake (version 2, quelt/link/handshake.h): the peer's hello
// carries its nonce; the daemon answers {"t":"challenge", "handshake": 2,
// "nonce": 32 random bytes, "node_name", "node_id", "sig"}, "sig" being its
// own host key's signature over the peer's nonce and these, and the peer
// answers {"t":"proof", "node": its node name, "address": its node address,
// "user": its login name, "sig": bytes or nil}: the Ed25519 host-key
// signature over quelt_link::clientProofText() of this daemon's nonce,
// node name, node id and host token. The daemon accepts the proof when the
// signature verifies under the token trusted for the node name (or, failing
// that, for the address), or under its own host key (a process of this
// node), and when the connection comes from an address of that node. A
// proof made for another daemon (another key, node or id) or another
// connection (another nonce) does not verify.
#ifndef QUELT_NOXEL_IDENTITY_H
#define QUELT_NOXEL_IDENTITY_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "quelt/link/message.h"

namespace qznoxel {

struct PeerIdentity {
  enum class Kind {
    kUnknown,    // unauthenticated: only what the access-control file gives "UNAUTHENT"
    kLocalUser,  // a process on this node: its user is known
    kNode,       // a process of another trusted node
  };
  Kind kind = Kind::kUnknown;
  uid_t uid = static_cast<uid_t>(-1);  // local peers on the Unix socket only
  std::string user;                    // login name
  std::string host;                    // kNode: the trusted name it proved
  // A local process of root or of the daemon's own user: the system itself.
  bool isSystem() const;
  // "root@LOCALHOST", "user@host" or "UNAUTHENT", for traces and refusals.
  std::string describe() const;
};

// The identity of a Unix-socket peer from its credentials.
PeerIdentity localIdentity(int fd);

// Checks a TCP peer's proof; the identity it proves (kUnknown when it
// proves nothing). peer_address is the dotted address the connection came
// from; *why is set to the reason when it proves nothing. A trusted host
// token that could not be read in time (its store stayed locked) proves
// nothing either: *timed_out is then set, so the peer can be told so
// rather than be served as unauthenticated.
// What the daemon put in its challenge, and its own host token: what a
// proof must have been made for.
struct ChallengeSent {
  std::string nonce;
  std::string node_name;
  uint64_t node_id = 0;
  std::string own_token;
};
PeerIdentity checkProof(const quelt_link::Value& proof, const ChallengeSent& challenge,
                        const std::string& peer_address, std::string* why, bool* timed_out);

}  // namespace qznoxel

#endif
