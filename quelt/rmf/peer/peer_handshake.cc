#include "peer_handshake.h"

#include <cstring>
#include <memory>
#include <random>

extern "C" {
#include <raft.h>
}

#include "quelt/sec/sec.h"

namespace quelt_rmf_peer {

namespace {

constexpr char kMagic[4] = {'Q', 'R', 'A', '1'};
constexpr size_t kChallengeLength = 32;
constexpr size_t kGreetingLength = sizeof kMagic + kChallengeLength;

void appendId(std::string& out, uint64_t id) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
}

// What a side signs: its role, the other side's challenge and both ids
// (acceptor first), so that no proof serves the other direction.
std::string signedText(char role, const std::string& challenge, uint64_t acceptor,
                       uint64_t connector) {
  std::string text(kMagic, sizeof kMagic);
  text.push_back(role);
  text += challenge;
  appendId(text, acceptor);
  appendId(text, connector);
  return text;
}

sec_buffer_desc bufferOf(const std::string& bytes) {
  return sec_buffer_desc{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
}

std::string randomChallenge() {
  std::random_device random;
  std::string challenge;
  for (size_t i = 0; i < kChallengeLength; ++i) challenge.push_back(static_cast<char>(random()));
  return challenge;
}

// The signature over text with this node's host key ("" on failure).
std::string signText(const std::string& text) {
  sec_buffer_desc data = bufferOf(text);
  sec_buffer_desc signature{0, nullptr};
  if (sec_sign_with_host_key(&data, &signature) != SEC_E_OK) return "";
  std::string proof(static_cast<const char*>(signature.value), signature.length);
  sec_release_buffer(&signature);
  return proof;
}

// Whether signature is the named host's over text, by the token trusted
// under its name.
bool checkSignature(const std::string& host, const std::string& text,
                    const std::string& signature) {
  sec_buffer_desc token{0, nullptr};
  bool good = sec_get_host_token(host.c_str(), &token) == SEC_E_OK;
  if (good) {
    sec_buffer_desc data = bufferOf(text);
    sec_buffer_desc proof = bufferOf(signature);
    good = sec_verify_host_signature(&token, &data, &proof) == SEC_E_OK;
  }
  sec_release_buffer(&token);
  return good;
}

}  // namespace

struct PeerHandshakes::Handshake {
  Handshake(PeerHandshakes* owner_in, uv_stream_t* stream_in, bool inbound_in, uint64_t peer,
            std::string name)
      : owner(owner_in),
        stream(stream_in),
        inbound(inbound_in),
        peer_id(peer),
        peer_name(std::move(name)) {}
  PeerHandshakes* owner;
  uv_stream_t* stream;
  bool inbound;
  uint64_t peer_id;
  std::string peer_name;
  std::string greeting;  // inbound: what was sent; outbound: what was read
  std::string received;
  size_t want = 0;
  char buffer[128];
  uv_write_t write_request{};
  std::string out;
  Accepted accepted;
  Connected connected;
  // 1 greeting/signature exchange, 2 waiting for "Y" (outbound)
  int stage = 1;

