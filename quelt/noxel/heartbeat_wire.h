// The heartbeat datagrams between Noxel daemons (UDP, at each node's address
// and the Noxel port). Big-endian integers.
//   probe  (kProbeSize bytes): "QZHB", version 1, kind 1, two zero bytes,
//          sequence u64, nonce (kNonceSize bytes), zeros to the end;
//   answer: "QZHB", version 1, kind 2, name length u16, sequence u64, the
//          probe's nonce, the answering node's id u64, its node name, and
//          the Ed25519 signature of its host key over answerText().
// A probe is as long as the longest answer, so an answer never sends more
// than the probe that asked for it.
#ifndef QUELT_NOXEL_HEARTBEAT_WIRE_H
#define QUELT_NOXEL_HEARTBEAT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qznoxel {

constexpr size_t kHeartbeatNonceSize = 16;
constexpr size_t kHeartbeatNameLimit = 255;
constexpr size_t kHeartbeatSignatureSize = 64;
constexpr size_t kHeartbeatProbeSize = 512;

struct HeartbeatProbe {
  uint64_t sequence = 0;
  std::string nonce;  // kHeartbeatNonceSize bytes
};

struct HeartbeatAnswer {
  uint64_t sequence = 0;
  std::string nonce;
  uint64_t node_id = 0;
  std::string node_name;
  std::string signature;  // kHeartbeatSignatureSize bytes
};

std::string encodeProbe(const HeartbeatProbe& probe);
// Nothing for a datagram that is not a whole probe.
std::optional<HeartbeatProbe> decodeProbe(std::string_view datagram);

// The answer's bytes; its signature must be set (signAnswer does it).
std::string encodeAnswer(const HeartbeatAnswer& answer);
std::optional<HeartbeatAnswer> decodeAnswer(std::string_view datagram);

// What the answering node signs: it binds the probe's nonce, the address the
// probe was sent to, and the answering node's name and id, so an answer
// proves that node is alive at that address for this probe only.
std::string answerText(const std::string& nonce, const std::string& probed_address,
                       const std::string& node_name, uint64_t node_id);

}  // namespace qznoxel

#endif
