// The resource control point of one managed node: its dynamic state, the
// reads of its row, and the reports of changes made directly in the row.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/RMTable.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"

namespace {

constexpr uint32_t kTraceConstructorEntry = 79;
constexpr uint32_t kTraceConstructorExit = 80;
constexpr uint32_t kTraceDestructorEntry = 81;
constexpr uint32_t kTraceDestructorExit = 82;
constexpr uint32_t kTraceGet = 83;
constexpr uint32_t kTraceSet = 84;

constexpr ResourcePatternConfig kResourceConfig = {"ManagedNodeRcp", kTraceGet, kTraceSet};

}  // namespace

ManagedNodeRcp::ManagedNodeRcp(const qz_resource_handle_t* handle, ManagedNodeRccp* rccp,
                               uint32_t variety)
    : ResourcePatternRcp(handle, rccp, variety, kResourceConfig) {
  traceInfoPoint(kTraceConstructorEntry);
  try {
    // Room for every attribute name is taken now, and running out of memory is turned into the
    // framework's own error type.
    changed_attributes_.reserve(kMNAttributeCount);
  } catch (const std::bad_alloc&) {
    throw quelt_rmf::RMOperError("ManagedNodeRcp::ManagedNodeRcp", __LINE__, __FILE__, "malloc", 0);
  }
  resetChangedAttributes();
  // A define makes the control point before it adds the row; until then
  // the node counts as another node.
  uint64_t universal_id = 0;
  try {
    universal_id = getHostUniversalId();
  } catch (const quelt_rmf::RMRegistryError&) {
  }
  // The test for nonzero comes first because localNodeId can also be 0, and two zeros must not
  // make an unnumbered node count as the local one. Only the local node starts as up; the others
  // wait for a heartbeat or a ping.
  status_ =
      universal_id != 0 && universal_id == rccp->localNodeId() ? kNodeStatusUp : kNodeStatusUnknown;
  power_status_ = kNodeStatusUnknown;
  traceInfoPoint(kTraceConstructorExit);
}

ManagedNodeRcp::~ManagedNodeRcp() {
  traceInfoPoint(kTraceDestructorEntry);
  traceInfoPoint(kTraceDestructorExit);
}

// The cast holds because the constructor accepts only a ManagedNodeRccp as the owner.
ManagedNodeRccp* ManagedNodeRcp::managedNodeRccp() const {
  return static_cast<ManagedNodeRccp*>(getRccp());
}

void ManagedNodeRcp::resetChangedAttributes() {
  changed_attributes_.clear();
}

// Reads one attribute afresh from the row. The id is also the index into persResAttrs, so the ids
// and the order of that table must stay in step. Ids outside the range throw, and so can the read,
// for instance while a define has not yet added the row.
quelt_cu::OwnedValue ManagedNodeRcp::getAttrValue(int32_t id) {
  if (id < 0 || id >= kMNAttributeCount)
    throw quelt_rmf::RMOperError("ManagedNodeRcp::getAttrValue", __LINE__, __FILE__,
                                 "attribute id outside the class", 0);
  // The handle is answered from the object itself, so this works without a row.
  if (id == kMNResourceHandle) return quelt_cu::OwnedValue::ofHandle(*getResourceHandle());
  const char* name = persResAttrs[id].name;
  qz_value_t value{};
  qz_data_type_t type = QZ_NONE;
  resourceTable()->readRowByHandle(*getResourceHandle(), &name, &value, &type, 1);
  return quelt_cu::OwnedValue(type, value);
}

std::string ManagedNodeRcp::readString(int32_t id) {
  quelt_cu::OwnedValue value = getAttrValue(id);
  return value.value().ptr_char ? value.value().ptr_char : "";
}

// The string passes to the caller, who must release it with free, as OwnedText does in the removal
// code. Null means the row has no name.
char* ManagedNodeRcp::getHostName() {
  quelt_cu::OwnedValue value = getAttrValue(kMNHostname);
  return value.value().ptr_char ? value.release().ptr_char : nullptr;
}

char* ManagedNodeRcp::getMode() {
  quelt_cu::OwnedValue value = getAttrValue(kMNMode);
  return value.value().ptr_char ? value.release().ptr_char : nullptr;
}

uint64_t ManagedNodeRcp::getHostUniversalId() {
  return getAttrValue(kMNUniversalId).value().val_uint64;
}

quelt_cu::OwnedValue ManagedNodeRcp::getConnectivityIPAddrs() {
  return getAttrValue(kMNConnectivityIPAddrs);
}

uint32_t ManagedNodeRcp::getAllowManageReqFlag() {
  return getAttrValue(kMNAllowManageRequest).value().val_uint32;
}

uint32_t ManagedNodeRcp::getControlFlag() {
  return getAttrValue(kMNControlFlag).value().val_uint32;
}

int ManagedNodeRcp::isMinManagedNode() {
  quelt_cu::OwnedValue mode = getAttrValue(kMNMode);
  return isModeMinManaged(mode.value().ptr_char);
}

