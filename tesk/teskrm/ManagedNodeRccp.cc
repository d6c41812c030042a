// Construction and destruction of the managed-node class, the network
// interface rows rebuilt at every start, and the class action.
#include <cstring>
#include <string>
#include <unordered_set>

#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/TESKRMRmcp.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace {

constexpr uint32_t kTraceGet = 83;
constexpr uint32_t kTraceSet = 84;
constexpr uint32_t kTraceActionEntry = 85;
constexpr uint32_t kTraceActionExit = 86;
constexpr int32_t kGetNumResources = 0;
constexpr uint32_t kPowerPeriodFirst = 2;
constexpr uint32_t kPowerPeriod = 5;
constexpr uint32_t kFirstPowerStatusEventReg = 15;

constexpr ClassPatternConfig kClassConfig = {"ManagedNodeRccp", "ManagedNode", kTraceGet,
                                             kTraceSet};

// Releases a partition list built by getPartitionInfo.
void freePartitionList(PartitionEntry* entry) {
  // The next pointer is read before the entry is released, since the entry cannot be touched
  // afterwards.
  while (entry) {
    PartitionEntry* next = entry->next;
    PartitionStatus::freePartitionEnt(entry);
    entry = next;
  }
}

// One interface row as a set key: name, id and address.
std::string interfaceKey(const char* name, uint64_t id, const char* address) {
  // The zero byte ends the name and the id always takes 8 bytes, so different rows cannot run
  // together into one key. A name of 2 characters and an address of 8 give 2 + 1 + 8 + 8 = 19
  // bytes. The raw id bytes are fine because the keys live only in this process.
  std::string key = name ? name : "";
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(&id), sizeof id);
  key.append(address ? address : "");
  return key;
}

}  // namespace

// Raised for each stored node at loading and lowered after a removal or when the class object
// ends; the class action reads it. It is static, so an ending object must take back just its own
// share.
std::atomic<uint32_t> ManagedNodeRccp::numNodesInDomain{0};

ManagedNodeRccp::ManagedNodeRccp(const char* class_name, int object_type, TESKRMRmcp* rmcp)
    : ClassPatternRccp(class_name, object_type, rmcp, kClassConfig, managedNodeClassDefinition()) {
  // This check and the next come before the try block: no table is open and no scheduler exists
  // yet, so a throw here needs none of the clean-up below.
  if (!tree())
    throw quelt_rmf::RMOperError("ManagedNodeRccp::ManagedNodeRccp", __LINE__, __FILE__,
                                 "the connection object has no registry tree", 0);
  // The cast gives null both when the class is not there and when it has another type, so
  // Vorda.TeskCtrl must be set up before this class.
  settings_ = dynamic_cast<TeskCtrlRccp*>(rmcp->findRccpByName("Vorda.TeskCtrl"));
  if (!settings_)
    throw quelt_rmf::RMOperError("ManagedNodeRccp::ManagedNodeRccp", __LINE__, __FILE__,
                                 "the class Vorda.TeskCtrl does not exist", 0);
  power_period_ = kPowerPeriod;
  on_console_ = TeskCtrlRccp::isOnAnOrlet();
  try {
    openTables({true, 1, true});
    // The tables must be open by now, because the control points are made from the stored rows.
    loadResources();
    noxel_client_ = std::make_unique<NodeNoxelIface>();
    {
      std::lock_guard<std::mutex> hold(schedulers_mutex_);
      main_scheduler_ = std::make_unique<quelt_rmf2v::RMSchedule>();
    }
    removeOrphans();
    initializeDistributedNoxelInfo(this);
    initializeMNIface();
    if (!on_console_) scheduleLocalNoxelEventReg(kFirstPowerStatusEventReg);
    strent* hosts = nullptr;
    readHostList(&hosts, 1);
    if (hosts) {
      fping_.addHosts(hosts);
      freestrlst(hosts);
    }
    nodeStatusUpdate(this);
    if (on_console_) {
      // The callbacks and their argument are set before the first hosts are added and updateStatus
      // runs, so that changes found then already reach this object.
      partition_status_.partitionStatusCB = &PartitionStatusChangeCB;
      partition_status_.partitionStatusCBArg = this;
      partition_status_.partitionDeleteCB = &PartitionDeleteCB;
      partition_status_.partitionDeleteCBArg = this;
      {
        std::lock_guard<std::mutex> hold(schedulers_mutex_);
        power_scheduler_ = std::make_unique<quelt_rmf2v::RMSchedule>();
      }
      PartitionEntry* partitions = nullptr;
      getPartitionInfo(&partitions);
      partition_status_.addInitialHosts(partitions);
      freePartitionList(partitions);
      partition_status_.updateStatus();
      // The period is 2 while this first scheduling call runs and goes to 5 right after it.
      power_period_ = kPowerPeriodFirst;
      schedulePowerStatusUpdates();
      power_period_ = kPowerPeriod;
    }
  } catch (...) {
    // Operations already scheduled must not run on a half-built object, nor
    // a dispatch thread use it.
    stopSchedulers();
    endEventSessions();
    // Takes back what loadResources added: if 3 nodes were loaded before the failure, 3 are
    // subtracted. The destructor does the same.
    numNodesInDomain -= getRcpCount();
    closeTables();
    throw;
  }
}