  bool closing = false;
  // Drops the connection; an outbound one reports status. The handshake
  // goes with the stream's close, after any write in flight was called back.
  void fail(int status) {
    if (closing) return;
    closing = true;
    uv_read_stop(stream);
    owner->pending_.erase(this);
    if (!inbound && connected) {
      Connected report = std::move(connected);
      connected = nullptr;
      report(nullptr, status);
    }
    stream->data = this;
    uv_close(reinterpret_cast<uv_handle_t*>(stream), [](uv_handle_t* handle) {
      auto* self = static_cast<Handshake*>(handle->data);
      raft_free(handle);
      delete self;
    });
  }
  // Gives the stream to the engine.
  void succeed() {
    uv_read_stop(stream);
    owner->pending_.erase(this);
    stream->data = nullptr;
    if (inbound)
      accepted(stream);
    else
      connected(stream, 0);
    delete this;
  }
  void send(std::string bytes, uv_write_cb after) {
    out = std::move(bytes);
    uv_buf_t buf = uv_buf_init(out.data(), static_cast<unsigned>(out.size()));
    write_request.data = this;
    if (uv_write(&write_request, stream, &buf, 1, after) != 0) fail(RAFT_NOCONNECTION);
  }
  void readExactly(size_t count) {
    received.clear();
    want = count;
    stream->data = this;
    if (uv_read_start(
            stream,
            [](uv_handle_t* handle, size_t, uv_buf_t* buf) {
              auto* self = static_cast<Handshake*>(handle->data);
              // Never more than what is still wanted: the engine's bytes that
              // follow stay in the socket for the engine.
              const size_t room = std::min(sizeof self->buffer, self->want - self->received.size());
              *buf = uv_buf_init(self->buffer, static_cast<unsigned>(room));
            },
            [](uv_stream_t* s, ssize_t length, const uv_buf_t*) {
              auto* self = static_cast<Handshake*>(s->data);
              if (length == 0) return;
              if (length < 0) {
                self->fail(RAFT_NOCONNECTION);
                return;
              }
              self->received.append(self->buffer, static_cast<size_t>(length));
              if (self->received.size() == self->want) self->onRead();
            }) != 0)
      fail(RAFT_NOCONNECTION);
  }
  void onRead();
};

// Inbound: the greeting went; reads the connector's proof and challenge,
// answers "Y" and its own proof. Outbound, stage 1: reads the greeting,
// answers its proof and a challenge; stage 2: reads "Y" and the acceptor's
// proof.
void PeerHandshakes::Handshake::onRead() {
  uv_read_stop(stream);
  const uint64_t own = owner->own_id_;
  if (inbound) {
    const std::string proof = received.substr(0, SEC_HOST_SIGNATURE_LENGTH);
    const std::string challenge = received.substr(SEC_HOST_SIGNATURE_LENGTH);
    if (!checkSignature(peer_name, signedText('C', greeting, own, peer_id), proof)) {
      fail(RAFT_NOCONNECTION);
      return;
    }
    const std::string answer = signText(signedText('A', challenge, own, peer_id));
    if (answer.empty()) {
      fail(RAFT_NOCONNECTION);
      return;
    }
    send("Y" + answer, [](uv_write_t* request, int status) {
      auto* self = static_cast<Handshake*>(request->data);
      if (self->closing) return;
      if (status != 0)
        self->fail(RAFT_NOCONNECTION);
      else
        self->succeed();
    });
    return;
  }
  if (stage == 2) {
    if (received[0] == 'Y' &&
        checkSignature(peer_name, signedText('A', greeting, peer_id, own), received.substr(1)))
      succeed();
    else
      fail(RAFT_NOCONNECTION);
    return;
  }
  if (received.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    fail(RAFT_NOCONNECTION);
    return;
  }
  const std::string proof = signText(signedText('C', received.substr(sizeof kMagic), peer_id, own));
  if (proof.empty()) {
    fail(RAFT_NOCONNECTION);
    return;
  }
  greeting = randomChallenge();  // outbound: the challenge this side sent
  stage = 2;
  send(proof + greeting, [](uv_write_t* request, int status) {
    auto* self = static_cast<Handshake*>(request->data);
    if (self->closing) return;
    if (status != 0)
      self->fail(RAFT_NOCONNECTION);
    else
      self->readExactly(1 + SEC_HOST_SIGNATURE_LENGTH);
  });
}

void PeerHandshakes::accept(uv_stream_t* stream, uint64_t peer_id, const std::string& peer_name,
                            Accepted done) {
  auto* handshake = new Handshake(this, stream, true, peer_id, peer_name);
  handshake->accepted = std::move(done);
  pending_.insert(handshake);
  handshake->greeting = randomChallenge();  // inbound: the challenge this side sent
  handshake->send(std::string(kMagic, sizeof kMagic) + handshake->greeting,
                  [](uv_write_t* request, int status) {
                    auto* self = static_cast<Handshake*>(request->data);
                    if (self->closing) return;
                    if (status != 0)
                      self->fail(RAFT_NOCONNECTION);
                    else
                      self->readExactly(SEC_HOST_SIGNATURE_LENGTH + kChallengeLength);
                  });
}

void PeerHandshakes::connect(uv_stream_t* stream, uint64_t peer_id, const std::string& peer_name,
                             Connected done) {
  auto* handshake = new Handshake(this, stream, false, peer_id, peer_name);
  handshake->connected = std::move(done);
  pending_.insert(handshake);
  handshake->readExactly(kGreetingLength);
}

void PeerHandshakes::closeAll() {
  while (!pending_.empty()) (*pending_.begin())->fail(RAFT_CANCELED);
}

}  // namespace quelt_rmf_peer
