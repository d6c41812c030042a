/*
 * Turns the domain's JSON text into a checked DomainMembership and back, and derives a group's
 * port from it. Reading passes the file's text to parseMembership, which throws MembershipError at
 * the first broken rule, so a caller gets a whole membership or none. Writing builds the text with
 * membershipText and replaces the file in one step. Node ids are strings in the text and uint64_t
 * values in memory. Nothing is kept between calls.
 */
#include "domain_membership.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "quelt/cu/atomic_file.h"
#include "quelt/cu/root.h"

namespace quelt_rmf_peer {

namespace {

using nlohmann::json;

// A key missing from the file arrives here as a JSON null and is refused as not a list. An empty
// list passes; parseMembership tests for that itself.
std::vector<std::string> stringList(const json& value, const char* what) {
  if (!value.is_array())
    throw MembershipError(std::string("domain file: ") + what + " is not a list");
  std::vector<std::string> list;
  for (const json& item : value) {
    if (!item.is_string())
      throw MembershipError(std::string("domain file: ") + what + " holds a non-string");
    list.push_back(item.get<std::string>());
  }
  return list;
}

uint64_t nodeIdOf(const json& value) {
  if (!value.is_string()) throw MembershipError("domain file: node id is not a string");
  const std::string text = value.get<std::string>();
  size_t used = 0;
  uint64_t id = 0;
  try {
    // Base 0 lets the prefix choose the radix: "0x10" and "16" both give 16, while "010" is octal
    // and gives 8.
    id = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    // Text without digits or out of range joins the check below, which also catches trailing
    // characters: "12ab" leaves used at 2 of 4.
    used = 0;
  }
  if (used == 0 || used != text.size() || id == 0)
    throw MembershipError("domain file: bad node id " + text);
  return id;
}

// Pads to 16 hex digits, so 255 becomes 0x00000000000000ff. The prefix makes nodeIdOf read it back
// as hexadecimal.
std::string idText(uint64_t id) {
  char text[32];
  snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
  return text;
}

}  // namespace

// The result points into nodes, so it holds until that vector changes or the membership is
// destroyed.
const quelt_rmf2v::RMNodeEntry* DomainMembership::findNode(uint64_t node_id) const {
  for (const auto& node : nodes)
    if (node.node_id == node_id) return &node;
  return nullptr;
}

std::vector<uint64_t> DomainMembership::onlineNodeIds() const {
  std::vector<uint64_t> ids;
  for (const auto& node : nodes)
    if (node.online) ids.push_back(node.node_id);
  return ids;
}

DomainMembership parseMembership(const std::string& text) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    throw MembershipError(std::string("domain file does not parse: ") + e.what());
  }
  // The order matters: operator[] on this non-const document would insert a null for a missing
  // key, so contains goes first.
  if (!document.is_object() || !document.contains("domain") || !document["domain"].is_string() ||
      !document.contains("nodes") || !document["nodes"].is_array())
    throw MembershipError("domain file: domain name or node list missing");
  DomainMembership membership;
  membership.name = document["domain"].get<std::string>();
  if (membership.name.empty()) throw MembershipError("domain file: empty domain name");
  // Without this key the struct's default, 12600, stays in place.
  if (document.contains("port_base")) {
    const json& base = document["port_base"];
    if (!base.is_number_unsigned() || base.get<uint64_t>() < 1024 ||
        base.get<uint64_t>() + kGroupPortSpread > 65535)
      throw MembershipError("domain file: bad port_base");
    membership.port_base = static_cast<uint16_t>(base.get<uint64_t>());
  }
  std::set<uint64_t> seen;
  for (const json& item : document["nodes"]) {
    if (!item.is_object()) throw MembershipError("domain file: a node is not an object");
    quelt_rmf2v::RMNodeEntry node;
    node.node_id = nodeIdOf(item.value("id", json()));
    node.names = stringList(item.value("names", json()), "names");
    node.addresses = stringList(item.value("addresses", json()), "addresses");
    if (node.names.empty() || node.addresses.empty())
      throw MembershipError("domain file: a node without a name or an address");
    // The first listed name becomes the node's main name, so the order of the list carries
    // meaning.
    node.name = node.names.front();
    // A node without this key counts as offline. The default is passed as json so that a value of
    // the wrong type reaches the check below instead of raising a json exception.
    const json online = item.value("online", json(false));
    if (!online.is_boolean()) throw MembershipError("domain file: online is not true or false");
    node.online = online.get<bool>();
    // Ids are compared as numbers, so "0x10" and "16" are the same node.
    if (!seen.insert(node.node_id).second)
      throw MembershipError("domain file: node " + node.name + " named twice");
    membership.nodes.push_back(std::move(node));
  }
  if (document.contains("founders")) {
    if (!document["founders"].is_array()) throw MembershipError("domain file: bad founders");
    for (const json& id : document["founders"]) {
      // A founder stays listed after it left the domain: the groups were
      // made with it.
      membership.founders.push_back(nodeIdOf(id));
    }
  }
  // Establishes the node-id order whatever order the file had; onlineNodeIds hands it on.
  std::sort(membership.nodes.begin(), membership.nodes.end(),
            [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  return membership;
}

std::string membershipText(const DomainMembership& membership) {
  json nodes = json::array();
  for (const auto& node : membership.nodes) {
    nodes.push_back({{"id", idText(node.node_id)},
                     {"names", node.names},
                     {"addresses", node.addresses},
                     {"online", node.online}});
  }
  json founders = json::array();
  for (uint64_t id : membership.founders) founders.push_back(idText(id));
  json document = {{"domain", membership.name},
                   {"port_base", membership.port_base},
                   {"founders", founders},
                   {"nodes", nodes}};
  return document.dump(2) + "\n";
}

std::optional<DomainMembership> readMembership() {
  std::ifstream in(quelt_cu::rootPath(kMembershipPath));
  if (!in) return std::nullopt;
  std::stringstream text;
  // An empty file gives empty text, which parseMembership refuses, so it is not taken for an
  // absent one.
  text << in.rdbuf();
  if (in.bad()) throw MembershipError("domain file cannot be read");
  return parseMembership(text.str());
}

void writeMembership(const DomainMembership& membership) {
  const std::string path = quelt_cu::rootPath(kMembershipPath);
  const std::string failure = quelt_cu::writeFileAtomically(path, membershipText(membership), 0600);
  if (!failure.empty()) throw MembershipError("domain file cannot be written: " + failure);
}

uint16_t groupPort(const DomainMembership& membership, const std::string& rm_name) {
  uint32_t digest = 2166136261u;  // FNV-1a: stable across builds and releases
  // The product wraps at 32 bits, as the hash requires. An empty name leaves 2166136261, whose
  // remainder by 400 is 261, so base 12600 gives port 12861. Members reach the same port because
  // name and base are the sole inputs.
  for (unsigned char c : rm_name) digest = (digest ^ c) * 16777619u;
  return static_cast<uint16_t>(membership.port_base + digest % kGroupPortSpread);
}

}  // namespace quelt_rmf_peer
