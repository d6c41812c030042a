#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <vector>

#include "noxel_trace.h"
#include "quelt/cu/root.h"
#include "quelt/link/connection.h"
#include "thread_start.h"

namespace qznoxel {

namespace {

constexpr const char* kLockFile = "/var/qz/run/qznoxeld.lock";
// Connections served at once, counted apart for the local socket and TCP so
// that other nodes can never lock local managers and clients out; more are
// closed as they arrive.
constexpr size_t kMostLocalSessions = 1024;
constexpr size_t kMostRemoteSessions = 1024;
// Connections of one local user, or from one remote address.
constexpr size_t kMostSessionsPerPeer = 256;
// Bytes of unfinished frames all connections may hold together (each one
// holds at most one frame of up to quelt_link::kMaxFramePayload); a
// connection whose read takes the total past it is refused and closed.
constexpr size_t kMostAssemblingBytes = 64u << 20;
// Memory the messages all connections decoded last may take together (each
// is held until its connection's next receive); a connection whose message
// takes the total past it is refused and closed.
constexpr size_t kMostDecodedBytes = 256u << 20;
// How long accepting pauses after it failed for want of descriptors, and
// how often such failures are traced at most.
constexpr std::chrono::milliseconds kAcceptBackOff(100);
constexpr std::chrono::seconds kAcceptFailureReportInterval(60);

std::string reason(const std::string& what, int error) {
  return what + ": " + strerror(error);
}

// True when a daemon answers on the local socket.
bool somebodyAnswers() {
  try {
    quelt_link::Connection::connectLocal();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

NoxelServer::NoxelServer(quelt_cu::NodeConfig config)
    : daemon_(std::move(config), [this] { stop(); }) {}

NoxelServer::~NoxelServer() {
  stop();
  std::lock_guard<std::mutex> guard(sessions_mutex_);
  for (auto& session : sessions_) {
    session->peer->connection().shutdown();
    if (session->thread.joinable()) session->thread.join();
  }
}

bool NoxelServer::open(std::string* failure) {
  std::string lock_path = quelt_cu::rootPath(kLockFile);
  if (!quelt_cu::makeParentDirectories(lock_path)) {
    *failure = reason("cannot make the directory of " + lock_path, errno);
    return false;
  }
  lock_ = quelt_cu::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_.valid()) {
    *failure = reason("cannot open " + lock_path, errno);
    return false;
  }
  if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    *failure = "another qznoxeld runs under this root";
    return false;
  }
  wake_ = quelt_cu::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  signals_ = quelt_cu::UniqueFd(signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  spare_ = quelt_cu::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!wake_.valid() || !signals_.valid() || !spare_.valid()) {
    *failure = reason("cannot make the wake-up descriptors", errno);
    return false;
  }
  // Nothing is served before run(): the tables are loaded and stale files
  // gone before any connection is taken.
  if (!openTcp(failure) || !daemon_.openHeartbeat(failure)) return false;
  if (!daemon_.start()) {
    *failure = "cannot start the heartbeat's thread";
    return false;
  }
  return openLocal(failure);
}

bool NoxelServer::openLocal(std::string* failure) {
  socket_path_ = quelt_link::localSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof address.sun_path) {
    *failure = "socket path too long: " + socket_path_;
    return false;
  }
  memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  if (!quelt_cu::makeParentDirectories(socket_path_)) {
    *failure = reason("cannot make the directory of " + socket_path_, errno);
    return false;
  }
  // The lock is ours, so a socket file left behind belongs to a daemon that
  // died; one that still answers is a daemon that lost its lock file.
  if (somebodyAnswers()) {
    *failure = "another qznoxeld answers on " + socket_path_;
    return false;
  }
  unlink(socket_path_.c_str());
  local_ = quelt_cu::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!local_.valid()) {
    *failure = reason("socket", errno);
    return false;
  }
  mode_t previous = umask(0177);  // the socket is made with mode 0600
  int bound = bind(local_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bind_error = errno;
  umask(previous);
  if (bound != 0 || listen(local_.get(), 64) != 0) {
    *failure = reason("cannot listen on " + socket_path_, bound != 0 ? bind_error : errno);
    return false;
  }
  chmod(socket_path_.c_str(), 0600);
  trace().recordString(kTraceInfo, "listening on %s", socket_path_.c_str());
  return true;
}

bool NoxelServer::openTcp(std::string* failure) {
  const quelt_cu::NodeConfig& config = daemon_.config();
  std::string where = config.address + ":" + std::to_string(config.port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(config.port);
  if (inet_pton(AF_INET, config.address.c_str(), &address.sin_addr) != 1) {
    *failure = "the node address " + config.address + " in " +
               quelt_cu::rootPath(quelt_cu::kNodeConfigPath) + " is not an IPv4 address";
    return false;
  }
  // A node that other nodes cannot reach is no use to them: the daemon
  // does not start without its listener.
  quelt_cu::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), 64) != 0) {
    *failure = reason("cannot listen on TCP " + where, errno);
    return false;
  }
  tcp_ = std::move(fd);
  trace().recordString(kTraceInfo, "listening on %s", where.c_str());
  return true;
}

