// Who a peer is, as the daemon proved it: a local process by its user
// (SO_PEERCRED on the Unix socket), a process of another node by the
// challenge its node's host key signed (checked against the trusted host
// tokens), or nobody known (an unauthenticated TCP peer).
//
// The TCP challenge: after a TCP peer's hello the daemon sends
// {"t":"challenge", "nonce": 32 random bytes, "node_name": its own}, and the
// peer answers {"t":"proof", "node": its node name, "address": its node
// address, "user": its login name, "sig": bytes or nil}: the Ed25519 host-key
// signature over quelt_link::challengeText(). The daemon accepts the proof when the
// signature verifies under the token trusted for the node name (or, failing
// that, for the address), or under its own host key (a process of this
// node), and when the connection comes from an address of that node.
#ifndef QUELT_NOXEL_IDENTITY_H
#define QUELT_NOXEL_IDENTITY_H

#include <sys/types.h>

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
PeerIdentity checkProof(const quelt_link::Value& proof, const std::string& nonce,
                        const std::string& daemon_node, const std::string& peer_address,
                        std::string* why, bool* timed_out);

}  // namespace qznoxel

#endif
