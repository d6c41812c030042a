/*
 * Resolves IPv4 host names and addresses, and reports a node's own name, for C++ callers and
 * through a C interface. A lookup first consults the hosts file under the state root, held in a
 * process-wide cache behind a mutex, and then the system resolver unless the environment limits it
 * to files. The C entry points turn the resulting HostEntry into one allocated block, or record a
 * failure as the calling thread's last error. The node's own name comes from the node
 * configuration if that gives one, otherwise from the system.
 */
#include "quelt/cu/hostname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "quelt/cu/cluster.h"
#include "quelt/cu/error.h"
#include "quelt/cu/root.h"

namespace quelt_cu {

namespace {

constexpr const char* kHostsFile = "/etc/hosts";

// QUELT_RESOLVER=files: the root's hosts file is the only source of names.
bool hostsFileOnly() {
  const char* mode = std::getenv("QUELT_RESOLVER");
  return mode && std::strcmp(mode, "files") == 0;
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool isDottedIpv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

void addUnique(std::vector<std::string>& list, const std::string& item) {
  // Appending keeps first-seen order, so addresses and aliases reach the caller in the order of
  // their source.
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// One usable line of a hosts file: its address and its names.
struct HostsLine {
  std::string address;
  std::vector<std::string> names;
};

// A hosts file as read once, with its lines indexed by name (in lower case)
// and by address, in file order.
struct HostsFileView {
  std::vector<HostsLine> lines;
  // The values are indexes into lines, in rising order, so a name listed on several lines reaches
  // them all.
  std::unordered_map<std::string, std::vector<size_t>> lines_of_name;
  // Holds the first line only; later lines with the same address are still found through their
  // names.
  std::unordered_map<std::string, size_t> first_line_of_address;
};

std::string lowerCase(const std::string& text) {
  std::string lower(text);
  // tolower is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Drops comments and skips lines without an IPv4 address or without a name. Every stored line
// therefore has a names[0], which the lookups rely on.
std::shared_ptr<const HostsFileView> parseHostsFile(std::istream& in) {
  auto view = std::make_shared<HostsFileView>();
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    HostsLine parsed;
    if (!(fields >> parsed.address) || !isDottedIpv4(parsed.address)) continue;
    for (std::string field; fields >> field;) parsed.names.push_back(field);
    if (parsed.names.empty()) continue;
    // The position this line will have once it is pushed at the end of the loop.
    const size_t index = view->lines.size();
    for (const std::string& name : parsed.names) {
      std::vector<size_t>& lines = view->lines_of_name[lowerCase(name)];
      // A name repeated on one line, even in another case, is indexed once. Checking the last
      // index is enough because indexes are only ever added in rising order.
      if (lines.empty() || lines.back() != index) lines.push_back(index);
    }
    // emplace leaves an existing entry alone, so the first line of an address wins. It has to run
    // before the push below moves parsed away.
    view->first_line_of_address.emplace(parsed.address, index);
    view->lines.push_back(std::move(parsed));
  }
  return view;
}

// What tells one version of the file from another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// A file changed this recently may change again within the same timestamp,
// unseen: it is read afresh until it has been still for this long.
constexpr time_t kSettledSeconds = 2;

// The hosts file under the state root, read again only when it changed: a
// push of many nodes looks up every host name, and the file may list them
// all. nullptr when there is no root or no file.
std::shared_ptr<const HostsFileView> hostsFileView() {
  if (rootPrefix().empty()) return nullptr;
  const std::string path = rootPath(kHostsFile);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return nullptr;
  // Taken before the file is read. If the file changes in between, the cache holds the older
  // identity and the next call reads again.
  const FileIdentity identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};

  // The mutex guards the three cached values, which belong together and are replaced together.
  static std::mutex mutex;
  static std::string cached_path;
  static FileIdentity cached_identity;
  static std::shared_ptr<const HostsFileView> cached;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (cached && cached_path == path && cached_identity == identity) return cached;
  }
  // Read and parsed without the lock, so a slow read does not hold up other threads. Two threads
  // may parse the same file at once; each returns its own view, and shared ownership keeps a view
  // alive after the cache has let go of it.
  std::ifstream in(path);
  if (!in) return nullptr;
  std::shared_ptr<const HostsFileView> view = parseHostsFile(in);
  // For a file modified at second 100, a read at 102 is not cached, as 100 + 2 < 102 is false;
  // from 103 on it is.
  const bool settled = status.st_mtim.tv_sec + kSettledSeconds < ::time(nullptr);
  std::lock_guard<std::mutex> guard(mutex);
  if (settled) {
    cached_path = path;
    cached_identity = identity;
    cached = view;
  } else {
    // The old view no longer matches the file, so it is dropped rather than kept.
    cached.reset();
  }
  return view;
}

// The hosts file under the state root; false when the name is not in it
// (or there is no root or no file).
bool lookupInHostsFile(const std::string& name, HostEntry* entry) {
  std::shared_ptr<const HostsFileView> view = hostsFileView();
  if (!view) return false;
  auto found = view->lines_of_name.find(lowerCase(name));
  if (found == view->lines_of_name.end()) return false;
  for (size_t index : found->second) {
    const HostsLine& line = view->lines[index];
    // The first matching line sets the official name; it need not be the name that was asked for,
    // which then becomes an alias.
    if (entry->official_name.empty()) entry->official_name = line.names[0];
    for (const auto& n : line.names) {
      if (n != entry->official_name) addUnique(entry->aliases, n);
    }
    addUnique(entry->addresses, line.address);
  }
  return true;
}

// The first line of the hosts file under the state root that holds the
// address gives its official name and aliases, as the system's file does.
bool lookupAddressInHostsFile(const std::string& address, HostEntry* entry) {
  std::shared_ptr<const HostsFileView> view = hostsFileView();
  if (!view) return false;
  auto found = view->first_line_of_address.find(address);
  if (found == view->first_line_of_address.end()) return false;
  const HostsLine& line = view->lines[found->second];
  entry->official_name = line.names[0];
  // Starts at 1 because names[0] is already the official name.
  for (size_t i = 1; i < line.names.size(); ++i) addUnique(entry->aliases, line.names[i]);
  entry->addresses.push_back(address);
  return true;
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
  // Without a socket type, getaddrinfo would return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  if (rc != 0) {
    // These codes do not say that the name is unknown, so they are kept apart from
    // CU_HOST_NOT_FOUND.
    if (rc == EAI_AGAIN || rc == EAI_FAIL || rc == EAI_SYSTEM) return CU_HOST_TRY_AGAIN;
    if (rc == EAI_MEMORY) return CU_HOST_NO_MEMORY;
    return CU_HOST_NOT_FOUND;
  }
  // Frees the list on every return below; raw remains a plain view of it until then.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(raw, freeaddrinfo);
  for (const addrinfo* ai = raw; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    std::string text = dotted(ai->ai_addr);
    if (!text.empty()) addUnique(entry->addresses, text);
  }
  if (entry->addresses.empty()) return CU_HOST_NOT_FOUND;
  // The canonical name comes with the first result only. Without it, the first address is looked
  // up in reverse, and failing that the requested name stands in.
  if (raw->ai_canonname && *raw->ai_canonname) {
    entry->official_name = raw->ai_canonname;
  } else {
    char host[NI_MAXHOST] = {};
    if (getnameinfo(raw->ai_addr, raw->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
      entry->official_name = host;
    else
      entry->official_name = name;
  }
  // Keeps the requested name visible as an alias when the resolver answered with another one; a
  // difference in case alone does not count.
  if (!sameName(entry->official_name, name)) entry->aliases.push_back(name);
  return CU_HOST_OK;
}

int lookupAddressWithResolver(const std::string& address, HostEntry* entry) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  // Needs no check of the result, because lookupAddress has already put the text through
  // isDottedIpv4.
  inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr);
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD turns a missing name into an error; otherwise the numeric address would come back
  // as if it were a name.
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address,
                       host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    if (rc == EAI_AGAIN || rc == EAI_FAIL || rc == EAI_SYSTEM) return CU_HOST_TRY_AGAIN;
    if (rc == EAI_MEMORY) return CU_HOST_NO_MEMORY;
    return CU_HOST_NOT_FOUND;
  }
  entry->official_name = host;
  entry->addresses.push_back(address);
  return CU_HOST_OK;
}

