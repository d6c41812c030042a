/*
 * Finds this host's own names with the resolver and a probe socket. Both public functions empty
 * the caller's list first and report failure by a code for the step that failed, leaving the list
 * empty. The primary name comes from resolving the system host name. The connectivity names need
 * more: the target is resolved, the kernel picks the source address towards it, and this host's
 * names are returned only if that address is among its own resolved ones.
 */
#include "tesk/teskrm/NodeAuthenticateHostNames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "quelt/cu/hostname.h"
#include "quelt/cu/unique_fd.h"

namespace {

// Cuts the primary name only; connectivity names are stored at full length.
constexpr size_t kMaxHostNameLength = 100;

bool systemHostName(std::string* name) {
  // The last byte stays zero because gethostname is given one byte less, so a cut name is still
  // terminated.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return false;
  *name = buffer;
  return true;
}

// The local IPv4 address the kernel would send from towards the address.
bool localAddressTowards(const std::string& address, std::string* local) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  // Accepts dotted IPv4 text only; an IPv6 address ends here, which localConnectivityNames reports
  // as 3.
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
  quelt_cu::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  // Connecting a datagram socket sends no packet: it only makes the kernel choose a route and
  // source address, which getsockname then reads.
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    return false;
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text)) return false;
  *local = text;
  return true;
}

void addUnique(std::vector<std::string>* names, const std::string& name) {
  if (!name.empty() && std::find(names->begin(), names->end(), name) == names->end())
    names->push_back(name);
}

}  // namespace

int localPrimaryHostNames(std::vector<std::string>* names) {
  names->clear();
  std::string host;
  if (!systemHostName(&host)) return 1;
  quelt_cu::HostEntry entry;
  if (quelt_cu::lookupHost(host, &entry) != CU_HOST_OK) return 2;
  names->push_back(entry.official_name.substr(0, kMaxHostNameLength));
  return 0;
}

int localConnectivityNames(const char* target, std::vector<std::string>* names) {
  names->clear();
  quelt_cu::HostEntry target_entry;
  if (!target || quelt_cu::lookupHost(target, &target_entry) != CU_HOST_OK ||
      target_entry.addresses.empty())
    return 2;
  std::string local;
  if (!localAddressTowards(target_entry.addresses.front(), &local)) return 3;
  std::string host;
  quelt_cu::HostEntry own;
  if (!systemHostName(&host) || quelt_cu::lookupHost(host, &own) != CU_HOST_OK) return 1;
  if (std::find(own.addresses.begin(), own.addresses.end(), local) == own.addresses.end()) return 0;
  addUnique(names, own.official_name);
  for (const std::string& alias : own.aliases) addUnique(names, alias);
  return 0;
}
