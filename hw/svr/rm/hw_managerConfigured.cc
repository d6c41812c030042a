// The manager-configured upkeep: on the group leader, every manager row but
// the management server's gets Manager_Configured = the peer check's result.
#include <optional>
#include <string>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMDaemon.h"
#include "hw/svr/rm/HWReplication.h"
#include "hw/svr/rm/hw_manager.h"

namespace {

constexpr const char* kFunction = "set_manager_configured";

// A string column of a result row; std::nullopt when it was never set.
std::optional<std::string> optionalString(quelt_rmf::RMTable* table,
                                          const quelt_rmf::ScopedRows& rows, uint32_t row,
                                          const char* column) {
  quelt_rmf::ColumnValues read({column});
  read.readResultRow(table, rows, row);
  // An unset address must stay absent and not become "". The peer check ignores the second address
  // whenever the first is non-null, so an empty first address would keep Manager_IP_B from being
  // compared.
  if (read.type(0) != QZ_CHAR_PTR || !read.value(0).ptr_char) return std::nullopt;
  return std::string(read.value(0).ptr_char);
}

// The pointer belongs to the optional, so the caller has to keep that in a named variable for as
// long as the pointer is used.
const char* orNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// Polls about once a second. It also returns when the daemon is exiting or there is no daemon
// object, so a return does not prove that replication is ready.
void waitForReplication() {
  for (;;) {
    if (pReplication && pReplication->isReady(-1) != 0) return;
    if (!pRMDaemon || pRMDaemon->waitUntilExiting(std::chrono::seconds(1))) return;
  }
}

}  // namespace

// Works through the rows in table order, running the peer check afresh for each manager it does
// not skip.
void set_manager_configured() {
  bravikrm_trace_point(13);
  waitForReplication();
  bravikrm_trace_point(13);
  hw_managerRccp* rccp = hw_manager_rccp();
  HWClassTable table(pRmcp, hw_managerClassDef);
  quelt_rmf::ScopedRows rows(table.get());
  for (uint32_t i = 0; i < rows.count(); ++i) {
    if (hw_read_string(table.get(), rows, i, "Manager_Type") == kManagerTypeManagementServer)
      continue;
    const std::optional<std::string> name = optionalString(table.get(), rows, i, "Manager_Name");
    const std::optional<std::string> ip_a = optionalString(table.get(), rows, i, "Manager_IP_A");
    const std::optional<std::string> ip_b = optionalString(table.get(), rows, i, "Manager_IP_B");
    cu_error_t* check_error = nullptr;
    const int found = rccp->check_peernode(orNull(name), orNull(ip_a), orNull(ip_b), &check_error);
    // Owns the error on both ways out of this step, the early return and the next row.
    quelt_cu::ErrorPtr check_error_owner(check_error);
    if (found < 0) {
      // The rows not yet reached keep their values until the next pass.
      bravikrm_trace_error(kFunction, check_error);
      return;
    }
    quelt_rmf::ColumnValues stored({"Manager_Configured"});
    stored.readResultRow(table.get(), rows, i);
    const uint32_t stored_value = stored.value(0).val_uint32;
    vexrminfo_trace("set_manager_configured: vMC.val_uint32 = %d, found = %d",
                    static_cast<int>(stored_value), found);
    // Only a changed flag is written: stored 0 and found 1 leads to a set, while stored 1 and
    // found 1 does not. A pass without changes therefore writes nothing.
    if (stored_value == static_cast<uint32_t>(found)) continue;
    hw_set_uint32_attribute(rccp, hw_read_handle(table.get(), rows, i), kManagerConfiguredId,
                            static_cast<uint32_t>(found), kFunction, "findAndReserveRcp()");
  }
  bravikrm_trace_point(14);
}
