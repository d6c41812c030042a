// Connectivity names and the primary host name.
#include "common/HostNameUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/hostname_syntax.h"
#include "quelt/cu/cluster.h"
#include "quelt/cu/hostname.h"
#include "quelt/cu/unique_fd.h"

namespace KELMO_COMMON {

namespace {

// Serialises the conversion of a local address into text and its reverse
// lookup, so that concurrent callers take turns for that part only.
std::mutex resolver_lock;

constexpr int kResolveAttempts = 10;
constexpr size_t kDottedTextMax = 15;
// A connected datagram socket sends nothing; the port only completes the
// address that connect needs.
constexpr uint16_t kProbePort = 9;

// One malloc'd block: the array header and its slots, then the texts.
qz_array_t* packTextArray(const std::vector<std::string>& texts) {
  const size_t slots = texts.empty() ? 1 : texts.size();
  size_t size = offsetof(qz_array_t, elements) + slots * sizeof(qz_value_t);
  for (const std::string& text : texts) size += text.size() + 1;
  char* block = static_cast<char*>(std::calloc(1, size));
  if (!block) return nullptr;
  auto* array = reinterpret_cast<qz_array_t*>(block);
  char* cursor = block + offsetof(qz_array_t, elements) + slots * sizeof(qz_value_t);
  for (const std::string& text : texts) {
    std::memcpy(cursor, text.c_str(), text.size() + 1);
    array->elements[array->element_count++].ptr_char = cursor;
    cursor += text.size() + 1;
  }
  return array;
}

// The address that a target text stands for: the text itself when it is an
// IPv4 address, else the first address the resolver gives its name, asked
// up to ten times in a row. On failure returns the code of the call.
int targetAddress(const char* target, in_addr* address) {
  if (inet_aton(target, address)) return kConnectivityDone;
  if (!is_valid_host_name_syntax(target)) return kConnectivityResolveError;
  int last = CU_HOST_OK;
  for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
    cu_hostent_t* entry = nullptr;
    last = cu_gethostbyname_1(target, &entry);
    if (!entry) continue;
    const bool has_address = entry->h_addr_list && entry->h_addr_list[0];
    if (has_address) std::memcpy(address, entry->h_addr_list[0], sizeof *address);
    cu_free_hostent_1(entry);
    if (has_address) return kConnectivityDone;
  }
  return last != CU_HOST_OK ? kConnectivityResolveError : kConnectivityResolveNoEntry;
}

// This node's own address from its configuration, which the probe socket
// is bound to: several nodes may share one machine, each on an address of
// its own, and a peer can reach a node back only there. No configuration
// means no address of its own (the system picks the source address);
// std::nullopt with *readable false when the configuration cannot be read.
std::optional<in_addr> ownAddress(bool* readable) {
  *readable = true;
  try {
    std::optional<quelt_cu::NodeConfig> config = quelt_cu::readNodeConfigIfPresent();
    if (!config) return std::nullopt;
    in_addr address{};
    if (inet_pton(AF_INET, config->address.c_str(), &address) == 1) return address;
  } catch (const quelt_cu::ClusterInfoError&) {
  }
  *readable = false;
  return std::nullopt;
}

sockaddr_in socketAddress(in_addr address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr = address;
  result.sin_port = htons(port);
  return result;
}

// The local address that a socket from this node towards the target uses.
int localSourceAddress(in_addr target, const std::optional<in_addr>& own, in_addr* local) {
  quelt_cu::UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return kConnectivitySocketFailed;
  if (own) {
    sockaddr_in bound = socketAddress(*own, 0);
    if (bind(probe.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
      return kConnectivitySocketFailed;
  }
  sockaddr_in peer = socketAddress(target, kProbePort);
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
    return kConnectivityConnectFailed;
  sockaddr_in name{};
  socklen_t length = sizeof name;
  if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&name), &length) != 0 ||
      name.sin_family != AF_INET)
    return kConnectivityLocalAddressFailed;
  *local = name.sin_addr;
  return kConnectivityDone;
}

// The texts that the flags ask for about one local address, in order; a
// failed reverse lookup gives no name.
std::vector<std::string> addressTexts(in_addr local, uint64_t flags) {
  std::lock_guard<std::mutex> hold(resolver_lock);
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local, dotted, sizeof dotted);
  const std::string address(dotted, strnlen(dotted, kDottedTextMax));
  auto name = [&dotted]() -> std::string {
    char buffer[kHostNameTextMax + 1] = {};
    if (ip2hostname(dotted, buffer, kHostNameTextMax) != 0) return "";
    return buffer;
  };
  if (flags & RESOLVE_NAMES) return {name()};
  if (flags & BOTH_NAMES_AND_IP) return {name(), address};
  return {address};
}

int collectConnectivityNames(const char* const* targets, uint64_t flags,
                             std::vector<std::string>* texts) {
  std::set<std::string> seen;
  int call_code = kConnectivityDone;
  bool own_readable = true;
  const std::optional<in_addr> own = ownAddress(&own_readable);
  size_t target_count = 0;
  for (const char* const* target = targets; target && *target; ++target) {
    ++target_count;
    in_addr address{};
    if (int code = targetAddress(*target, &address); code != kConnectivityDone) return code;
    in_addr local{};
    int code = own_readable ? localSourceAddress(address, own, &local) : kConnectivitySocketFailed;
    if (code != kConnectivityDone) {
      call_code = code;
      continue;
    }
    for (std::string& text : addressTexts(local, flags)) {
      if (text.empty() || !seen.insert(text).second) continue;
      texts->push_back(std::move(text));
    }
  }
  if (target_count == 1 && call_code != kConnectivityDone) return call_code;
  return kConnectivityDone;
}

}  // namespace

int fetchConnectivityNames(const char* const* targets, qz_array_t** out, uint64_t flags) {
  if (flags > kConnectivityFlagsMax) return kConnectivityBadFlags;
  try {
    std::vector<std::string> texts;
    int code = collectConnectivityNames(targets, flags, &texts);
    if (code != kConnectivityDone) return code;
    qz_array_t* array = packTextArray(texts);
    if (!array) return kConnectivityNoMemory;
    *out = array;
    return kConnectivityDone;
  } catch (const std::bad_alloc&) {
    return kConnectivityNoMemory;
  }
}

int fetchConnectivityNames(const char* target, qz_array_t** out, uint64_t flags) {
  const char* const targets[] = {target, nullptr};
  return fetchConnectivityNames(targets, out, flags);
}

int fetchLocalHostPrimaryHostnames(qz_array_t** out, uint64_t flags) {
  constexpr uint64_t kRefuseFlag = 0x2;
  if (flags & kRefuseFlag) return kPrimaryRefused;
  char own_name[kHostNameTextMax + 1] = {};
  if (cu_gethostname_1(own_name, sizeof own_name) != 0) return kPrimaryOwnNameFailed;
  cu_hostent_t* entry = nullptr;
  if (cu_gethostbyname_1(own_name, &entry) != CU_HOST_OK || !entry) return kPrimaryResolveFailed;
  std::string official = entry->h_name ? entry->h_name : "";
  cu_free_hostent_1(entry);
  if (official.empty() || official.size() > kHostNameTextMax) return kPrimaryResolveFailed;
  try {
    qz_array_t* array = packTextArray({official});
    if (!array) return kPrimaryNoMemory;
    *out = array;
    return kPrimaryDone;
  } catch (const std::bad_alloc&) {
    return kPrimaryNoMemory;
  }
}

}  // namespace KELMO_COMMON
