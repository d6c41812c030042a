// What the managed-node benchmarks share: the node id of their state roots,
// host names that are dotted addresses (so nothing waits on a resolver),
// stored nodes, and timing by the median of runs.
#ifndef KELMO_BENCH_MANAGED_NODE_BENCH_SUPPORT_H
#define KELMO_BENCH_MANAGED_NODE_BENCH_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/cu/owned_value.h"
#include "quelt/mc/mc.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"
#include "quelt/tr/trace.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace kelmo_bench {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kNodeId = 0x1234567890abcdefULL;

// The i-th node's host name and address, on loopback (127.x.y.z, x from
// 1), since the Noxel daemon heartbeats the addresses of its node table.
inline std::string addressOf(uint32_t i) {
  return "127." + std::to_string(1 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256);
}

constexpr const char* kInterfaceTable = "/Vorda/MNNetworkInterface/Resources";

// The stored columns of the interface rows (as the interface class defines
// them), so that the stored nodes have their interface rows already.
inline const quelt_rmf::RMPersAttrDefs kInterfaceColumns[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 2, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, 2, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, 2, 0},
    {"UniversalId", QZ_UINT64, 0, nullptr, 0, 0x0a, 2, 0},
    {"IPAddress", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, 2, 0},
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x2a, 2, 0},
};

inline qz_resource_handle_t handleOf(const char* class_name, uint64_t serial) {
  return {1, cu_class_id_1(class_name), kNodeId, serial, serial};
}

// Stores count nodes with their interface rows, as after earlier starts of
// the daemon: node i has the host name and only address host_of(i), the
// given Mode, and the partition key i*9117-MMA*10A1B2C.
inline void storeNodes(uint32_t count, const char* node_mode = "Managed",
                       const std::function<std::string(uint32_t)>& host_of = addressOf) {
  quelt_rmf::RMTree tree(kLocalTreePath);
  tree.mountTree();
  quelt_rmf::RMCachedTable* nodes =
      quelt_rmf::RMCreateResourceTable(&tree, "/Vorda/ManagedNode/Resources", persResAttrs,
                                       kMNAttributeCount, "ResourceHandle", nullptr, 1);
  quelt_rmf::RMCachedTable* interfaces =
      quelt_rmf::RMCreateResourceTable(&tree, "/Vorda/MNNetworkInterface/Resources",
                                       kInterfaceColumns, 6, "ResourceHandle", nullptr, 2);
  nodes->setSyncMode(1);
  interfaces->setSyncMode(1);
  quelt_cu::OwnedValue node_ids = quelt_cu::OwnedValue::ofUint64Array({kNodeId});
  quelt_cu::OwnedValue one = quelt_cu::OwnedValue::ofUint32(1);
  quelt_cu::OwnedValue mode = quelt_cu::OwnedValue::ofString(node_mode);
  quelt_cu::OwnedValue model = quelt_cu::OwnedValue::ofString("9117-MMA");
  quelt_cu::OwnedValue serial = quelt_cu::OwnedValue::ofString("10A1B2C");
  for (uint32_t i = 0; i < count; ++i) {
    const std::string address = host_of(i);
    quelt_cu::OwnedValue host = quelt_cu::OwnedValue::ofString(address);
    quelt_cu::OwnedValue addresses = quelt_cu::OwnedValue::ofStringArray({address});
    quelt_cu::OwnedValue id = quelt_cu::OwnedValue::ofUint64(0x1000 + i);
    quelt_cu::OwnedValue partition = quelt_cu::OwnedValue::ofString(std::to_string(i));
    quelt_cu::OwnedValue node_handle =
        quelt_cu::OwnedValue::ofHandle(handleOf("Vorda.ManagedNode", i + 1));
    const char* node_names[] = {
        "ResourceHandle", "Variety",     "Hostname", "Name",    "UniversalId",        "Mode",
        "HWModel",        "HWSerialNum", "LParID",   "NodeIDs", "ConnectivityIPAddrs"};
    const qz_value_t node_values[] = {node_handle.value(), one.value(),      host.value(),
                                      host.value(),        id.value(),       mode.value(),
                                      model.value(),       serial.value(),   partition.value(),
                                      node_ids.value(),    addresses.value()};
    const qz_data_type_t node_types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,        QZ_CHAR_PTR,
                                         QZ_CHAR_PTR,        QZ_UINT64,        QZ_CHAR_PTR,
                                         QZ_CHAR_PTR,        QZ_CHAR_PTR,      QZ_CHAR_PTR,
                                         QZ_UINT64_ARRAY,    QZ_CHAR_PTR_ARRAY};
    nodes->addRow(node_names, node_values, node_types, 11);
    quelt_cu::OwnedValue interface_handle =
        quelt_cu::OwnedValue::ofHandle(handleOf("Vorda.MNNetworkInterface", i + 1));
    const char* interface_names[] = {"ResourceHandle", "Variety",   "Name",
                                     "UniversalId",    "IPAddress", "NodeIDs"};
    const qz_value_t interface_values[] = {
        interface_handle.value(), one.value(), host.value(), id.value(), host.value(),
        node_ids.value()};
    const qz_data_type_t interface_types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,   QZ_CHAR_PTR,
                                              QZ_UINT64,          QZ_CHAR_PTR, QZ_UINT64_ARRAY};
    interfaces->addRow(interface_names, interface_values, interface_types, 6);
  }
  nodes->sync();
  interfaces->sync();
  tree.closeTable(nodes);
  tree.closeTable(interfaces);
  tree.unmountTree();
}

