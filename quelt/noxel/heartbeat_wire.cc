/*
 * Translates heartbeat probes and answers between their structs and the bytes of a datagram. Both
 * encoders begin with one shared 16-byte header, and both decoders check that header and the
 * datagram's exact length before they read at fixed offsets. No state is kept between calls, and
 * the signature is carried as plain bytes without being checked here. The text that gets signed is
 * built separately and is not itself part of a datagram.
 */
#include "heartbeat_wire.h"

namespace qznoxel {

namespace {

constexpr std::string_view kMagic = "QZHB";
constexpr uint8_t kVersion = 1;
constexpr uint8_t kProbeKind = 1;
constexpr uint8_t kAnswerKind = 2;
constexpr size_t kHeaderSize = 16;  // magic, version, kind, u16, sequence

void putU64(std::string& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// Does no bounds check: the caller must already know that eight bytes follow the offset.
uint64_t getU64(std::string_view in, size_t at) {
  uint64_t value = 0;
  // The cast to uint8_t keeps a byte such as 0xff from being sign-extended where char is signed,
  // which would overwrite the higher bytes.
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<uint8_t>(in[at + i]);
  return value;
}

std::string header(uint8_t kind, uint16_t word, uint64_t sequence) {
  std::string out(kMagic);
  out += static_cast<char>(kVersion);
  out += static_cast<char>(kind);
  out += static_cast<char>(word >> 8);
  out += static_cast<char>(word & 0xff);
  putU64(out, sequence);
  return out;
}

// The u16 of a datagram of that kind; nothing when the header is not one.
std::optional<uint16_t> headerWord(std::string_view datagram, uint8_t kind) {
  // The size test comes first because the indexing after it needs those bytes to exist.
  if (datagram.size() < kHeaderSize || datagram.substr(0, 4) != kMagic ||
      static_cast<uint8_t>(datagram[4]) != kVersion || static_cast<uint8_t>(datagram[5]) != kind)
    return std::nullopt;
  return static_cast<uint16_t>((static_cast<uint8_t>(datagram[6]) << 8) |
                               static_cast<uint8_t>(datagram[7]));
}

}  // namespace

std::string encodeProbe(const HeartbeatProbe& probe) {
  std::string out = header(kProbeKind, 0, probe.sequence);
  out += probe.nonce.substr(0, kHeartbeatNonceSize);
  // Header and nonce take 32 bytes, and zeros fill the rest up to 512, the one length decodeProbe
  // accepts.
  out.resize(kHeartbeatProbeSize, '\0');
  return out;
}

std::optional<HeartbeatProbe> decodeProbe(std::string_view datagram) {
  if (datagram.size() != kHeartbeatProbeSize || !headerWord(datagram, kProbeKind))
    return std::nullopt;
  HeartbeatProbe probe;
  probe.sequence = getU64(datagram, 8);
  probe.nonce = std::string(datagram.substr(kHeaderSize, kHeartbeatNonceSize));
  return probe;
}

std::string encodeAnswer(const HeartbeatAnswer& answer) {
  // Cut before the header is built, so the length written there matches the bytes appended below.
  std::string name = answer.node_name.substr(0, kHeartbeatNameLimit);
  std::string out = header(kAnswerKind, static_cast<uint16_t>(name.size()), answer.sequence);
  out += answer.nonce.substr(0, kHeartbeatNonceSize);
  putU64(out, answer.node_id);
  out += name;
  out += answer.signature;
  return out;
}

std::optional<HeartbeatAnswer> decodeAnswer(std::string_view datagram) {
  std::optional<uint16_t> name_size = headerWord(datagram, kAnswerKind);
  if (!name_size || *name_size > kHeartbeatNameLimit) return std::nullopt;
  size_t name_at = kHeaderSize + kHeartbeatNonceSize + 8;
  // An exact match, so neither a cut nor a padded datagram passes. A 5-byte name needs 40 + 5 + 64
  // = 109 bytes, and the longest name gives 359.
  if (datagram.size() != name_at + *name_size + kHeartbeatSignatureSize) return std::nullopt;
  HeartbeatAnswer answer;
  answer.sequence = getU64(datagram, 8);
  answer.nonce = std::string(datagram.substr(kHeaderSize, kHeartbeatNonceSize));
  answer.node_id = getU64(datagram, kHeaderSize + kHeartbeatNonceSize);
  answer.node_name = std::string(datagram.substr(name_at, *name_size));
  answer.signature = std::string(datagram.substr(name_at + *name_size));
  return answer;
}

std::string answerText(const std::string& nonce, const std::string& probed_address,
                       const std::string& node_name, uint64_t node_id) {
  return "qznoxel heartbeat\n" + nonce + "\n" + probed_address + "\n" + node_name + "\n" +
         std::to_string(node_id);
}

}  // namespace qznoxel
