#include "quelt/link/handshake.h"

#include <initializer_list>

namespace quelt_link {

namespace {

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// The heading line, then each part after a newline. Nonces have a fixed
// length and names are plain names, so the parts cannot run into each other.
std::string linesOf(const char* heading, std::initializer_list<std::string> parts) {
  std::string text = heading;
  for (const std::string& part : parts) {
    text += '\n';
    text += part;
  }
  return text;
}

}  // namespace

std::string daemonProofText(const std::string& client_nonce, const std::string& daemon_nonce,
                            const std::string& daemon_node, uint64_t daemon_node_id) {
  return linesOf("qznoxel daemon 2",
                 {client_nonce, daemon_nonce, daemon_node, std::to_string(daemon_node_id)});
}

std::string clientProofText(const std::string& daemon_nonce, const std::string& daemon_node,
                            uint64_t daemon_node_id, const std::string& daemon_token,
                            const std::string& client_node, const std::string& user) {
  return linesOf("qznoxel challenge 2", {daemon_nonce, daemon_node, std::to_string(daemon_node_id),
                                         hexOf(daemon_token), client_node, user});
}

}  // namespace quelt_link
