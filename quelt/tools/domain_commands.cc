/*
 * Registers the domain subcommands and carries them out on this node's own files. Each CLI11
 * callback only stores a closure in the caller's run; when that is called later, it refuses
 * --host, does its work and turns an exception into a message and status 1. The changing commands
 * share one path: read the membership, or build it for create, alter it in memory, then write it
 * whole, so a failure before the write leaves the file as it was. The show command instead asks
 * each member's daemon in turn and joins the answers with the membership by index.
 */
#include "domain_commands.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "../rmf/peer/domain_membership.h"
#include "../rmf/peer/group_position.h"
#include "quelt/cu/cluster.h"
#include "quelt/cu/error.h"
#include "quelt/link/message.h"
#include "quelt/mc/session.h"

namespace quelt_tools {

namespace {

using quelt_rmf_peer::DomainMembership;
using quelt_rmf_peer::GroupPosition;

// One instance, held by shared_ptr, serves the subcommands that take arguments: CLI11 fills it
// during the parse, and the stored commands read it after addDomainCommands has returned.
struct DomainArgs {
  std::string name;
  std::vector<std::string> nodes;  // "ID,NAME,ADDRESS"
  std::string node;                // an id or a name
  uint16_t port_base = quelt_rmf_peer::kDefaultPortBase;
};

// Cuts the text at exactly two commas. For 0x101,node1,ADDR the commas are at 5 and 11, so the id
// is 0x101 (257), the name is the 5 characters from index 6 and the address is the rest. The
// online flag and the domain's founders are left to the caller.
quelt_rmf2v::RMNodeEntry parseNode(const std::string& text) {
  const size_t first = text.find(',');
  const size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  if (second == std::string::npos || text.find(',', second + 1) != std::string::npos)
    throw std::invalid_argument("a node is ID,NAME,ADDRESS: " + text);
  quelt_rmf2v::RMNodeEntry node;
  size_t used = 0;
  const std::string id = text.substr(0, first);
  try {
    // Base 0 lets the prefix choose the radix: 0x101 and 257 are the same id, and 010 is 8. stoull
    // stops at the first character it cannot use, so used is compared with the whole length below;
    // 12x gives used 2 of 3 and is refused. A throw sets used to 0, which joins the same refusal.
    node.node_id = std::stoull(id, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != id.size() || node.node_id == 0)
    throw std::invalid_argument("bad node id: " + id);
  node.name = text.substr(first + 1, second - first - 1);
  node.names = {node.name};
  node.addresses = {text.substr(second + 1)};
  if (node.name.empty() || node.addresses.front().empty())
    throw std::invalid_argument("a node needs a name and an address: " + text);
  return node;
}

DomainMembership current() {
  std::optional<DomainMembership> membership = quelt_rmf_peer::readMembership();
  if (!membership) throw std::runtime_error("this node is in no peer domain");
  return *membership;
}

// Returns a reference into the caller's membership, so a change through it is part of what is
// written next; it is valid until nodes is altered. An id matches only in the full printed form:
// 257 has to be given as 0x0000000000000101, while 0x101 is taken as a name.
quelt_rmf2v::RMNodeEntry& findNode(DomainMembership& membership, const std::string& which) {
  for (auto& node : membership.nodes) {
    char id[32];
    snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(node.node_id));
    if (node.name == which || id == which) return node;
  }
  throw std::runtime_error("no node " + which + " in domain " + membership.name);
}

void setClusterName(const std::string& name) {
  // Reads the whole configuration first because the write takes the whole of it; the other fields
  // go back as they were read.
  quelt_cu::NodeConfig config = quelt_cu::readNodeConfig();
  config.cluster_name = name;
  quelt_cu::writeNodeConfig(config);
}

// What a node's Noxel daemon says of the members on that node.
struct MemberReport {
  // Stays false until the last answer has been parsed, so an error reply or an exception leaves it
  // false with problem filled in.
  bool reached = false;
  std::string problem;  // why it was not reached
  std::vector<GroupPosition> positions;
};

// Asks the node's daemon, at its domain address (this node's through the
// local socket), for its members' position files. A member's host key is
// trusted under the node's names in the membership, so those go with the
// address for the daemon's proof to be checked against.
MemberReport askPositions(const quelt_rmf2v::RMNodeEntry& node, uint64_t own_id) {
  MemberReport report;
  std::optional<quelt_mc::Contact> contact;
  if (node.node_id != own_id) {
    contact.emplace();
    contact->host = node.addresses.front();
    contact->address_only = true;
    contact->key_names = node.names;
    // An entry without a list of names still needs one to look the host key up under, so its own
    // name stands in.
    if (contact->key_names.empty()) contact->key_names.push_back(node.name);
  }
  // The whole exchange is inside the try, so a node that cannot be reached or understood becomes a
  // problem text in its own report and show goes on to the next node.
  try {
    std::unique_ptr<quelt_mc::Session> session = quelt_mc::Session::open(contact, "qzrsrc");
    quelt_link::Value reply = session->request("", "domain_positions", quelt_link::Map{});
    if (const quelt_link::Value* error = reply.find("error"); error && !error->isNil()) {
      quelt_cu::ErrorPtr object(quelt_link::errorFromValue(*error));
      report.problem = quelt_cu::errorMessage(object.get());
      return report;
    }
    for (const quelt_link::Value& answer : reply.at("answers").asArray())
      if (const quelt_link::Value* texts = answer.find("positions"))
        for (const quelt_link::Value& text : texts->asArray())
          report.positions.push_back(quelt_rmf_peer::parsePosition(text.asString()));
    report.reached = true;
  } catch (const std::exception& e) {
    report.problem = e.what();
  }
  return report;
}

std::string idText(uint64_t id) {
  char text[32];
  snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
  return text;
}

// The leader of each group: the one its running members name in the
// highest term they know.
std::map<std::string, uint64_t> groupLeaders(const std::vector<MemberReport>& reports) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> best;  // group -> term, leader
  for (const auto& report : reports)
    for (const auto& position : report.positions) {
      // The lookup creates the entry with term 0 and leader 0 even for a stopped member, so a
      // group without a known leader is still listed, with leader 0. After that a higher term
      // replaces the pair: term 4 naming 1, then term 5 naming 2, leaves 2. On equal terms the
      // last one read wins.
      auto& [term, leader] = best[position.group];
      if (position.running && position.leader != 0 && position.term >= term) {
        term = position.term;
        leader = position.leader;
      }
    }
  std::map<std::string, uint64_t> leaders;
  for (const auto& [group, known] : best) leaders[group] = known.second;
  return leaders;
}

int show(const DomainMembership& membership, bool json_output) {
  const uint64_t own_id = quelt_cu::readNodeConfig().node_id;
  // Reports are pushed in the order of membership.nodes, so index i means the same node in both;
  // the loops below depend on that. The daemons are asked one after the other, before anything is
  // printed.
  std::vector<MemberReport> reports;
  for (const auto& node : membership.nodes) reports.push_back(askPositions(node, own_id));
  const std::map<std::string, uint64_t> leaders = groupLeaders(reports);
  if (json_output) {
    nlohmann::json nodes = nlohmann::json::array();
    for (size_t i = 0; i < membership.nodes.size(); ++i) {
      const auto& node = membership.nodes[i];
      nlohmann::json groups = nlohmann::json::array();
      for (const auto& position : reports[i].positions)
        groups.push_back({{"group", position.group},
                          {"running", position.running},
                          {"ready", position.ready},
                          {"applied", position.applied},
                          {"committed", position.committed},
                          {"term", position.term},
                          {"leader", position.leader}});
      nlohmann::json entry = {{"node_id", node.node_id},
                              {"name", node.name},
                              {"addresses", node.addresses},
                              {"online", node.online},
                              {"founder", std::count(membership.founders.begin(),
                                                     membership.founders.end(), node.node_id) > 0},
                              {"reached", reports[i].reached},
                              {"groups", groups}};
      if (!reports[i].reached) entry["problem"] = reports[i].problem;
      nodes.push_back(entry);
    }
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& [group, leader] : leaders)
      groups.push_back({{"group", group}, {"leader", leader}});
    std::cout
        << nlohmann::json{{"domain", membership.name}, {"nodes", nodes}, {"groups", groups}}.dump(2)
        << "\n";
    return 0;
  }
  std::cout << "Peer domain " << membership.name << "\n";
  for (size_t i = 0; i < membership.nodes.size(); ++i) {
    const auto& node = membership.nodes[i];
    std::cout << "  " << idText(node.node_id) << "  " << node.name << "  " << node.addresses.front()
              << "  " << (node.online ? "online" : "offline");
    if (!reports[i].reached) std::cout << "  (not reached: " << reports[i].problem << ")";
    std::cout << "\n";
  }
  for (const auto& [group, leader] : leaders) {
    // A leader's id may belong to no node of this membership; then leading is null and the id is
    // printed without a name.
    const auto* leading = membership.findNode(leader);
    std::cout << "Group " << group << ": leader "
              << (leader == 0 ? std::string("none")
                              : idText(leader) + (leading ? " (" + leading->name + ")" : ""))
              << "\n";
    for (size_t i = 0; i < membership.nodes.size(); ++i)
      for (const auto& position : reports[i].positions) {
        if (position.group != group) continue;
        std::cout << "  " << membership.nodes[i].name << "  "
                  << (position.running ? "running" : "stopped") << "  applied " << position.applied
                  << "  committed " << position.committed << (position.ready ? "  ready" : "")
                  << "\n";
      }
  }
  return 0;
}

}  // namespace

