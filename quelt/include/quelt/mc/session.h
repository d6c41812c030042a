// The C++ side of the client interface: one session over the link to a
// Noxel daemon (this node's over the Unix socket, or another node's over
// TCP), requests that wait for their reply, and the events of the session's
// registrations queued for the dispatching thread. The C API of mc.h is built
// on it; tools may use it directly for the daemon's own operations.
#ifndef QUELT_MC_SESSION_H
#define QUELT_MC_SESSION_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/unique_fd.h"
#include "quelt/cu/values.h"
#include "quelt/link/message.h"

namespace quelt_link {
class Connection;
}
struct mc_session;

namespace quelt_mc {

// How long a session start waits for the daemon: connecting and its welcome.
constexpr std::chrono::milliseconds kStartLimit{3000};
// How long a request waits for its reply by default before it fails with
// MC_ETIMEDOUT (the session stays usable; a late reply is dropped).
constexpr std::chrono::milliseconds kReplyLimit{300000};

// A failed session operation: an mc result code (MC_E...) and its reason.
class SessionError : public std::runtime_error {
 public:
  SessionError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Where a session goes: no host = this node's daemon over the Unix socket;
// a host = that host's daemon over TCP at its first address. Port 0 takes the
// port of this node's configuration.
struct Contact {
  std::string host;
  uint16_t port = 0;
  // The host must be a dotted IPv4 address; a name is refused with
  // MC_EADDRESS_REQUIRED instead of being resolved.
  bool address_only = false;
  // Further names the daemon's host key may be trusted under (a node's
  // names when host is its address). The daemon must prove the key trusted
  // under host, the address dialled or one of these (or this node's own
  // key); a session to a daemon whose key this node does not trust is
  // refused, since it could not know which daemon it reached.
  std::vector<std::string> key_names;
  // Proves nothing and checks nothing: the session is served as
  // unauthenticated, for a peer that holds no key of the daemon yet (a node
  // asking to be admitted). No proof of this node is given away.
  bool unauthenticated = false;
};

struct Welcome {
  std::string node_name;
  uint64_t node_id = 0;
  std::string cluster;
};

class Session {
 public:
  // Opens a session; throws SessionError (MC_EHOSTNAME, MC_EADDRESS_REQUIRED,
  // MC_ECONNECT, MC_EPROTOCOL) within about kStartLimit.
  static std::unique_ptr<Session> open(const std::optional<Contact>& contact,
                                       const std::string& program_name);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Welcome& welcome() const { return welcome_; }
  // "unix" or "address:port".
  const std::string& peer() const { return peer_; }

  // How long each request waits for its reply (kReplyLimit unless set).
  void setReplyLimit(std::chrono::milliseconds limit) { reply_limit_ = limit; }
  // Sends a request and waits for its reply map ({"answers", "error"}).
  // Throws SessionError: MC_ESESSION_ENDED after end(), MC_ECONNLOST when the
  // connection drops, MC_EPROTOCOL for a reply that breaks the protocol.
  quelt_link::Value request(const std::string& class_name, const std::string& op,
                            quelt_link::Map args);

  // The next event message of the session's registrations. Waits up to the
  // limit (nullopt: until one comes or the session stops). Nothing when the
  // limit passed; throws SessionError (MC_ESESSION_ENDED after end(),
  // MC_ECONNLOST) once the queue is drained and the session has stopped.
  std::optional<quelt_link::Value> nextEvent(std::optional<std::chrono::milliseconds> limit);

  // Ends the session: the connection is closed, waiting requests fail with
  // MC_ESESSION_ENDED, and a waiting nextEvent throws it. Any thread.
  void end();
  bool ended() const;

  // The class of a resource handle: learnt from handles this session was
  // given, else found among the daemon's classes by the handle's class hash.
  // Throws SessionError(MC_EINVALID) when no class matches.
  std::string classOfHandle(const qz_resource_handle_t& handle);
  void rememberHandleClass(const qz_resource_handle_t& handle, const std::string& class_name);

 private:
  explicit Session(std::unique_ptr<quelt_link::Connection> connection);
  // Whoever holds the read role reads the connection: a thread waiting for
  // its reply reads it itself (no hand-off between threads on the way back).
  // Once the session has asked for events, the session's own thread reads
  // while no request waits, so events and a lost connection are seen
  // between requests too; before that, a lost connection is seen by the
  // next request.
  void readLoop();
  // With the read role: reads one message and files it. False when the
  // session stopped (closed or broken connection).
  bool readOne(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  void file(quelt_link::Value message);
  // Waits until the connection has something to read (true) or a waiting
  // request kicked the session's thread off the role (false).
  bool waitReadable();
  // Makes the session's thread give up the read role. Under mutex_.
  void kickReader();
  // A request stops waiting; the last one lets the session's thread read.
  // Under mutex_.
  void stopWaiting();
  void stop(int code, const std::string& reason);

  struct Pending {
    bool done = false;
    quelt_link::Value reply;
  };

  std::unique_ptr<quelt_link::Connection> connection_;
  Welcome welcome_;
  std::string peer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;      // a reply, an event, the stop, the read role freed
  std::condition_variable reader_free_;  // the session's thread may read again
  bool reading_ = false;                 // a thread holds the read role
  bool reader_polling_ = false;          // the session's thread waits on the socket
  int requests_waiting_ = 0;
  bool events_expected_ = false;  // a registration was asked for
  quelt_cu::UniqueFd kick_;       // eventfd that ends the session thread's wait
  uint64_t next_id_ = 1;
  std::chrono::milliseconds reply_limit_ = kReplyLimit;
  std::map<uint64_t, Pending> pending_;
  std::deque<quelt_link::Value> events_;
  int stop_code_ = 0;  // 0 while running
  std::string stop_reason_;
  std::map<uint32_t, std::string> class_by_hash_;
  std::thread reader_;
};

// The session under a handle of the C API, for the daemon's own operations
// (list_classes, definition, di_*, control, inject_status). Throws
// SessionError(MC_EINVALID) for a handle that is not open; the reference is
// good until mc_end_session_1.
Session& sessionOf(mc_session* handle);

}  // namespace quelt_mc

#endif
