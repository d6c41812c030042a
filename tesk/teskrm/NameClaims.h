// What a node's request may name: the checks that node admission and the
// access-control actions share, so that a request is believed only for the
// node, and the CEC, that it speaks for.
//
// A node's identity is its host name, its ConnectivityIPAddrs and the
// addresses its host name resolves to. A name in another node's identity,
// or one of this server's own names and addresses, is owned elsewhere and
// may not be used. A request signed with a CEC's key speaks for that CEC
// only: every node it names must have that CEC's hardware (HWModel and
// HWSerialNum), and a node it makes takes that CEC's.
#ifndef KELMO_TESK_TESKRM_NAMECLAIMS_H
#define KELMO_TESK_TESKRM_NAMECLAIMS_H

#include <cstdint>
#include <string>
#include <vector>

struct CecHardware {
  std::string type;    // HWType
  std::string model;   // HWModel
  std::string serial;  // HWSerialNum
};

// Whether the hardware is that of the CEC the MTMS text names: HWModel "*"
// HWSerialNum, or HWType "-" HWModel "*" HWSerialNum, equals it. Never with
// an empty model or serial number, nor without an MTMS.
bool isHardwareOfCEC(const CecHardware& hardware, const char* mtms);
// The model and serial number an MTMS text gives ("model*serial", split at
// the first "*"); both empty when it has none.
CecHardware hardwareOfCEC(const char* mtms);

// One managed node as the checks see it.
struct NodeIdentity {
  std::string host;
  uint64_t id = 0;
  CecHardware hardware;
  // ConnectivityIPAddrs, then the addresses the host name resolves to (when
  // they were asked for).
  std::vector<std::string> addresses;
};

// What one request would use.
struct NameClaim {
  std::string host;                   // the requester's host name
  uint64_t node_id = 0;               // and its id; 0 when it is known by host name only
  const char* mtms = nullptr;         // the CEC whose key signed the request; none when unsigned
  std::vector<std::string> names;     // every further name the request would use
  bool may_use_server_names = false;  // the server itself asks, with its own key
  // A signed admission: the hardware its pairs give (empty parts: not given),
  // which must be the CEC's as well.
  bool gives_hardware = false;
  CecHardware given_hardware;
};

// Whether the node is the requester: its host name (case ignored) or its id.
bool isRequester(const NodeIdentity& node, const NameClaim& claim);

// The hardware a signed admission leaves the requester with: each part the
// request gives, else what the requester's row holds (the row found by id
// first), else, for a new node, the CEC's model and serial number.
CecHardware hardwareAfterAdmission(const NameClaim& claim, const std::vector<NodeIdentity>& nodes);

// Everything the request may not use, each as "name (owner)": names owned
// elsewhere, and for a signed request every node of another CEC it names
// and hardware that is not its CEC's. Empty when nothing is refused.
std::vector<std::string> refusedClaims(const NameClaim& claim,
                                       const std::vector<NodeIdentity>& nodes,
                                       const std::vector<std::string>& server_names);

// Whether one of the texts is a dotted IPv4 address (then the nodes' resolved
// addresses matter).
bool namesAnAddress(const NameClaim& claim);

// This server's own names and address: "localhost", the node name and
// address of its configuration, and its primary host names.
std::vector<std::string> serverOwnNames();

#endif