inline double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double timeOnce(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return seconds(Clock::now() - start);
}

// The daemon's trace component under its own trace specification (its trace
// points are part of what the daemon costs); BENCH_TRACE_SPEC sets another.
inline void startDaemonTrace() {
  static const tr_category_t categories[] = {{TESKRM_TRACE_ERRORS, "Errors"},
                                             {TESKRM_TRACE_INFO, "Info"}};
  pTrace = quelt_base::CTraceManager::newComponent(TESKRM_TRACE_COMPONENT, categories, 2);
  const char* spec = std::getenv("BENCH_TRACE_SPEC");
  quelt_base::CTraceManager::setTraceSpec(spec ? spec : "*:Errors=255,_RMF:Info=2,_TKD:Info=1");
}

// Defines node i through a client session: its host name and, with full,
// its id, Mode "Managed" and its address (so the define also adds a Noxel
// entry and an interface row). Throws when the define fails.
inline void defineNode(mc_sess_hndl_t session, uint32_t i, bool full) {
  const std::string host = addressOf(i);
  quelt_cu::OwnedValue addresses = quelt_cu::OwnedValue::ofStringArray({host});
  mc_attribute_t attrs[4] = {{"Hostname", QZ_CHAR_PTR, {}},
                             {"UniversalId", QZ_UINT64, {}},
                             {"Mode", QZ_CHAR_PTR, {}},
                             {"ConnectivityIPAddrs", QZ_CHAR_PTR_ARRAY, {}}};
  attrs[0].mc_at_value.ptr_char = const_cast<char*>(host.c_str());
  attrs[1].mc_at_value.val_uint64 = 0x1000 + i;
  attrs[2].mc_at_value.ptr_char = const_cast<char*>("Managed");
  attrs[3].mc_at_value = addresses.value();
  mc_rsrc_hndl_rsp_t* response = nullptr;
  const int rc = mc_define_resource_bp_1(session, &response, "Vorda.ManagedNode", attrs,
                                         full ? 4 : 1, nullptr);
  const bool ok = rc == 0 && response && response->mc_error.mc_errnum == 0;
  const std::string message =
      response && response->mc_error.mc_error_msg ? response->mc_error.mc_error_msg : "";
  if (response) mc_free_response_1(response);
  if (!ok) throw std::runtime_error("define " + host + " failed: " + message);
}

}  // namespace kelmo_bench

#endif
