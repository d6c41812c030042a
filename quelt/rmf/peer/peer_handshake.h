// The mutual host-key handshake of a Raft connection, run on the group's
// loop after the engine's own greeting and before the engine gets the stream:
//   acceptor -> connector: "QRA1", 32-byte random challenge A
//   connector -> acceptor: Ed25519 signature with its host key over
//                          "QRA1" "C" | A | u64 acceptor id | u64 connector id,
//                          then its own 32-byte challenge C
//   acceptor -> connector: "Y", signature over "QRA1" "A" | C | the two ids
// Each side checks the other's signature against the host token it trusts
// under that node's name. Any other byte, a short read, a closed connection
// or a bad signature drops the connection: neither side's engine sees it.
#ifndef QUELT_RMF_PEER_PEER_HANDSHAKE_H
#define QUELT_RMF_PEER_PEER_HANDSHAKE_H

#include <uv.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace quelt_rmf_peer {

class PeerHandshakes {
 public:
  explicit PeerHandshakes(uint64_t own_id) : own_id_(own_id) {}
  ~PeerHandshakes() { closeAll(); }
  PeerHandshakes(const PeerHandshakes&) = delete;
  PeerHandshakes& operator=(const PeerHandshakes&) = delete;

  // Called with the stream once the peer proved its key; on failure the
  // stream is closed and freed (raft_free) and done is not called.
  using Accepted = std::function<void(uv_stream_t* stream)>;
  void accept(uv_stream_t* stream, uint64_t peer_id, const std::string& peer_name, Accepted done);
  // Called once: with the stream after the acceptor took this node's proof,
  // or with nullptr (the stream closed and freed) and a non-zero status.
  using Connected = std::function<void(uv_stream_t* stream, int status)>;
  void connect(uv_stream_t* stream, uint64_t peer_id, const std::string& peer_name, Connected done);
  // Ends every handshake in progress (outbound ones report cancelled).
  void closeAll();

  struct Handshake;

 private:
  friend struct Handshake;
  uint64_t own_id_;
  std::set<Handshake*> pending_;
};

}  // namespace quelt_rmf_peer

#endif