void addDomainCommands(CLI::App& app, const bool& json_output, const std::string& host,
                       std::function<int()>& run) {
  auto args = std::make_shared<DomainArgs>();
  auto* domain = app.add_subcommand("domain", "this node's peer domain (its membership file)");
  domain->require_subcommand(1);
  // Runs a command on this node's files; --host does not apply.
  auto local = [&run, &host](std::function<int()> command) {
    // run and host are held by reference, so both have to outlive the parse and the command;
    // command is copied, since it is local to this call. The --host check stands outside the try,
    // so its exception goes to the caller of run.
    run = [command, &host] {
      if (!host.empty()) throw CLI::ValidationError("domain", "acts on this node only, not --host");
      try {
        return command();
      } catch (const std::exception& e) {
        std::cerr << "qzrsrc: " << e.what() << "\n";
        return 1;
      }
    };
  };

  auto* create = domain->add_subcommand("create", "make a domain of these nodes, all online");
  create->add_option("NAME", args->name)->required();
  create->add_option("NODE", args->nodes, "ID,NAME,ADDRESS")->required();
  create->add_option("--port-base", args->port_base, "first port of the Raft groups");
  create->callback([=] {
    local([args] {
      DomainMembership membership;
      membership.name = args->name;
      membership.port_base = args->port_base;
      for (const auto& text : args->nodes) {
        quelt_rmf2v::RMNodeEntry node = parseNode(text);
        node.online = true;
        membership.founders.push_back(node.node_id);
        membership.nodes.push_back(node);
      }
      // Checked as the file is read back: names each node once.
      membership = quelt_rmf_peer::parseMembership(quelt_rmf_peer::membershipText(membership));
      // The domain name goes into node.conf last, so a membership that cannot be checked or
      // written leaves node.conf unchanged.
      quelt_rmf_peer::writeMembership(membership);
      setClusterName(membership.name);
      return 0;
    });
  });

  auto* add = domain->add_subcommand("add", "add a node, offline");
  add->add_option("NODE", args->node, "ID,NAME,ADDRESS")->required();
  add->callback([=] {
    local([args] {
      DomainMembership membership = current();
      membership.nodes.push_back(parseNode(args->node));
      membership = quelt_rmf_peer::parseMembership(quelt_rmf_peer::membershipText(membership));
      quelt_rmf_peer::writeMembership(membership);
      return 0;
    });
  });

  auto* remove = domain->add_subcommand("remove", "remove a node (by id or name)");
  remove->add_option("NODE", args->node)->required();
  remove->callback([=] {
    local([args] {
      DomainMembership membership = current();
      // The id is copied out because the reference findNode returns would not survive the erase.
      const uint64_t id = findNode(membership, args->node).node_id;
      membership.nodes.erase(std::remove_if(membership.nodes.begin(), membership.nodes.end(),
                                            [id](const auto& n) { return n.node_id == id; }),
                             membership.nodes.end());
      quelt_rmf_peer::writeMembership(membership);
      return 0;
    });
  });

  // The loop makes two commands that differ in this flag; each closure holds its own copy, as the
  // loop variable is gone when the command runs.
  for (const bool online : {true, false}) {
    auto* change = domain->add_subcommand(online ? "online" : "offline",
                                          online ? "take a node online" : "take a node offline");
    change->add_option("NODE", args->node)->required();
    change->callback([=] {
      local([args, online] {
        DomainMembership membership = current();
        findNode(membership, args->node).online = online;
        quelt_rmf_peer::writeMembership(membership);
        return 0;
      });
    });
  }

  auto* show_cmd = domain->add_subcommand(
      "show", "the domain's nodes, which are online, each group's leader and members' positions");
  show_cmd->callback(
      [=, &json_output] { local([&json_output] { return show(current(), json_output); }); });
}

}  // namespace quelt_tools
