// A stream connection carrying frames: connect or accept, send whole frames
// from any thread (serialised), and receive messages on one thread.
#ifndef QUELT_LINK_CONNECTION_H
#define QUELT_LINK_CONNECTION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quelt/cu/unique_fd.h"
#include "quelt/link/message.h"
#include "quelt/link/spinning_mutex.h"

namespace quelt_link {

// The local daemon's socket path under the state root.
std::string localSocketPath();

class Connection {
 public:
  explicit Connection(quelt_cu::UniqueFd fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the local daemon's Unix socket. Throws std::runtime_error
  // (with the reason) when it cannot.
  static std::unique_ptr<Connection> connectLocal();
  // Connects over TCP to address:port within the time limit, from the local
  // address source when one is given and this machine has it (a node's
  // sessions come from its own node address, which the daemon it reaches
  // checks). Throws std::runtime_error when it cannot (refused,
  // unreachable, timed out).
  static std::unique_ptr<Connection> connectTcp(const std::string& address, uint16_t port,
                                                std::chrono::milliseconds limit,
                                                const std::string& source = "");

  // Sends one message as a frame. False when the connection is closed or the
  // write fails (the connection is then closed). While another thread
  // writes, the frame is handed to that thread, which writes it next in the
  // same system call as the other frames waiting (true: accepted; a later
  // failure closes the connection).
  bool send(const Value& message);
  // The same for frames already encoded (encodeFrame), one or several
  // back to back, written together.
  bool sendFrames(std::string frames);
  // Waits for the next message. Nothing when the peer closed or the limit
  // passed (limit nullopt: no limit); throws ProtocolError for a broken
  // frame. Call from one thread at a time.
  std::optional<Value> receive(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The same without decoding: the next frame's payload, checked only
  // against the frame limit (decodePayload makes it a message).
  std::optional<std::string> receivePayload(
      std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // True when receive would give a message (or throw) without reading the
  // socket: a whole frame is already collected. For callers that wait on the
  // descriptor themselves. Same thread rule as receive.
  bool hasBuffered() const { return decoder_.hasFrame(); }
  // The next receive that finds nothing to read tries again, without
  // sleeping, for up to spin before it waits in poll(): for an answer due
  // within about one wake-up of a sleeping thread (tens to hundreds of
  // microseconds on a virtual machine), which it then takes without one.
  // Other threads runnable on this processor go first at every try. Same
  // thread rule as receive.
  void spinBeforeNextWait(std::chrono::microseconds spin) { spin_next_ = spin; }
  // Shuts the socket down (both ways), so a blocked receive returns.
  void shutdown();
  bool closed() const;
  int fd() const { return fd_.get(); }
  // How long a send waits for a peer that does not read to make room (its
  // socket buffer and the kMostQueuedBytes queue being full); when it
  // passes, the connection is closed, so a peer that does not read loses
  // its own connection instead of holding up the threads that send to it.
  // Unset: sends wait as long as the peer takes. Set before sending.
  void setSendPatience(std::chrono::milliseconds patience) { send_patience_ = patience; }
  // Caps the bytes of unfinished frames that all connections sharing the
  // counter may hold at once; a read that takes the total past most fails
  // with ProtocolError. Set before receiving.
  void shareAssemblyBudget(std::atomic<size_t>* total, size_t most) {
    assembly_total_ = total;
    assembly_most_ = most;
  }
  // Frames announced longer than most from now on are a ProtocolError (at
  // most kMaxFramePayload; that is the limit until set).
  void limitFrames(size_t most) { decoder_.setFrameLimit(most); }
  // Caps the memory of decoded messages: one message may take at most
  // most_per_message (decodePayload's count), and the last message each
  // connection sharing the counter received (held until its next receive)
  // at most most in all; a receive past either fails with ProtocolError.
  // Set before receiving; most_per_message may be changed later.
  void shareDecodeBudget(std::atomic<size_t>* total, size_t most) {
    decoded_total_ = total;
    decoded_most_ = most;
  }
  void limitDecodedMessage(size_t most_per_message) { decoded_per_message_ = most_per_message; }
  // A description of the peer for traces ("unix", "127.0.0.2:12347").
  const std::string& peer() const { return peer_; }
  void setPeer(std::string peer) { peer_ = std::move(peer); }

 private:
  // Frames handed to the writing thread wait here, up to this many bytes.
  static constexpr size_t kMostQueuedBytes = 4u << 20;
  bool writeAll(const std::string& bytes);
  // Reads until take() takes a message from the decoder, the peer closes
  // or the limit passes.
  template <typename Take>
  void receiveWith(std::optional<std::chrono::milliseconds> limit, Take take);
  // Brings this connection's part of the shared assembly total up to date.
  // Throws ProtocolError past the budget.
  void countAssembly();
  // Decodes the next collected message within the decode budget, counting
  // it against the shared total; false when none is collected.
  bool takeDecoded(Value& message);
  // Gives back the shared total's count of the message received last.
  void releaseDecoded();

  quelt_cu::UniqueFd fd_;
  SpinningMutex send_mutex_;
  std::condition_variable_any queue_space_;
  bool writing_ = false;  // a thread is in writeAll; under send_mutex_
  std::string queued_;    // frames for the writing thread; under send_mutex_
  FrameDecoder decoder_;
  // Whether a receive without a limit reads before it polls; the receiving
  // thread's own. A poll() that returns sooner than kInputWasWaiting found
  // input already there.
  bool read_before_poll_ = true;
  std::chrono::microseconds spin_next_{0};
  // Tries the socket until input came or spin_next_ passed; true when the
  // decoder took input (or the peer closed).
  bool spinForInput(char* buffer, size_t size);
  static constexpr std::chrono::microseconds kInputWasWaiting{5};
  std::atomic<bool> closed_{false};
  std::string peer_;
  std::optional<std::chrono::milliseconds> send_patience_;
  std::atomic<size_t>* assembly_total_ = nullptr;
  size_t assembly_most_ = 0;
  size_t assembly_counted_ = 0;  // this connection's part of *assembly_total_
  std::atomic<size_t>* decoded_total_ = nullptr;
  size_t decoded_most_ = SIZE_MAX;
  size_t decoded_per_message_ = SIZE_MAX;
  size_t decoded_counted_ = 0;  // this connection's part of *decoded_total_
};

}  // namespace quelt_link

#endif
