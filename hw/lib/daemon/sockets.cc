/*
 * Moves bytes between the library and the daemon over a non-blocking TCP socket. connect_sock()
 * opens the connection, and read_sock() and write_sock() alternate between available(), which
 * waits for readiness, and one transfer, until the whole length is done. read_sock_msg() builds on
 * read_sock() to fetch the header, then the body it announces, and has the frame checked. Failures
 * come back as negative codes, and the descriptor stays the caller's to close, except that
 * connect_sock() closes it when it fails.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "frame.h"
#include "library_state.h"
#include "timing.h"
#include "trace_log.h"

namespace {
// Readiness waits are made in slices of this many seconds, so that the stop
// flags are seen in time.
constexpr double kWaitSlice = 10.0;

// terminate_all stops every transfer of the library, while stop, which may be null, concerns a
// single read.
bool stop_raised(const std::atomic<int>* stop) {
  return terminate_all.load() != 0 || (stop && stop->load() != 0);
}
}  // namespace

int available(int sock, double seconds, Direction direction) {
  struct pollfd watch = {sock, static_cast<short>(direction == Direction::kRead ? POLLIN : POLLOUT),
                         0};
  int ready;
  do {
    // A signal restarts the wait with its full length.
    ready = ::poll(&watch, 1, real_milliseconds(seconds));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    trace("select(): %s (%d)", strerror(errno), errno);
    return -1;
  }
  if (ready == 0) return 0;
  // Readiness alone is no success: a connection attempt that failed makes the descriptor ready as
  // well, and the pending error tells the two apart.
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) {
    // With nothing pending it was getsockopt() itself that failed, so errno holds the reason.
    int shown = pending ? pending : errno;
    trace("getsockopt(): %s (%d)", strerror(shown), shown);
    return -5;
  }
  return 1;
}

int connect_sock() {
  double started = clock_seconds();
  int port = daemon_port.load();
  if (port == -1) {
    trace("daemon port number not found");
    return kSockNoAddress;
  }
  std::string address = local_ip();
  if (address.empty()) {
    trace("local ip could not be resolved");
    return kSockNoAddress;
  }
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    trace("socket(): %s (%d)", strerror(errno), errno);
    return kSockCreate;
  }
  // Non-blocking mode has to be set before connect(), or the connect time-out below could not take
  // effect.
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    trace("socket fcntl(): %s (%d)", strerror(errno), errno);
    ::close(sock);
    return kSockIoctl;
  }
  struct sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  int result = sock;
  if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    ::close(sock);
    result = kSockConnectTimeout;
  } else if (::connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    // A non-blocking connect() normally reports that it is still in progress; the descriptor turns
    // writable when the attempt ends.
    if (available(sock, static_cast<double>(settings.socket_connect_timeout.load()),
                  Direction::kWrite) != 1) {
      ::close(sock);
      result = kSockConnectTimeout;
    }
  }
  trace("%s() returns %d (%d sec)", "connect_sock", result,
        static_cast<int>(clock_seconds() - started));
  return result;
}

int read_sock(int sock, bool diagnostics, uint8_t* buffer, size_t size,
              const std::atomic<int>* stop, long time_out) {
  // 0 is replaced by the configured time-out before the test for -1, so the deadline is computed
  // in either case but ignored for -1.
  if (time_out == 0) time_out = settings.socket_timeout.load();
  bool timed = time_out != -1;
  double deadline = clock_seconds() + static_cast<double>(time_out);
  bool speak = diagnostics && tracing_on();
  size_t done = 0;
  while (done < size && !stop_raised(stop)) {
    int ready = available(sock, kWaitSlice, Direction::kRead);
    if (ready < 0) return kSockIoctl;
    // The deadline is looked at after each wait and before recv(). With a 25-second limit and a
    // silent daemon, the slices end at 10, 20 and 30 seconds, and the third one reports the
    // time-out.
    if (timed && clock_seconds() > deadline) {
      if (speak) write_trace("TIMEOUT waiting for daemon reply");
      return kSockReplyTimeout;
    }
    if (ready == 0) continue;
    ssize_t got = ::recv(sock, buffer + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (speak) write_trace("recv(): %s (%d)", strerror(errno), errno);
      return kSockRecv;
    }
    if (got == 0) {
      if (speak) write_trace("recv() returns 0");
      return kSockClosed;
    }
    if (tracing_on()) dump_buffer("r", buffer + done, static_cast<size_t>(got));
    done += static_cast<size_t>(got);
    // Each piece received renews the deadline, so the limit is on silence and not on the whole
    // message.
    deadline = clock_seconds() + static_cast<double>(time_out);
  }
  // A read that was completed is still reported as a time-out when the library is stopping or the
  // stop flag is 1.
  if (terminate_all.load() != 0 || (stop && stop->load() == 1)) return kSockReplyTimeout;
  return 0;
}

int write_sock(int sock, const uint8_t* data, size_t length, bool dump) {
  long time_out = settings.socket_timeout.load();
  double deadline = clock_seconds() + static_cast<double>(time_out);
  size_t done = 0;
  while (done < length && terminate_all.load() == 0) {
    int ready = available(sock, kWaitSlice, Direction::kWrite);
    if (ready < 0) return kSockIoctl;
    if (clock_seconds() > deadline) {
      trace("TIMEOUT waiting for daemon reply");
      return kSockSendTimeout;
    }
    if (ready == 0) continue;
    // MSG_NOSIGNAL turns a write to a closed connection into an error code; otherwise SIGPIPE
    // could end the host program.
    ssize_t sent = ::send(sock, data + done, length - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      trace("send(): %s (%d)", strerror(errno), errno);
      return kSockSend;
    }
    if (sent == 0) {
      trace("send() returns 0");
      continue;
    }
    if (dump && tracing_on()) dump_buffer("w", data + done, static_cast<size_t>(sent));
    done += static_cast<size_t>(sent);
    deadline = clock_seconds() + static_cast<double>(time_out);
  }
  if (terminate_all.load() != 0) return kSockReplyTimeout;
  return 0;
}

int read_sock_msg(int sock, bool diagnostics, uint8_t* buffer, const std::atomic<int>* stop,
                  long time_out) {
  int rc = read_sock(sock, diagnostics, buffer, kFrameHeaderSize, stop, time_out);
  if (rc != 0) return rc;
  if (buffer[0] != kFrameStart) return kFrameBadStart;
  // The length is big-endian and leaves out the header: bytes 1 and 2 holding 0x01 0x02 announce
  // 258 more bytes, 261 in all.
  size_t declared = read_be16(buffer + 1);
  // The buffer holds kFrameBufferSize bytes: 3 + 65535 at most.
  rc = read_sock(sock, diagnostics, buffer + kFrameHeaderSize, declared, stop, time_out);
  if (rc != 0) return rc;
  size_t reached = 0;
  int checked = check_reply_frame(buffer, declared + kFrameHeaderSize, &reached);
  if (checked == kFrameTooShort) {
    if (diagnostics) write_trace("read_sock_msg(): incomplete message");
  } else if (checked == kFrameAckSet) {
    if (diagnostics) write_trace("%s(): ack byte set", "read_sock_msg");
  } else if (checked == kFrameBadLength) {
    if (diagnostics)
      write_trace("%s(): len byte = %d recv = %d", "read_sock_msg",
                  static_cast<int>(declared + kFrameHeaderSize), static_cast<int>(reached));
  }
  return checked;
}

void dump_buffer(const char* direction, const uint8_t* data, size_t length) {
  std::string line = direction[0] == 'w' ? "write_sock() = " : "read_sock() = ";
  // A byte takes at most four characters, as in "255 ".
  line.reserve(line.size() + length * 4);
  char number[8];
  for (size_t i = 0; i < length; ++i) {
    snprintf(number, sizeof number, "%u ", static_cast<unsigned>(data[i]));
    line += number;
  }
  write_trace("%s", line.c_str());
}
