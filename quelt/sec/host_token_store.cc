// The stores of what this node trusts of other hosts, by host name: host
// tokens, and RSA public host keys. Each is one text file of
// "host<TAB>hex-bytes" lines, rewritten whole (temporary file, flush, rename, directory flush) at
// mode 0600 on every change, under an exclusive lock on its lock file so
// that processes do not lose each other's changes. A file that holds a line
// of any other form is refused rather than rewritten, so nothing stored is
// dropped silently.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/atomic_file.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"
#include "sec_internal.h"

namespace {

// Attempts and pause when another process holds the store's lock.
constexpr int kLockAttempts = 50;
constexpr std::chrono::milliseconds kLockPause{100};

struct TrustedHost {
  std::string name;
  std::vector<unsigned char> token;
};

bool validHostName(const char* name) {
  if (!name || !*name) return false;
  size_t length = 0;
  for (const char* c = name; *c; ++c, ++length) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (length >= SEC_MAX_HOST_NAME_LENGTH || byte <= 0x20 || byte == 0x7f || byte == '#')
      return false;
  }
  return true;
}

// Holds the store's file lock (and this process's mutex) for one operation.
class StoreLock {
 public:
  StoreLock() : guard_(mutex()) {
    const std::string path = quelt_cu::rootPath(quelt_sec::kTrustedHostsLockPath);
    if (!quelt_cu::makeParentDirectories(path)) return;
    fd_ = quelt_cu::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_.valid()) return;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      std::this_thread::sleep_for(kLockPause);
    }
  }
  ~StoreLock() {
    if (held_) ::flock(fd_.get(), LOCK_UN);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return held_; }

 private:
  static std::mutex& mutex() {
    static std::mutex store_mutex;
    return store_mutex;
  }
  std::lock_guard<std::mutex> guard_;
  quelt_cu::UniqueFd fd_;
  bool held_ = false;
};

// Reads the store; a missing file is an empty store.
int readStore(const quelt_sec::TrustedStore& store, std::vector<TrustedHost>* hosts) {
  hosts->clear();
  std::string content;
  const std::string path = quelt_cu::rootPath(store.path);
  if (!quelt_sec::readWholeFile(path, &content)) {
    struct stat info;
    return ::stat(path.c_str(), &info) != 0 && errno == ENOENT ? SEC_E_OK
                                                               : SEC_E_TRUSTED_HOSTS_FILE;
  }
  size_t position = 0;
  while (position < content.size()) {
    size_t end = content.find('\n', position);
    if (end == std::string::npos) return SEC_E_TRUSTED_HOSTS_FILE;  // a torn last line
    std::string line = content.substr(position, end - position);
    position = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) return SEC_E_TRUSTED_HOSTS_FILE;
    TrustedHost host{line.substr(0, tab), {}};
    if (!validHostName(host.name.c_str()) ||
        !quelt_sec::fromHex(std::string_view(line).substr(tab + 1), &host.token) ||
        host.token.empty())
      return SEC_E_TRUSTED_HOSTS_FILE;
    hosts->push_back(std::move(host));
  }
  return SEC_E_OK;
}

int writeStore(const quelt_sec::TrustedStore& store, const std::vector<TrustedHost>& hosts) {
  std::string content = store.header;
  for (const TrustedHost& host : hosts)
    content += host.name + "\t" + quelt_sec::toHex(host.token.data(), host.token.size()) + "\n";
  return quelt_cu::writeFileAtomically(quelt_cu::rootPath(store.path), content, 0600).empty()
             ? SEC_E_OK
             : SEC_E_TRUSTED_HOSTS_FILE;
}

std::vector<TrustedHost>::iterator findHost(std::vector<TrustedHost>& hosts, const char* name) {
  for (auto it = hosts.begin(); it != hosts.end(); ++it)
    if (::strcasecmp(it->name.c_str(), name) == 0) return it;
  return hosts.end();
}

// Checks the name, takes the lock, reads the store and hands it to the
// operation, whose code is the result.
template <typename Operation>
int withStore(const quelt_sec::TrustedStore& store, const char* host_name, Operation operation) {
  if (!validHostName(host_name)) return SEC_E_ARGUMENT;
  StoreLock lock;
  if (!lock.held()) return SEC_E_LOCKED;
  std::vector<TrustedHost> hosts;
  if (int rc = readStore(store, &hosts)) return rc;
  return operation(hosts);
}

}  // namespace

namespace quelt_sec {

const TrustedStore kTrustedHostTokens{kTrustedHostsPath,
                                      "# trusted host tokens: host name, tab, token as hex\n"};
const TrustedStore kTrustedHostKeys{
    kTrustedHostKeysPath, "# trusted RSA host public keys: host name, tab, key blob as hex\n"};

int storeTrusted(const TrustedStore& store, const char* host_name, const unsigned char* bytes,
                 size_t length) {
  if (!bytes || length == 0 || length > SEC_MAX_TOKEN_LENGTH) return SEC_E_ARGUMENT;
  return withStore(store, host_name, [&](std::vector<TrustedHost>& hosts) {
    std::vector<unsigned char> value(bytes, bytes + length);
    auto found = findHost(hosts, host_name);
    if (found != hosts.end())
      found->token = std::move(value);
    else
      hosts.push_back(TrustedHost{host_name, std::move(value)});
    return writeStore(store, hosts);
  });
}

int deleteTrusted(const TrustedStore& store, const char* host_name) {
  return withStore(store, host_name, [&](std::vector<TrustedHost>& hosts) {
    auto found = findHost(hosts, host_name);
    if (found == hosts.end()) return SEC_E_NOT_FOUND;
    hosts.erase(found);
    return writeStore(store, hosts);
  });
}

int readTrusted(const TrustedStore& store, const char* host_name,
                std::vector<unsigned char>* bytes) {
  return withStore(store, host_name, [&](std::vector<TrustedHost>& hosts) {
    auto found = findHost(hosts, host_name);
    if (found == hosts.end()) return SEC_E_NOT_FOUND;
    *bytes = found->token;
    return SEC_E_OK;
  });
}

}  // namespace quelt_sec

extern "C" int sec_store_host_token(const char* host_name, sec_buffer_t token) {
  if (!quelt_sec::hasBytes(token)) return SEC_E_ARGUMENT;
  return quelt_sec::storeTrusted(quelt_sec::kTrustedHostTokens, host_name,
                                 static_cast<const unsigned char*>(token->value),
                                 static_cast<size_t>(token->length));
}

extern "C" int sec_delete_host_token(const char* host_name) {
  return quelt_sec::deleteTrusted(quelt_sec::kTrustedHostTokens, host_name);
}

extern "C" int sec_get_host_token(const char* host_name, sec_buffer_t token) {
  if (!token) return SEC_E_ARGUMENT;
  token->length = 0;
  token->value = nullptr;
  std::vector<unsigned char> bytes;
  if (int rc = quelt_sec::readTrusted(quelt_sec::kTrustedHostTokens, host_name, &bytes)) return rc;
  return quelt_sec::fillBuffer(token, bytes.data(), bytes.size());
}
