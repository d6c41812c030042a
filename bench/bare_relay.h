// The reference a brokered request is measured against: three processes
// joined by Unix stream sockets (this one as the client, a relay, a server),
// one fixed-size message at a time, nothing encoded. The relay passes the
// message on to the server and the server's copy back; a round trip is four
// socket writes and four wake-ups, as a request through the daemon to a
// resource manager is at the least.
#ifndef KELMO_BENCH_BARE_RELAY_H
#define KELMO_BENCH_BARE_RELAY_H

#include <sys/types.h>

#include <cstddef>

namespace kelmo_bench {

constexpr size_t kRelayMessageSize = 64;

class BareRelay {
 public:
  // Forks the relay and the server. Call before this process starts threads.
  BareRelay();
  // Closes the client socket (both children then end) and reaps them.
  ~BareRelay();
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;

  // One message to the server through the relay and back. False when a
  // socket failed or the echo differs.
  bool roundTrip();

 private:
  int client_ = -1;
  pid_t relay_ = -1;
  pid_t server_ = -1;
};

}  // namespace kelmo_bench

#endif
