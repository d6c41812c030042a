// Start-up clean-up of the managed-node class: a define is answered only
// once its row is on disk, but its Noxel entry and interface rows are made
// before that, so a crash in between leaves them without a row. They are
// removed here, before the node table is pushed again.
#include <set>
#include <string>
#include <utility>

#include "quelt/di/di.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

// A Noxel table snapshot, released when it goes.
struct NodeTableSnapshot {
  di_mn_table_t* table = nullptr;
  ~NodeTableSnapshot() { di_free_mn_table_1(table); }
};

}  // namespace

void ManagedNodeRccp::removeOrphans() {
  // What the rows own: their ids (of the eligible ones: the Noxel table
  // holds exactly those) and their (host name, id) pairs (interface rows).
  std::set<uint64_t> owned_ids;
  std::set<std::pair<std::string, uint64_t>> owned_interfaces;
  {
    ScopedRows rows(resourceTable());
    for (uint32_t row = 0; row < rows.count(); ++row) {
      ColumnValues node({"Mode", "Hostname", "UniversalId"});
      node.readResultRow(resourceTable(), rows, row);
      const uint64_t id = node.value(2).val_uint64;
      const char* host_name = node.value(1).ptr_char;
      if (id != 0 && !isModeMinManaged(node.value(0).ptr_char)) owned_ids.insert(id);
      if (host_name && id != 0) owned_interfaces.emplace(host_name, id);
    }
  }

  size_t interfaces_removed = 0;
  if (auto* interfaces = networkInterfaces()) {
    std::set<std::pair<std::string, uint64_t>> orphans;
    {
      ScopedRows rows(interfaces->resourceTable());
      for (uint32_t row = 0; row < rows.count(); ++row) {
        ColumnValues stored({"Name", "UniversalId"});
        stored.readResultRow(interfaces->resourceTable(), rows, row);
        std::pair<std::string, uint64_t> key(
            stored.value(0).ptr_char ? stored.value(0).ptr_char : "", stored.value(1).val_uint64);
        if (!owned_interfaces.count(key)) orphans.insert(std::move(key));
      }
    }
    for (const auto& [name, id] : orphans) {
      std::string selection = "Name == " + quelt_rmf::quoteSelectionString(name) +
                              " && UniversalId == " + std::to_string(id);
      interfaces->removeResource(selection.c_str());
      ++interfaces_removed;
    }
  }

  size_t entries_removed = 0;
  NodeTableSnapshot snapshot;
  if (di_get_mn_table_1(&snapshot.table) == DI_RC_OK && snapshot.table) {
    for (uint32_t i = 0; i < snapshot.table->count; ++i) {
      const di_mn_entry_t& entry = snapshot.table->entries[i];
      if (owned_ids.count(entry.node_id)) continue;
      if (updateNoxelNodeInfo(DI_TABLE_DELETE, entry.node_id, entry.host_name, nullptr, 0, nullptr,
                              0) == 0)
        ++entries_removed;
    }
  }
  if (interfaces_removed || entries_removed)
    teskrminfo_trace(
        "ManagedNodeRccp::removeOrphans: %zu Noxel entries and %zu interface rows without a "
        "managed-node row removed",
        entries_removed, interfaces_removed);
}