// A node in a minimally managed mode is answered from the ping list, any other from the status
// last stored by setHeartbeat. Name and mode come from one read, so they belong to the same state
// of the row.
uint32_t ManagedNodeRcp::getStatus() {
  ColumnValues row({"Hostname", "Mode"});
  row.readByHandle(resourceTable(), *getResourceHandle());
  if (isModeMinManaged(row.value(1).ptr_char))
    return static_cast<uint32_t>(
        managedNodeRccp()->pingList().getHostStatus(row.value(0).ptr_char));
  return status_.load();
}

// On a console the partition list answers, elsewhere the value stored by setPowerStatus. A node
// without a name is unknown in both cases, since the list is searched by name.
uint32_t ManagedNodeRcp::getPowerStatus() {
  quelt_cu::OwnedValue host = getAttrValue(kMNHostname);
  if (!host.value().ptr_char) return kNodeStatusUnknown;
  if (managedNodeRccp()->isOnConsole())
    return static_cast<uint32_t>(
        managedNodeRccp()->partitionStatus().getHostStatus(host.value().ptr_char));
  return power_status_.load();
}

void ManagedNodeRcp::setHeartbeat(uint32_t status) {
  // Heartbeats, the loss of the Noxel link and a management server's
  // undefine reach a node from different threads; its lock keeps the
  // store and its report together.
  auto lock = lockRcp();
  teskrminfo_trace("ManagedNodeRcp::setHeartbeat Entered");
  quelt_cu::OwnedValue mode = getAttrValue(kMNMode);
  // A node in PreManaged mode ignores every status, whatever the case of the letters. This is why
  // resetToPreManaged sets the heartbeat to unknown before it writes the mode.
  if (mode.value().ptr_char && strcasecmp(mode.value().ptr_char, "PreManaged") == 0) return;
  teskrminfo_trace("ManagedNodeRcp::setHeartbeat incoming status is %d", static_cast<int>(status));
  teskrminfo_trace("ManagedNodeRcp::setHeartbeat existing status is %d",
                   static_cast<int>(status_.load()));
  // The exchange returns the old value, so only a real change is reported: unknown to up gives one
  // report, a second up gives none.
  if (status_.exchange(status) != status) reportDynamicChange(kMNDynStatus);
}

void ManagedNodeRcp::setPowerStatus(uint32_t status) {
  auto lock = lockRcp();
  if (power_status_.exchange(status) != status) reportDynamicChange(kMNDynPowerStatus);
}

// To be called after the row has been written directly, with the new value, as such a write does
// not pass through a client's set. An id outside the table is ignored without an error.
void ManagedNodeRcp::attrValChngNotification(const qz_value_t& value, int32_t id) {
  if (id < 0 || id >= kMNAttributeCount) return;
  if (isNotified(id)) {
    const rm_attribute_value_t changed{id, persResAttrs[id].dataType, value};
    notifyPersistentResourceAttrsModified(&changed, 1);
  }
  reportConfigChanged();
  // The list holds just this one name during the report and is emptied after it, so the next
  // change does not name this attribute again.
  if (isMonitored(kMNDynChangedAttributes)) {
    changed_attributes_.push_back(persResAttrs[id].name);
    reportDynamicChange(kMNDynChangedAttributes);
    resetChangedAttributes();
  }
  // The install status is the Mode string under another name, as dynamicAttributeValue shows, so a
  // new mode changes both.
  if (id == kMNMode && isMonitored(kMNDynInstallStatus)) reportDynamicChange(kMNDynInstallStatus);
}

// Enters the node in the partition list under the key LParID*HWModel*HWSerialNum: 3, M1 and S9
// give 3*M1*S9. A missing part is left empty but keeps its star, as in *M1*S9. The power status is
// then reported without comparing it with an earlier one.
void ManagedNodeRcp::addPartitionEntry() {
  ColumnValues row({"Hostname", "HWModel", "HWSerialNum", "LParID"});
  row.readByHandle(resourceTable(), *getResourceHandle());
  // The index follows the order of the column names given to row above, not the attribute ids.
  auto text = [&](size_t i) {
    return std::string(row.value(i).ptr_char ? row.value(i).ptr_char : "");
  };
  const std::string key = text(3) + "*" + text(1) + "*" + text(2);
  managedNodeRccp()->partitionStatus().addHost(row.value(0).ptr_char, key.c_str());
  reportDynamicChange(kMNDynPowerStatus);
}

// The two status values go through their getters, not the stored fields, so pinged nodes and
// consoles are answered from their lists. Ids not handled here go to the base class.
quelt_cu::OwnedValue ManagedNodeRcp::dynamicAttributeValue(int32_t id) {
  switch (id) {
    case kMNDynStatus:
      return quelt_cu::OwnedValue::ofUint32(getStatus());
    case kMNDynPowerStatus:
      return quelt_cu::OwnedValue::ofUint32(getPowerStatus());
    case kMNDynChangedAttributes: {
      std::vector<std::string> names(changed_attributes_.begin(), changed_attributes_.end());
      return quelt_cu::OwnedValue::ofStringArray(names);
    }
    case kMNDynInstallStatus:
      return quelt_cu::OwnedValue::ofString(readString(kMNMode));
    default:
      return ResourcePatternRcp::dynamicAttributeValue(id);
  }
}
