/*
 * Forks two children and bounces fixed-size messages through them over two socket pairs. The
 * constructor wires the chain and leaves the parent with one socket end, which roundTrip writes to
 * and then reads from. Shutdown travels the same chain as end of stream: the parent closes its
 * end, the relay's read returns false and it exits, and that exit closes the server's peer. This
 * works only because each process drops the socket ends it does not use.
 */
#include "bare_relay.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace kelmo_bench {

namespace {

// Reads or writes exactly one message; false at end of stream or on error.
bool readMessage(int fd, char* buffer) {
  // A stream socket may deliver a message in pieces, so the count carries over: after 40 of 64
  // bytes the next read asks for 24.
  size_t done = 0;
  while (done < kRelayMessageSize) {
    ssize_t n = read(fd, buffer + done, kRelayMessageSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeMessage(int fd, const char* buffer) {
  size_t done = 0;
  while (done < kRelayMessageSize) {
    ssize_t n = write(fd, buffer + done, kRelayMessageSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void serve(int fd) {
  char buffer[kRelayMessageSize];
  while (readMessage(fd, buffer) && writeMessage(fd, buffer)) {
  }
  // _exit skips the atexit handlers and stdio buffers inherited from the parent, which would
  // otherwise run or flush twice.
  _exit(0);
}

[[noreturn]] void relay(int client, int server) {
  char buffer[kRelayMessageSize];
  while (readMessage(client, buffer) && writeMessage(server, buffer) &&
         readMessage(server, buffer) && writeMessage(client, buffer)) {
  }
  _exit(0);
}

void makePair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
}

void reap(pid_t child) {
  if (child <= 0) return;
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

BareRelay::BareRelay() {
  int to_relay[2], to_server[2];
  makePair(to_relay);
  makePair(to_server);
  server_ = fork();
  if (server_ < 0) throw std::runtime_error("fork failed");
  if (server_ == 0) {
    // A copy of the parent's end kept here would hide its close from the relay, and the destructor
    // would wait forever.
    close(to_relay[0]);
    close(to_relay[1]);
    close(to_server[0]);
    serve(to_server[1]);
  }
  relay_ = fork();
  if (relay_ < 0) throw std::runtime_error("fork failed");
  if (relay_ == 0) {
    close(to_relay[0]);
    close(to_server[1]);
    relay(to_relay[1], to_server[0]);
  }
  close(to_relay[1]);
  close(to_server[0]);
  close(to_server[1]);
  client_ = to_relay[0];
}

BareRelay::~BareRelay() {
  // Closing comes first, since waitpid would block while the children still wait for a message.
  if (client_ >= 0) close(client_);
  reap(relay_);
  reap(server_);
}

bool BareRelay::roundTrip() {
  char out[kRelayMessageSize], back[kRelayMessageSize];
  memset(out, 'q', sizeof out);
  return writeMessage(client_, out) && readMessage(client_, back) &&
         memcmp(out, back, sizeof out) == 0;
}

}  // namespace kelmo_bench
