// Stream connections of the link over Unix and TCP sockets.
#include "quelt/link/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <stdexcept>

#include "quelt/cu/hostname.h"
#include "quelt/cu/root.h"

namespace quelt_link {

namespace {

constexpr const char* kLocalSocket = "/var/qz/run/qznoxeld.sock";
// A peer that stops reading cannot hold a sender longer than this; the
// connection is then closed.
constexpr int kSendTimeoutSeconds = 30;

std::string reason(const std::string& what, int error) {
  return what + ": " + strerror(error);
}

void setSendTimeout(int fd) {
  timeval limit{kSendTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Milliseconds left until a deadline, for poll (-1: no limit).
int remainingMs(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Resolves a dotted address or a host name to an IPv4 address, through the
// stand-in's lookup (the root's hosts file first).
bool resolveIpv4(const std::string& address, in_addr* out, std::string* failure) {
  if (inet_pton(AF_INET, address.c_str(), out) == 1) return true;
  quelt_cu::HostEntry entry;
  if (address.empty() || quelt_cu::lookupHost(address, &entry) != CU_HOST_OK ||
      entry.addresses.empty() || inet_pton(AF_INET, entry.addresses.front().c_str(), out) != 1) {
    *failure = "cannot resolve " + address;
    return false;
  }
  return true;
}

}  // namespace

std::string localSocketPath() {
  return quelt_cu::rootPath(kLocalSocket);
}

Connection::Connection(quelt_cu::UniqueFd fd) : fd_(std::move(fd)) {
  if (fd_.valid()) setSendTimeout(fd_.get());
  closed_ = !fd_.valid();
}

Connection::~Connection() {
  if (assembly_total_) assembly_total_->fetch_sub(assembly_counted_);
  releaseDecoded();
}

std::unique_ptr<Connection> Connection::connectLocal() {
  std::string path = localSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  quelt_cu::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error(reason("socket", errno));
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw std::runtime_error(reason("cannot connect to " + path, errno));
  auto connection = std::make_unique<Connection>(std::move(fd));
  connection->setPeer("unix");
  return connection;
}

std::unique_ptr<Connection> Connection::connectTcp(const std::string& address, uint16_t port,
                                                   std::chrono::milliseconds limit,
                                                   const std::string& source) {
  std::string where = address + ":" + std::to_string(port);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  std::string failure;
  if (!resolveIpv4(address, &target.sin_addr, &failure)) throw std::runtime_error(failure);

  quelt_cu::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw std::runtime_error(reason("socket", errno));
  if (!source.empty()) {
    // An address this machine does not have leaves the choice to the system.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1)
      (void)bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS && errno != EINTR)
      throw std::runtime_error(reason("cannot connect to " + where, errno));
    // Wait for the handshake within the limit, then read its outcome.
    for (;;) {
      pollfd waiting{fd.get(), POLLOUT, 0};
      int ready = poll(&waiting, 1, remainingMs(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw std::runtime_error(reason("poll", errno));
      if (ready == 0) throw std::runtime_error("cannot connect to " + where + ": timed out");
      break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) throw std::runtime_error(reason("cannot connect to " + where, error));
  }
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto connection = std::make_unique<Connection>(std::move(fd));
  connection->setPeer(where);
  return connection;
}

bool Connection::writeAll(const std::string& bytes) {
  size_t sent = 0;
  int flags = MSG_NOSIGNAL | (send_patience_ ? MSG_DONTWAIT : 0);
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Without patience this is the socket's own send time limit passing.
      if (!send_patience_) return false;
      // The peer's buffer is full: wait for room, as long as patience lasts.
      pollfd waiting{fd_.get(), POLLOUT, 0};
      int ready = poll(&waiting, 1, static_cast<int>(send_patience_->count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      continue;
    }
    if (n < 0 && errno == ENOTSOCK)
      n = ::write(fd_.get(), bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::send(const Value& message) {
  return sendFrames(encodeFrame(message));
}

bool Connection::sendFrames(std::string frame) {
  std::unique_lock<SpinningMutex> lock(send_mutex_);
  if (writing_) {
    // Another thread is writing: it takes this frame along with its next
    // write, so frames sent at once from many threads cost one system call
    // and one wake-up of the reader. A peer that does not read holds back
    // at most kMostQueuedBytes here.
    queue_space_.wait(lock,
                      [&] { return closed_ || !writing_ || queued_.size() < kMostQueuedBytes; });
    if (closed_) return false;
    if (writing_) {
      queued_ += frame;
      return true;
    }
  }
  if (closed_) return false;
  writing_ = true;
  std::string batch = std::move(frame);
  bool written;
  for (;;) {
    lock.unlock();
    written = writeAll(batch);
    lock.lock();
    if (!written || queued_.empty()) break;
    batch.clear();
    batch.swap(queued_);
    queue_space_.notify_all();
  }
  writing_ = false;
  if (!written) {
    // A half-sent frame leaves the stream unusable: close it both ways.
    queued_.clear();
    shutdown();
  }
  queue_space_.notify_all();
  return written;
}

template <typename Take>
void Connection::receiveWith(std::optional<std::chrono::milliseconds> limit, Take take) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  char buffer[65536];
  for (;;) {
    if (take()) {
      countAssembly();
      return;
    }
    if (!fd_.valid()) return;
    if (spin_next_.count() > 0 && spinForInput(buffer, sizeof buffer)) {
      if (closed_) return;
      continue;
    }
    // It never waits in read(): a thread blocked there on a Unix stream
    // socket is also woken, only to sleep again, each time the peer takes in
    // what this side sent. poll() for input wakes only for input. Without a
    // limit the read is tried first while the stream is busy, so what
    // already arrived costs one system call; once a read found nothing (a
    // request and its reply, one at a time), poll() comes first, until it
    // finds input already there.
    if (deadline || !read_before_poll_) {
      const auto started = std::chrono::steady_clock::now();
      pollfd waiting{fd_.get(), POLLIN, 0};
      int ready = poll(&waiting, 1, remainingMs(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      if (!deadline && std::chrono::steady_clock::now() - started < kInputWasWaiting)
        read_before_poll_ = true;
    }
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      read_before_poll_ = false;
      continue;
    }
    if (n <= 0) {
      closed_ = true;
      return;
    }
    decoder_.feed(buffer, static_cast<size_t>(n));
    countAssembly();
  }
}

bool Connection::spinForInput(char* buffer, size_t size) {
  const auto until = std::chrono::steady_clock::now() + spin_next_;
  spin_next_ = std::chrono::microseconds(0);
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      decoder_.feed(buffer, static_cast<size_t>(n));
      countAssembly();
      return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    sched_yield();
  }
}

std::optional<Value> Connection::receive(std::optional<std::chrono::milliseconds> limit) {
  releaseDecoded();  // the caller is done with the message it had before
  std::optional<Value> message;
  receiveWith(limit, [&] {
    Value next;
    if (!takeDecoded(next)) return false;
    message = std::move(next);
    return true;
  });
  return message;
}

bool Connection::takeDecoded(Value& message) {
  if (!decoded_total_) return decoder_.next(message, decoded_per_message_);
  size_t used = decoded_total_->load();
  size_t left = used < decoded_most_ ? decoded_most_ - used : 0;
  size_t decoded = 0;
  try {
    if (!decoder_.next(message, std::min(left, decoded_per_message_), &decoded)) return false;
  } catch (const ProtocolError& error) {
    if (left >= decoded_per_message_) throw;
    throw ProtocolError(std::string(error.what()) +
                        ": the messages decoded for every connection "
                        "take " +
                        std::to_string(used) + " of " + std::to_string(decoded_most_) + " bytes");
  }
  // Others may have drawn on the budget meanwhile: the count is checked again.
  if (decoded_total_->fetch_add(decoded) + decoded > decoded_most_) {
    decoded_total_->fetch_sub(decoded);
    message = Value();
    throw ProtocolError("the messages decoded for every connection exceed " +
                        std::to_string(decoded_most_ >> 20) + " MiB");
  }
  decoded_counted_ = decoded;
  return true;
}

void Connection::releaseDecoded() {
  if (decoded_total_ && decoded_counted_) decoded_total_->fetch_sub(decoded_counted_);
  decoded_counted_ = 0;
}

std::optional<std::string> Connection::receivePayload(
    std::optional<std::chrono::milliseconds> limit) {
  std::optional<std::string> payload;
  receiveWith(limit, [&] {
    std::string next;
    if (!decoder_.nextPayload(next)) return false;
    payload = std::move(next);
    return true;
  });
  return payload;
}

void Connection::countAssembly() {
  if (!assembly_total_) return;
  size_t now = decoder_.pending();
  size_t total = assembly_total_->fetch_add(now - assembly_counted_) + (now - assembly_counted_);
  assembly_counted_ = now;
  if (total > assembly_most_)
    throw ProtocolError("the frames being received by every connection exceed " +
                        std::to_string(assembly_most_ >> 20) + " MiB");
}

void Connection::shutdown() {
  closed_ = true;
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

bool Connection::closed() const {
  return closed_;
}

}  // namespace quelt_link