ManagedNodeRccp::~ManagedNodeRccp() {
  // The schedulers go first, so that no scheduled operation runs while the
  // tables close.
  stopSchedulers();
  if (quelt_rmf::RMCachedTable* table = resourceTable()) {
    // An exception must not leave a destructor, or the program ends; a failed sync is therefore
    // only mapped to an error and the closing goes on.
    try {
      table->sync();
    } catch (const std::exception& e) {
      quelt_cu::ErrorPtr err = mappedError(e, logName("~ManagedNodeRccp"));
    }
  }
  // The event sessions end (which ends their dispatches) and their threads
  // are done with this object before anything else goes.
  endEventSessions();
  numNodesInDomain -= getRcpCount();
  closeTables();
  noxel_client_.reset();
}

// Makes one control point for each stored row with a handle; a row without one is skipped and not
// counted. The count goes up after the constructor has returned, so a node whose construction
// throws is not counted.
void ManagedNodeRccp::loadResources() {
  ScopedRows rows(resourceTable());
  for (uint32_t row = 0; row < rows.count(); ++row) {
    ColumnValues stored({"ResourceHandle", "Variety"});
    stored.readResultRow(resourceTable(), rows, row);
    if (const qz_resource_handle_t* handle = stored.value(0).ptr_rsrc_handle) {
      new ManagedNodeRcp(handle, this, stored.value(1).val_uint32);
      ++numNodesInDomain;
    }
  }
}

// Without a control object the answer is 0, which the ManagedNodeRcp constructor never takes as a
// match.
uint64_t ManagedNodeRccp::localNodeId() const {
  return getRmcp() ? getRmcp()->getNodeId() : 0;
}

void ManagedNodeRccp::initializeMNIface() {
  auto* interfaces =
      dynamic_cast<MNNetworkInterfaceRccp*>(getRmcp()->findRccpByName("Vorda.MNNetworkInterface"));
  // The interface class is optional here: without it, the managed nodes still start.
  if (!interfaces) return;
  try {
    // The interface rows are stored too: an address that already has its
    // row (same name, id and address) is not given a second one, so that a
    // restart does not add a copy of every row.
    std::unordered_set<std::string> existing;
    {
      // The known keys are collected once, so each address below costs a set lookup instead of a
      // query. These rows are released at the end of the block, before createResource adds new
      // ones.
      ScopedRows rows(interfaces->resourceTable());
      existing.reserve(rows.count());
      for (uint32_t row = 0; row < rows.count(); ++row) {
        ColumnValues stored({"Name", "UniversalId", "IPAddress"});
        stored.readResultRow(interfaces->resourceTable(), rows, row);
        existing.insert(interfaceKey(stored.value(0).ptr_char, stored.value(1).val_uint64,
                                     stored.value(2).ptr_char));
      }
    }
    ScopedRows rows(resourceTable());
    for (uint32_t row = 0; row < rows.count(); ++row) {
      ColumnValues node({"Hostname", "UniversalId", "ConnectivityIPAddrs"});
      node.readResultRow(resourceTable(), rows, row);
      const char* host_name = node.value(0).ptr_char;
      const uint64_t id = node.value(1).val_uint64;
      const qz_array_t* addresses = node.value(2).ptr_array;
      // The rule of a define: a node without an id has no interface rows.
      if (!addresses || !host_name || id == 0) continue;
      for (uint32_t i = 0; i < addresses->element_count; ++i) {
        const char* address = addresses->elements[i].ptr_char;
        if (!address) continue;
        if (existing.count(interfaceKey(host_name, id, address))) continue;
        interfaces->createResource(host_name, id, address);
      }
    }
  } catch (const std::exception& e) {
    // The error stops here, so a failure with the interface rows does not make the constructor
    // fail.
    quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::initializeMNIface");
  }
}

// An unknown host and a failed read both give an empty value, so callers must check the type
// before using the array, as callPreprpnode does. The reservation holds the control point during
// the read and ends on every return.
quelt_cu::OwnedValue ManagedNodeRccp::getConnectivityIPAddrs(const char* host_name) {
  ScopedReservation node(getRcpByHostname(host_name));
  if (!node.get()) return {};
  try {
    return static_cast<ManagedNodeRcp*>(node.get())->getConnectivityIPAddrs();
  } catch (const std::exception&) {
    return {};
  }
}

// One action is known, which answers the number of nodes as a structure with a single element.
// Each path, errors included, ends with one responseComplete.
void ManagedNodeRccp::invokeClassAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                                        const qz_structured_data_t* input) {
  (void)input;
  if (action != kGetNumResources) {
    cu_error_t* raw = nullptr;
    quelt_rmf::RMPkgCommonError(kCommonUnknownAction, nullptr, &raw);
    quelt_cu::ErrorPtr err(raw);
    response->actionErrorResponse(action, err.get());
    response->responseComplete();
    return;
  }
  traceInfoPoint(kTraceActionEntry);
  quelt_cu::OwnedValue output(QZ_SD_PTR, {});
  output.value().ptr_sd = cu_new_sd(1);
  if (output.value().ptr_sd) {
    output.value().ptr_sd->elements[0].data_type = QZ_UINT32;
    // The 64-bit member is cleared first, so the bytes of the union beyond the 32-bit count are
    // defined too.
    output.value().ptr_sd->elements[0].value.val_uint64 = 0;
    output.value().ptr_sd->elements[0].value.val_uint32 = numNodesInDomain.load();
    response->actionResponse(action, output.value().ptr_sd);
  } else {
    response->actionErrorResponse(action, commonError(0x10002, "invokeClassAction").get());
  }
  response->responseComplete();
  traceInfoPoint(kTraceActionExit);
}

// Makes the class object for the caller; exceptions of the constructor pass through, after it has
// cleaned up behind itself.
quelt_rmf2v::RMRccp* initManagedNode(const char* class_name, int object_type, TESKRMRmcp* rmcp) {
  return new ManagedNodeRccp(class_name, object_type, rmcp);
}