void NoxelServer::run() {
  while (!stopping_) {
    // While accepting is paused the listeners are left out (a negative
    // descriptor is not polled) and the wait ends with the pause.
    int timeout = -1;
    bool paused = false;
    auto now = std::chrono::steady_clock::now();
    if (now < accept_paused_until_) {
      paused = true;
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(accept_paused_until_ - now).count());
    }
    std::vector<pollfd> waiting{{wake_.get(), POLLIN, 0},
                                {signals_.get(), POLLIN, 0},
                                {paused ? -1 : local_.get(), POLLIN, 0}};
    if (tcp_.valid()) waiting.push_back({paused ? -1 : tcp_.get(), POLLIN, 0});
    if (poll(waiting.data(), waiting.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      trace().recordString(kTraceErrors, "poll failed: %s", strerror(errno));
      break;
    }
    if (waiting[0].revents) {
      uint64_t count;
      while (read(wake_.get(), &count, sizeof count) > 0) {
      }
      reapFinished();
    }
    if (waiting[1].revents) {
      signalfd_siginfo info;
      if (read(signals_.get(), &info, sizeof info) == sizeof info) {
        trace().recordString(kTraceInfo, "signal %u: stopping", info.ssi_signo);
        stopping_ = true;
      }
    }
    if (stopping_) break;
    if (waiting[2].revents & POLLIN) accept(local_.get(), true);
    if (waiting.size() > 3 && (waiting[3].revents & POLLIN)) accept(tcp_.get(), false);
  }
  daemon_.stopHeartbeat();
  local_.reset();
  tcp_.reset();
  unlink(socket_path_.c_str());
  std::list<std::unique_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> guard(sessions_mutex_);
    sessions.swap(sessions_);
  }
  for (auto& session : sessions) session->peer->connection().shutdown();
  for (auto& session : sessions) session->thread.join();
  trace().recordString(kTraceInfo, "stopped");
  quelt_base::CTraceManager::flush();
}

void NoxelServer::stop() {
  stopping_ = true;
  wake();
}

void NoxelServer::wake() {
  if (!wake_.valid()) return;
  uint64_t one = 1;
  ssize_t ignored = write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void NoxelServer::accept(int listener, bool local) {
  sockaddr_in from{};
  socklen_t size = sizeof from;
  quelt_cu::UniqueFd fd(::accept4(listener, local ? nullptr : reinterpret_cast<sockaddr*>(&from),
                                  local ? nullptr : &size, SOCK_CLOEXEC));
  if (!fd.valid()) {
    int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
      shedWaitingConnection(listener, error);
    return;
  }
  std::string where = "unix";
  std::string peer_key;
  if (local) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The system's own processes (root, the daemon's user) are counted only
    // against the local total; every other user against its own share too.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
        credentials.uid != 0 && credentials.uid != geteuid())
      peer_key = "uid " + std::to_string(credentials.uid);
  } else {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    where = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
    peer_key = text;
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::lock_guard<std::mutex> guard(sessions_mutex_);
  if (!withinLimits(local, peer_key, where)) return;
  auto connection = std::make_unique<quelt_link::Connection>(std::move(fd));
  connection->setPeer(where);
  connection->shareAssemblyBudget(&assembling_bytes_, kMostAssemblingBytes);
  connection->shareDecodeBudget(&decoded_bytes_, kMostDecodedBytes);
  auto session = std::make_unique<Session>();
  session->local = local;
  session->from = peer_key;
  session->peer = std::make_shared<Peer>(++last_peer_number_, std::move(connection));
  session->peer->setLocal(local);
  Session* running = session.get();
  // A thread the system refuses costs this connection (closed with its
  // session), not the daemon.
  bool started = startThread(
      session->thread,
      [this, running] {
        servePeer(running->peer, daemon_);
        running->done = true;
        wake();
      },
      "a connection");
  if (!started) {
    trace().recordString(kTraceErrors, "connection from %s refused: no thread to serve it",
                         where.c_str());
    return;
  }
  sessions_.push_back(std::move(session));
}

bool NoxelServer::withinLimits(bool local, const std::string& from, const std::string& where) {
  size_t same_kind = 0, same_peer = 0;
  for (const auto& session : sessions_) {
    if (session->local != local || session->done) continue;
    ++same_kind;
    if (session->from == from) ++same_peer;
  }
  size_t most = local ? kMostLocalSessions : kMostRemoteSessions;
  if (same_kind >= most) {
    trace().recordString(kTraceErrors, "connection from %s refused: %zu %s connections served",
                         where.c_str(), same_kind, local ? "local" : "TCP");
    return false;
  }
  if (!from.empty() && same_peer >= kMostSessionsPerPeer) {
    trace().recordString(kTraceErrors, "connection from %s refused: %zu connections of %s served",
                         where.c_str(), same_peer, from.c_str());
    return false;
  }
  return true;
}

void NoxelServer::shedWaitingConnection(int listener, int error) {
  auto now = std::chrono::steady_clock::now();
  ++accept_failures_;
  if (accept_failures_reported_at_ == std::chrono::steady_clock::time_point{} ||
      now - accept_failures_reported_at_ >= kAcceptFailureReportInterval) {
    trace().recordString(kTraceErrors,
                         "accept failed: %s; connections shed (%zu failures since the last report)",
                         strerror(error), accept_failures_);
    accept_failures_ = 0;
    accept_failures_reported_at_ = now;
  }
  spare_.reset();
  { quelt_cu::UniqueFd shed(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }
  spare_ = quelt_cu::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  accept_paused_until_ = std::chrono::steady_clock::now() + kAcceptBackOff;
}

void NoxelServer::reapFinished() {
  std::list<std::unique_ptr<Session>> finished;
  {
    std::lock_guard<std::mutex> guard(sessions_mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& session : finished) session->thread.join();
}

}  // namespace qznoxel
