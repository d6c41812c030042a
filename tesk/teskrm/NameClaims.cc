/*
 * Decides which host names and addresses a node's request may use, and whether a signed request
 * stays within its own CEC. refusedClaims drives the checks: for a signed claim it first compares
 * the requester's present hardware, and what an admission would leave it with, against the claim's
 * MTMS. It then looks for the claimed host and each further name among the server's names and the
 * other nodes. Refusals are collected and returned together. The functions keep no state; the
 * caller supplies the node list and the server names, which serverOwnNames can gather.
 */
#include "tesk/teskrm/NameClaims.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <exception>
#include <optional>

#include "common/HostNameUtils.h"
#include "quelt/cu/cluster.h"
#include "tesk/teskrm/Common.h"

namespace {

bool sameName(const std::string& a, const std::string& b) {
  // Empty never equals empty, so a node without a host name is not taken for a requester without
  // one, and blank entries in a name list match nothing.
  return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& held : names)
    if (sameName(held, name)) return true;
  return false;
}

bool isDottedAddress(const std::string& text) {
  in_addr binary{};
  return inet_pton(AF_INET, text.c_str(), &binary) == 1;
}

}  // namespace

bool isHardwareOfCEC(const CecHardware& hardware, const char* mtms) {
  if (!mtms || hardware.model.empty() || hardware.serial.empty()) return false;
  const std::string model_serial = hardware.model + "*" + hardware.serial;
  if (model_serial == mtms) return true;
  return !hardware.type.empty() && hardware.type + "-" + model_serial == mtms;
}

CecHardware hardwareOfCEC(const char* mtms) {
  CecHardware hardware;
  const std::string text = mtms ? mtms : "";
  const size_t star = text.find('*');
  if (star == std::string::npos) return hardware;
  hardware.model = text.substr(0, star);
  // "T1-M1*S1" gives model "T1-M1" and serial "S1": the type prefix stays in the model, and
  // isHardwareOfCEC still accepts the pair by its first comparison.
  hardware.serial = text.substr(star + 1);
  return hardware;
}

bool isRequester(const NodeIdentity& node, const NameClaim& claim) {
  return sameName(node.host, claim.host) || (claim.node_id != 0 && node.id == claim.node_id);
}

CecHardware hardwareAfterAdmission(const NameClaim& claim, const std::vector<NodeIdentity>& nodes) {
  const NodeIdentity* row = nullptr;
  for (const NodeIdentity& node : nodes)
    if (claim.node_id != 0 && node.id == claim.node_id) row = &node;
  // Runs after the id pass is complete, so a row with the requester's id wins over one that only
  // shares its host name.
  for (const NodeIdentity& node : nodes)
    if (!row && sameName(node.host, claim.host)) row = &node;
  const CecHardware fallback = row ? row->hardware : hardwareOfCEC(claim.mtms);
  const CecHardware& given = claim.given_hardware;
  CecHardware after;
  after.type = !given.type.empty() ? given.type : row ? row->hardware.type : "";
  after.model = !given.model.empty() ? given.model : fallback.model;
  after.serial = !given.serial.empty() ? given.serial : fallback.serial;
  return after;
}

std::vector<std::string> refusedClaims(const NameClaim& claim,
                                       const std::vector<NodeIdentity>& nodes,
                                       const std::vector<std::string>& server_names) {
  std::vector<std::string> refused;
  if (claim.mtms) {
    for (const NodeIdentity& node : nodes)
      if (isRequester(node, claim) && !isHardwareOfCEC(node.hardware, claim.mtms))
        refused.push_back(node.host + " (a node of another CEC than " + claim.mtms + ")");
    if (claim.gives_hardware) {
      const CecHardware after = hardwareAfterAdmission(claim, nodes);
      if (!isHardwareOfCEC(after, claim.mtms))
        refused.push_back(after.model + "*" + after.serial + " (hardware of another CEC than " +
                          claim.mtms + ")");
    }
  }
  std::vector<std::string> names = {claim.host};
  names.insert(names.end(), claim.names.begin(), claim.names.end());
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (!claim.may_use_server_names && holds(server_names, name)) {
      refused.push_back(name + " (this management server)");
      continue;
    }
    // The requester's own rows are passed over, so it may keep using its names. The first other
    // owner ends the search, which gives one refusal per name.
    for (const NodeIdentity& node : nodes) {
      if (isRequester(node, claim)) continue;
      if (sameName(node.host, name) || holds(node.addresses, name)) {
        refused.push_back(name + " (node " + (node.host.empty() ? "(unnamed)" : node.host) + ")");
        break;
      }
    }
  }
  return refused;
}

bool namesAnAddress(const NameClaim& claim) {
  if (isDottedAddress(claim.host)) return true;
  for (const std::string& name : claim.names)
    if (isDottedAddress(name)) return true;
  return false;
}

std::vector<std::string> serverOwnNames() {
  std::vector<std::string> names = {"localhost"};
  try {
    if (std::optional<quelt_cu::NodeConfig> config = quelt_cu::readNodeConfigIfPresent()) {
      names.push_back(config->node_name);
      names.push_back(config->address);
    }
  } catch (const std::exception& e) {
    // A configuration that cannot be read does not end the gathering: localhost and the primary
    // host names are still returned.
    teskrminfo_trace("the node configuration cannot be read: %s", e.what());
  }
  qz_array_t* primary = nullptr;
  if (KELMO_COMMON::fetchLocalHostPrimaryHostnames(&primary, 0) == 0 && primary) {
    for (uint32_t i = 0; i < primary->element_count; ++i)
      if (primary->elements[i].ptr_char) names.push_back(primary->elements[i].ptr_char);
    std::free(primary);  // one block
  }
  return names;
}