// Copies an entry into one malloc'd block laid out as cu_hostent_t.
cu_hostent_t* toHostent(const HostEntry& entry) {
  // Each array gets one slot more than it has entries, for the null that ends it.
  const size_t alias_slots = entry.aliases.size() + 1;
  const size_t address_slots = entry.addresses.size() + 1;
  // With 8-byte pointers, one address, the official name "db.example" and the alias "db", this
  // adds 4 * 8 + 4 + 11 + 3 = 50 bytes to the struct. A part added to the block must be counted
  // here too.
  size_t size = sizeof(cu_hostent_t) + (alias_slots + address_slots) * sizeof(char*) +
                entry.addresses.size() * sizeof(in_addr) + entry.official_name.size() + 1;
  for (const auto& alias : entry.aliases) size += alias.size() + 1;
  // calloc zeroes the block, which supplies the null ends of both arrays; the loops below fill
  // only the real entries.
  char* block = static_cast<char*>(std::calloc(1, size));
  if (!block) return nullptr;
  auto* host = reinterpret_cast<cu_hostent_t*>(block);
  // The cursor walks through pointer arrays, then addresses, then texts. Going from the strictest
  // alignment to the loosest means no padding is needed.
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
  // Copies the text with its terminator and returns where it starts, leaving the cursor behind it
  // for the next one.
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

// Each text takes exactly one string argument, which is what deliverHostent passes. The default
// case serves CU_HOST_NO_MEMORY.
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
  // An address given as a name is its own answer; neither the file nor the resolver is asked.
  if (isDottedIpv4(name)) {
    entry->official_name = name;
    entry->addresses.push_back(name);
    return CU_HOST_OK;
  }
  // The root's hosts file takes precedence: a name found there never reaches the resolver.
  if (lookupInHostsFile(name, entry)) return CU_HOST_OK;
  *entry = HostEntry{};
  if (hostsFileOnly()) return CU_HOST_NOT_FOUND;
  return lookupWithResolver(name, entry);
}

