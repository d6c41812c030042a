#include "quelt/cu/hostname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "quelt/cu/error.h"
#include "quelt/cu/root.h"

namespace quelt_cu {

namespace {

constexpr const char* kHostsFile = "/etc/hosts";

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool isDottedIpv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

void addUnique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The hosts file under the state root; false when the name is not in it
// (or there is no root or no file).
bool lookupInHostsFile(const std::string& name, HostEntry* entry) {
  if (rootPrefix().empty()) return false;
  std::ifstream in(rootPath(kHostsFile));
  if (!in) return false;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string address;
    if (!(fields >> address) || !isDottedIpv4(address)) continue;
    std::vector<std::string> names;
    for (std::string field; fields >> field;) names.push_back(field);
    if (names.empty()) continue;
    bool matches = std::any_of(names.begin(), names.end(),
                               [&](const std::string& n) { return sameName(n, name); });
    if (!matches) continue;
    if (!found) {
      entry->official_name = names[0];
      found = true;
    }
    for (const auto& n : names) {
      if (n != entry->official_name) addUnique(entry->aliases, n);
    }
    addUnique(entry->addresses, address);
  }
  return found;
}

std::string dotted(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = {};
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return "";
  return text;
}

int lookupWithResolver(const std::string& name, HostEntry* entry) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  if (rc != 0) {
    if (rc == EAI_AGAIN || rc == EAI_FAIL || rc == EAI_SYSTEM) return CU_HOST_TRY_AGAIN;
    if (rc == EAI_MEMORY) return CU_HOST_NO_MEMORY;
    return CU_HOST_NOT_FOUND;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(raw, freeaddrinfo);
  for (const addrinfo* ai = raw; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    std::string text = dotted(ai->ai_addr);
    if (!text.empty()) addUnique(entry->addresses, text);
  }
  if (entry->addresses.empty()) return CU_HOST_NOT_FOUND;
  if (raw->ai_canonname && *raw->ai_canonname) {
    entry->official_name = raw->ai_canonname;
  } else {
    char host[NI_MAXHOST] = {};
    if (getnameinfo(raw->ai_addr, raw->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
      entry->official_name = host;
    else
      entry->official_name = name;
  }
  if (!sameName(entry->official_name, name)) entry->aliases.push_back(name);
  return CU_HOST_OK;
}

// Copies an entry into one malloc'd block laid out as cu_hostent_t.
cu_hostent_t* toHostent(const HostEntry& entry) {
  const size_t alias_slots = entry.aliases.size() + 1;
  const size_t address_slots = entry.addresses.size() + 1;
  size_t size = sizeof(cu_hostent_t) + (alias_slots + address_slots) * sizeof(char*) +
                entry.addresses.size() * sizeof(in_addr) + entry.official_name.size() + 1;
  for (const auto& alias : entry.aliases) size += alias.size() + 1;
  char* block = static_cast<char*>(std::calloc(1, size));
  if (!block) return nullptr;
  auto* host = reinterpret_cast<cu_hostent_t*>(block);
  char* cursor = block + sizeof(cu_hostent_t);
  host->h_aliases = reinterpret_cast<char**>(cursor);
  cursor += alias_slots * sizeof(char*);
  host->h_addr_list = reinterpret_cast<char**>(cursor);
  cursor += address_slots * sizeof(char*);
  host->h_addrtype = AF_INET;
  host->h_length = sizeof(in_addr);
  for (size_t i = 0; i < entry.addresses.size(); ++i) {
    in_addr address{};
    inet_pton(AF_INET, entry.addresses[i].c_str(), &address);
    std::memcpy(cursor, &address, sizeof address);
    host->h_addr_list[i] = cursor;
    cursor += sizeof address;
  }
  auto copyText = [&cursor](const std::string& text) {
    char* start = cursor;
    std::memcpy(cursor, text.c_str(), text.size() + 1);
    cursor += text.size() + 1;
    return start;
  };
  host->h_name = copyText(entry.official_name);
  for (size_t i = 0; i < entry.aliases.size(); ++i) host->h_aliases[i] = copyText(entry.aliases[i]);
  return host;
}

const char* resultText(int code) {
  switch (code) {
    case CU_HOST_NOT_FOUND:
      return "Host name %1$s is not known.";
    case CU_HOST_TRY_AGAIN:
      return "Host name %1$s could not be resolved now; try again later.";
    case CU_HOST_INVALID:
      return "Host name lookup called with an invalid argument (%1$s).";
    default:
      return "Host name lookup of %1$s ran out of memory.";
  }
}

}  // namespace

int lookupHost(const std::string& name, HostEntry* entry) {
  if (name.empty() || !entry) return CU_HOST_INVALID;
  *entry = HostEntry{};
  if (isDottedIpv4(name)) {
    entry->official_name = name;
    entry->addresses.push_back(name);
    return CU_HOST_OK;
  }
  if (lookupInHostsFile(name, entry)) return CU_HOST_OK;
  *entry = HostEntry{};
  return lookupWithResolver(name, entry);
}

}  // namespace quelt_cu

extern "C" int cu_gethostbyname_1(const char* name, cu_hostent_t** entry) {
  int code = CU_HOST_INVALID;
  if (entry) *entry = nullptr;
  quelt_cu::HostEntry found;
  if (name && entry) code = quelt_cu::lookupHost(name, &found);
  if (code == CU_HOST_OK) {
    *entry = quelt_cu::toHostent(found);
    if (*entry) return CU_HOST_OK;
    code = CU_HOST_NO_MEMORY;
  }
  cu_set_error_1(code, nullptr, "qzcu.cat", 1, code, quelt_cu::resultText(code),
                 name ? name : "(null)");
  return code;
}

extern "C" void cu_free_hostent_1(cu_hostent_t* entry) {
  std::free(entry);
}
