// Test helper: a port base for a peer domain whose Raft group port for one
// resource manager is free on every node address just now (other tests and
// benchmarks on this machine hold ports of their own).
#ifndef KELMO_TESTS_SUPPORT_RAFT_PORTS_H
#define KELMO_TESTS_SUPPORT_RAFT_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../../quelt/rmf/peer/domain_membership.h"

namespace kelmo_test {

// True when nothing holds the TCP port at the address.
inline bool tcpPortFree(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  close(fd);
  return free;
}

// A port base from 20000 to 20000 + span (below the ephemeral range) whose
// group port of rm_name is free on every address.
inline uint16_t freeGroupPortBase(const std::string& rm_name,
                                  const std::vector<std::string>& addresses, uint16_t span) {
  std::random_device device;
  for (;;) {
    quelt_rmf_peer::DomainMembership probe;
    probe.port_base = static_cast<uint16_t>(20000 + device() % span);
    const uint16_t port = quelt_rmf_peer::groupPort(probe, rm_name);
    bool free = true;
    for (const std::string& address : addresses) free = free && tcpPortFree(address, port);
    if (free) return probe.port_base;
  }
}

}  // namespace kelmo_test

#endif