int lookupAddress(const std::string& address, HostEntry* entry) {
  if (!entry || !isDottedIpv4(address)) return CU_HOST_INVALID;
  *entry = HostEntry{};
  if (lookupAddressInHostsFile(address, entry)) return CU_HOST_OK;
  *entry = HostEntry{};
  if (hostsFileOnly()) return CU_HOST_NOT_FOUND;
  return lookupAddressWithResolver(address, entry);
}

}  // namespace quelt_cu

namespace {

// Hands a lookup's result to a C caller: a new entry, or the code with the
// calling thread's last error set (the looked-up text as its argument).
int deliverHostent(int code, const quelt_cu::HostEntry& found, const char* looked_up,
                   cu_hostent_t** entry) {
  // CU_HOST_OK implies that entry is not null, since both callers leave the code at
  // CU_HOST_INVALID otherwise.
  if (code == CU_HOST_OK) {
    *entry = quelt_cu::toHostent(found);
    if (*entry) return CU_HOST_OK;
    code = CU_HOST_NO_MEMORY;
  }
  // The result code doubles as error id and message number, so the caller sees the same value in
  // the return code and in the last error.
  cu_set_error_1(code, nullptr, "qzcu.cat", 1, code, quelt_cu::resultText(code),
                 looked_up ? looked_up : "(null)");
  return code;
}

}  // namespace

extern "C" int cu_gethostbyname_1(const char* name, cu_hostent_t** entry) {
  // Stays in force when an argument is null, so the lookup is skipped and the failure still gets
  // reported.
  int code = CU_HOST_INVALID;
  if (entry) *entry = nullptr;
  quelt_cu::HostEntry found;
  if (name && entry) code = quelt_cu::lookupHost(name, &found);
  return deliverHostent(code, found, name, entry);
}

extern "C" int cu_gethostbyaddr_1(const void* address, int length, int type, cu_hostent_t** entry) {
  int code = CU_HOST_INVALID;
  if (entry) *entry = nullptr;
  // Stands in for the address in the error message when the arguments are refused before it can be
  // printed.
  char text[INET_ADDRSTRLEN] = "(null)";
  quelt_cu::HostEntry found;
  if (address && length == static_cast<int>(sizeof(in_addr)) && type == AF_INET && entry &&
      inet_ntop(AF_INET, address, text, sizeof text))
    code = quelt_cu::lookupAddress(text, &found);
  return deliverHostent(code, found, text, entry);
}

extern "C" int cu_gethostname_1(char* name, size_t size) {
  if (!name || size == 0) {
    errno = EINVAL;
    return -1;
  }
  std::string own;
  // The exception must not escape into C callers, so an unreadable configuration becomes -1 with
  // errno set to EIO.
  try {
    if (std::optional<quelt_cu::NodeConfig> config = quelt_cu::readNodeConfigIfPresent())
      own = config->node_name;
  } catch (const quelt_cu::ClusterInfoError&) {
    errno = EIO;
    return -1;
  }
  if (own.empty()) return gethostname(name, size);
  // The terminator needs room as well: an 8-character name requires a size of at least 9. A name
  // that does not fit is refused, not cut short.
  if (own.size() >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(name, own.c_str(), own.size() + 1);
  return 0;
}

extern "C" void cu_free_hostent_1(cu_hostent_t* entry) {
  // One call frees everything, because names, addresses and arrays all lie inside the entry's own
  // block.
  std::free(entry);
}
