/*
 * Loads and saves this node's settings, a text file of "key = value" lines under the state root.
 * Reading is strict: a malformed line, a bad number or an unknown key throws ClusterInfoError
 * instead of being skipped. When the file does not exist, readNodeConfig makes up a configuration
 * with the host name and a random id and saves it before returning, so that later calls find the
 * same identity.
 */
#include "quelt/cu/cluster.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "quelt/cu/atomic_file.h"
#include "quelt/cu/root.h"

namespace quelt_cu {

namespace {

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

uint64_t parseUnsigned(const std::string& key, const std::string& text, uint64_t max) {
  // strtoull accepts a minus sign and wraps the result into a huge number, so the sign is refused
  // up front.
  if (text.empty() || text[0] == '-') throw ClusterInfoError("node.conf: bad value for " + key);
  // strtoull reports overflow only through errno, which must therefore start at zero. Base 0 lets
  // the prefix choose the notation: "0x10" is 16 and "010" is 8.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > max)
    throw ClusterInfoError("node.conf: bad value for " + key + ": " + text);
  return value;
}

uint64_t newNodeId() {
  uint64_t id = 0;
  // Draws again on zero, so a new node never gets the id 0.
  while (id == 0) {
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
      throw ClusterInfoError(std::string("cannot draw a node id: ") + std::strerror(errno));
  }
  return id;
}

std::string localHostName() {
  // Zero-filled, with the last byte kept out of the call, so the name is terminated even if it was
  // cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

NodeConfig readNodeConfig() {
  if (std::optional<NodeConfig> config = readNodeConfigIfPresent()) return *config;
  NodeConfig fresh;
  fresh.node_name = localHostName();
  fresh.node_id = newNodeId();
  writeNodeConfig(fresh);
  return fresh;
}

std::optional<NodeConfig> readNodeConfigIfPresent() {
  const std::string path = rootPath(kNodeConfigPath);
  std::ifstream in(path);
  if (!in) {
    // A file that exists but cannot be opened must not count as absent, because readNodeConfig
    // would then replace it and give the node a new id.
    if (access(path.c_str(), F_OK) == 0)
      throw ClusterInfoError("cannot read " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  NodeConfig config;
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    std::string text = trim(line);
    // Only whole lines can be comments; a # after a value becomes part of that value.
    if (text.empty() || text[0] == '#') continue;
    // Split at the first equals sign, so "cluster_name = a=b" yields "a=b". When a key is
    // repeated, the last line wins.
    size_t equals = text.find('=');
    if (equals == std::string::npos)
      throw ClusterInfoError(path + ":" + std::to_string(line_number) + ": expected key = value");
    std::string key = trim(text.substr(0, equals));
    std::string value = trim(text.substr(equals + 1));
    if (key == "node_name") {
      config.node_name = value;
    } else if (key == "node_id") {
      config.node_id = parseUnsigned(key, value, UINT64_MAX);
    } else if (key == "cluster_name") {
      config.cluster_name = value;
    } else if (key == "address") {
      config.address = value;
    } else if (key == "port") {
      // The limit makes the cast lossless: 65535 passes, 65536 throws.
      config.port = static_cast<uint16_t>(parseUnsigned(key, value, 65535));
    } else {
      // A key added to writeNodeConfig has to be added here too, or the node can no longer read
      // its own file.
      throw ClusterInfoError(path + ":" + std::to_string(line_number) + ": unknown key " + key);
    }
  }
  // Covers a key that is left out as well as one with an empty value.
  if (config.node_name.empty()) config.node_name = localHostName();
  if (config.cluster_name.empty()) config.cluster_name = kNoPeerDomain;
  return config;
}

void writeNodeConfig(const NodeConfig& config) {
  char id[32];
  // Sixteen zero-padded digits, so 255 becomes 0x00000000000000ff; the prefix is what makes
  // parseUnsigned read it back as hexadecimal.
  std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(config.node_id));
  std::ostringstream text;
  text << "node_name = " << config.node_name << "\n"
       << "node_id = " << id << "\n"
       << "cluster_name = " << config.cluster_name << "\n"
       << "address = " << config.address << "\n"
       << "port = " << config.port << "\n";
  std::string failure = writeFileAtomically(rootPath(kNodeConfigPath), text.str(), 0644);
  if (!failure.empty()) throw ClusterInfoError(failure);
}

}  // namespace quelt_cu
