// Rows of the daemon's classes written straight into the registry while the
// resource manager is down, as an earlier run would have left them.
#ifndef KELMO_TESTS_TESK_TESKRM_STORED_ROWS_H
#define KELMO_TESTS_TESK_TESKRM_STORED_ROWS_H

#include <string>
#include <vector>

#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroup.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace kelmo_test {

// Managed-node rows as the registry keeps them, written before the manager
// starts: host name, mode and addresses.
struct StoredNode {
  // Written to both the Hostname and the Name column, so the two agree in each stored row.
  std::string host;
  std::string mode;
  std::vector<std::string> addresses;
  // May be left out of an initializer; the row then holds an empty HWModel string, as the column
  // is written in any case.
  std::string model = "";
};

// Appends one row per entry, in list order, to whatever the table already holds, so it can be
// called repeatedly on the same registry.
inline void storeNodes(const std::vector<StoredNode>& nodes, uint64_t node_id) {
  quelt_rmf::RMTree tree(kLocalTreePath);
  tree.mountTree();
  quelt_rmf::RMCachedTable* table =
      quelt_rmf::RMCreateResourceTable(&tree, "/Vorda/ManagedNode/Resources", persResAttrs,
                                       kMNAttributeCount, "ResourceHandle", nullptr, 1);
  // Handles and ids go on from the rows stored before.
  quelt_rmf::RMResultSet* stored = table->selectRows();
  // Numbering relies on the stored rows being numbered from 1 without gaps: with two rows present,
  // three new nodes get serials 3, 4 and 5.
  uint64_t serial = stored->rowCount() + 1;
  table->releaseResultSet(stored);
  for (const StoredNode& node : nodes) {
    // The serial fills the last two handle fields, which is what tells apart rows stored with the
    // same node_id.
    qz_resource_handle_t handle{1, cu_class_id_1("Vorda.ManagedNode"), node_id, serial, serial};
    // The strings, the array and the handle need named owners, because the entries in values point
    // into them until addRow has run. The plain integers below can come from temporaries, since
    // the number itself is copied into the entry.
    quelt_cu::OwnedValue handle_value = quelt_cu::OwnedValue::ofHandle(handle);
    quelt_cu::OwnedValue host = quelt_cu::OwnedValue::ofString(node.host);
    quelt_cu::OwnedValue mode = quelt_cu::OwnedValue::ofString(node.mode);
    quelt_cu::OwnedValue addresses = quelt_cu::OwnedValue::ofStringArray(node.addresses);
    quelt_cu::OwnedValue model = quelt_cu::OwnedValue::ofString(node.model);
    // names, values and types are matched by index, and the 8 passed to addRow is their common
    // length; a new column has to change all four.
    const char* names[] = {
        "ResourceHandle",      "Variety", "Hostname", "Name", "UniversalId", "Mode",
        "ConnectivityIPAddrs", "HWModel"};
    // UniversalId is derived from the serial, so it differs per row: serial 1 gives 0x101, serial
    // 2 gives 0x102.
    const qz_value_t values[] = {handle_value.value(),
                                 quelt_cu::OwnedValue::ofUint32(1).value(),
                                 host.value(),
                                 host.value(),
                                 quelt_cu::OwnedValue::ofUint64(0x100 + serial).value(),
                                 mode.value(),
                                 addresses.value(),
                                 model.value()};
    const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,  QZ_CHAR_PTR,
                                    QZ_CHAR_PTR,        QZ_UINT64,  QZ_CHAR_PTR,
                                    QZ_CHAR_PTR_ARRAY,  QZ_CHAR_PTR};
    table->addRow(names, values, types, 8);
    ++serial;
  }
  // The table was opened through this tree, so it is closed before the tree is unmounted.
  tree.closeTable(table);
  tree.unmountTree();
}

// A node-group row with a member list and no validation of its members.
inline void storeGroup(const std::string& name, const std::vector<std::string>& members,
                       uint64_t node_id) {
  quelt_rmf::RMTree tree(kLocalTreePath);
  tree.mountTree();
  quelt_rmf::RMCachedTable* table = quelt_rmf::RMCreateResourceTable(
      &tree, "/Vorda/NodeGroup/Resources", node_group_tables::persResAttrs, kNGAttributeCount,
      "ResourceHandle", nullptr, 1);
  quelt_rmf::RMResultSet* stored = table->selectRows();
  // One group is added per call, so the count is read afresh each time: on an empty table the
  // first call stores serial 1 and the next serial 2.
  const uint64_t serial = stored->rowCount() + 1;
  table->releaseResultSet(stored);
  qz_resource_handle_t handle{1, cu_class_id_1("Vorda.NodeGroup"), node_id, serial, serial};
  quelt_cu::OwnedValue handle_value = quelt_cu::OwnedValue::ofHandle(handle);
  quelt_cu::OwnedValue group = quelt_cu::OwnedValue::ofString(name);
  quelt_cu::OwnedValue list = quelt_cu::OwnedValue::ofStringArray(members);
  // Holds just the caller's node_id, whatever the member list contains; the members are stored by
  // name only.
  quelt_cu::OwnedValue ids = quelt_cu::OwnedValue::ofUint64Array({node_id});
  const char* names[] = {"ResourceHandle", "Variety",    "Name",
                         "ValidateNodes",  "MemberList", "NodeIDs"};
  // The 0 is ValidateNodes, which lets a test store member names that match no managed node.
  const qz_value_t values[] = {handle_value.value(), quelt_cu::OwnedValue::ofUint32(1).value(),
                               group.value(),        quelt_cu::OwnedValue::ofUint32(0).value(),
                               list.value(),         ids.value()};
  const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,         QZ_CHAR_PTR,
                                  QZ_UINT32,          QZ_CHAR_PTR_ARRAY, QZ_UINT64_ARRAY};
  table->addRow(names, values, types, 6);
  tree.closeTable(table);
  tree.unmountTree();
}

}  // namespace kelmo_test

#endif
