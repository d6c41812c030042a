// Changes of a managed node's persistent attributes: a client's set request
// (each refused element answered on its own, the rest applied) and the
// daemon's own update (all or nothing, unchanged strings skipped).
//
// Both run every element through the same checks and the accepted ones
// through one apply path: the row write (which keeps the Noxel node table in
// step), the node groups, the ping and partition lists, the interface rows,
// and then the reports to clients.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quelt/rmf/RMErrors.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroupCallbacks.h"

namespace {

constexpr uint32_t kTraceSet = 84;

// The deleter for texts that getHostName hands over, which are released with free and not with
// delete.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// Null equals nothing, not even another null, so an absent text never counts as unchanged; two
// empty strings do match.
bool sameText(const char* a, const char* b) {
  return a && b && std::strcmp(a, b) == 0;
}

}  // namespace

// The state of one request on its way from the checks through applyChange to reportChange. Its
// new_host, new_addresses and notification entries point into the caller's values, so it must not
// outlive the call that made it.
struct ManagedNodeRcp::Change {
  explicit Change(const char* name, bool all_or_nothing)
      : operation(name), update(all_or_nothing) {}
  const char* operation;
  // True for updateAttributeValues; it lets acceptElement skip the elements marked in unchanged.
  bool update;

  // One bit per attribute id, so id 5 is 0x20; ids must stay below 64 for this to work.
  uint64_t accepted = 0;
  // Same layout as accepted. Only updateAttributeValues fills it, before the checks run.
  uint64_t unchanged = 0;
  ColumnWrite write;
  // The ids of the columns in write, in the same order; a failed write is answered to the client
  // from this list.
  std::vector<int32_t> write_ids;
  std::vector<rm_attribute_value_t> notification;

  // The identity of the node before and after.
  OwnedText old_host;
  // Tells a name not read yet from one that was read and came back null, so the read happens once.
  bool old_host_read = false;
  // Stays null unless an accepted Hostname names another host; applyChange takes this as the sign
  // of a rename.
  const char* new_host = nullptr;
  uint64_t old_id = 0;
  uint64_t new_id = 0;
  quelt_cu::OwnedValue old_addresses;
  const qz_value_t* new_addresses = nullptr;

  bool host_flag = false;
  bool id_flag = false;
  bool address_flag = false;
  bool mode_flag = false;
  bool partition_flag = false;
  // Set by the check of a Hostname element that names another host.
  bool element_renames = false;

  // The id must be within 0 to 63, as a shift outside that range is undefined; checkElement tests
  // the range first.
  bool isAccepted(int32_t id) const { return (accepted >> id) & 1u; }
  // After this reportChange has nothing to send: with no notification and no write ids it returns
  // before it looks at mode_flag.
  void clearLists() {
    write = ColumnWrite{};
    write_ids.clear();
    notification.clear();
  }
};

// ---- Checks -------------------------------------------------------------------

quelt_cu::ErrorPtr ManagedNodeRcp::checkElement(Change& change,
                                                const rm_attribute_value_t& element) {
  const int32_t id = element.rm_attribute_id;
  // The cast through uint32_t keeps a negative id from being widened with its sign: -1 is traced
  // as 0xFFFFFFFF.
  traceInfoPoint(kTraceSet, static_cast<uint64_t>(static_cast<uint32_t>(id)));
  // Reset for each element, so that a rename found earlier in the list is not credited to a later
  // element.
  change.element_renames = false;
  // The range is tested before isAccepted is asked, because that shifts by the id.
  const bool in_range = id >= 0 && id < kMNAttributeCount;
  quelt_cu::ErrorPtr err =
      checkSetElement(element, in_range && change.isAccepted(id), change.operation);
  if (err) return err;
  const qz_value_t& value = element.rm_value;
  switch (id) {
    case kMNHostname: {
      if (!change.old_host_read) {
        change.old_host.reset(getHostName());
        change.old_host_read = true;
      }
      // Naming the current host again passes without a lookup and leaves element_renames false, so
      // acceptElement neither sets new_host nor touches Name.
      if (value.ptr_char && *value.ptr_char && sameText(change.old_host.get(), value.ptr_char))
        return {};
      change.partition_flag = true;
      if (cu_error_t* refused =
              managedNodeRccp()->checkNewHostname(value.ptr_char, change.operation))
        return quelt_cu::ErrorPtr(refused);
      change.element_renames = true;
      return {};
    }
    case kMNUniversalId:
      // Keeping the stored id needs no lookup.
      if (value.val_uint64 == getHostUniversalId()) return {};
      return quelt_cu::ErrorPtr(managedNodeRccp()->checkNewUniversalId(value.val_uint64));
    case kMNAllowManageRequest:
      return quelt_cu::ErrorPtr(ManagedNodeRccp::checkAllowManageRequest(value.val_uint32));
    case kMNConsoleSerialSpeed:
      return quelt_cu::ErrorPtr(
          ManagedNodeRccp::checkConsoleSerialSpeed(value.val_uint32, "updateAttributeValues"));
    default:
      return {};
  }
}

// Must follow checkElement for the same element directly, since it relies on the element_renames
// value that check left behind.
void ManagedNodeRcp::acceptElement(Change& change, const rm_attribute_value_t& element) {
  const int32_t id = element.rm_attribute_id;
  // Marked before the unchanged test, so a second element with this id is presented to
  // checkSetElement as already accepted even when the first was not written.
  change.accepted |= uint64_t{1} << id;
  if (change.update && ((change.unchanged >> id) & 1u)) {
    teskrminfo_trace("Not updating id %d, No value change\n", static_cast<int>(id));
    return;
  }
  const quelt_rmf::RMPersAttrDefs& def = persResAttrs[id];
  change.write.add(def.name, def.dataType, element.rm_value);
  change.write_ids.push_back(id);
  if (isNotified(id)) change.notification.push_back(element);
  switch (id) {
    case kMNHostname:
      change.host_flag = true;
      if (change.element_renames) {
        change.new_host = element.rm_value.ptr_char;
        // Name follows Hostname.
        change.accepted |= uint64_t{1} << kMNName;
        // Name is written with the value of the Hostname element, and its id joins write_ids as
        // well, to keep that list in step with the columns.
        change.write.add(persResAttrs[kMNName].name, QZ_CHAR_PTR, element.rm_value);
        change.write_ids.push_back(kMNName);
        if (isNotified(kMNName))
          change.notification.push_back({kMNName, QZ_CHAR_PTR, element.rm_value});
      }
      break;
    case kMNHWType:
    case kMNHWModel:
    case kMNHWSerialNum:
    case kMNLParID:
      // The partition entry depends on these hardware values, so on a console applyChange replaces
      // it.
      change.partition_flag = true;
      break;
    case kMNUniversalId:
      change.id_flag = true;
      // Both ids are kept, because after the row write the old one can no longer be read from the
      // node.
      change.old_id = getHostUniversalId();
      change.new_id = element.rm_value.val_uint64;
      break;
    case kMNMode:
      change.mode_flag = true;
      break;
    case kMNConnectivityIPAddrs:
      change.address_flag = true;
      change.new_addresses = &element.rm_value;
      // The old list is read before the write replaces it; the interface rows are updated from the
      // old and the new list.
      change.old_addresses = getConnectivityIPAddrs();
      break;
    default:
      break;
  }
}

// ---- Apply --------------------------------------------------------------------

quelt_cu::ErrorPtr ManagedNodeRcp::applyChange(Change& change) {
  ManagedNodeRccp* nodes = managedNodeRccp();
  // The old name is needed even when the request has no Hostname, and it must be read before the
  // row is written.
  if (!change.old_host_read) {
    change.old_host.reset(getHostName());
    change.old_host_read = true;
  }
  const char* old_host = change.old_host.get();
  // Without a UniversalId element both ids are the stored one, so the calls below see no change of
  // id.
  if (!change.id_flag) change.old_id = change.new_id = getHostUniversalId();
  if (!change.address_flag) change.old_addresses = getConnectivityIPAddrs();

  cu_error_t* raw = nullptr;
  // The row goes first: when this fails the function returns before a ping, partition, group or
  // interface step has run.
  if (nodes->updateResourceData(old_host, change.old_id, change.new_host, change.new_id,
                                change.write.names.data(), change.write.values.data(),
                                change.write.types.data(), change.write.count(), &raw) != 0)
    return quelt_cu::ErrorPtr(raw);

  FpingClass& ping = nodes->pingList();
  NodeGroupCallbacks* groups = nodes->nodeGroups();
  // Without a rename the ping list is matched to the node's mode. A node that is MinManaged is
  // added only if it is not listed yet, and one that is not is taken out.
  if (!change.new_host) {
    if (groups) groups->nodeAttrChangeCB();
    if (old_host) {
      if (isMinManagedNode()) {
        if (!ping.isHostInList(old_host)) ping.addHost(old_host);
      } else {
        ping.removeHost(old_host);
      }
    }
    reportDynamicChange(kMNDynStatus);
  } else {
    if (groups) groups->nodeDelOrChangeCB(old_host, change.new_host);
    // On a rename the old name leaves the ping list whatever the mode, and the new name enters it
    // only for a MinManaged node.
    if (old_host) ping.removeHost(old_host);
    if (isMinManagedNode()) ping.addHost(change.new_host);
  }
  // The entry is replaced, not edited: it is removed under the old host name, then added again
  // from the node's present values.
  if (nodes->isOnConsole() && change.partition_flag) {
    if (old_host) nodes->partitionStatus().removeHost(old_host);
    addPartitionEntry();
  }
  if (MNNetworkInterfaceRccp* interfaces = nodes->networkInterfaces()) {
    // An array pointer that is null is passed on as no list at all; new_addresses is likewise null
    // when the request had no address element.
    const qz_value_t* old_list =
        change.old_addresses.value().ptr_array ? &change.old_addresses.value() : nullptr;
    interfaces->updateResources(old_host, change.new_host, change.old_id, change.new_id, old_list,
                                change.new_addresses);
  }
  return {};
}

void ManagedNodeRcp::reportChange(const Change& change) {
  if (!change.notification.empty())
    notifyPersistentResourceAttrsModified(change.notification.data(),
                                          static_cast<uint32_t>(change.notification.size()));
  if (change.write_ids.empty()) return;
  reportConfigChanged();
  if (isMonitored(kMNDynChangedAttributes)) {
    // The list of changed names is filled just for this report and reset right after it. After a
    // rename it holds both Hostname and Name.
    changed_attributes_.assign(change.write.names.begin(), change.write.names.end());
    reportDynamicChange(kMNDynChangedAttributes);
    resetChangedAttributes();
  }
  if (change.mode_flag && isMonitored(kMNDynInstallStatus))
    reportDynamicChange(kMNDynInstallStatus);
}

// ---- The two operations -------------------------------------------------------

void ManagedNodeRcp::setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                                        const rm_attribute_value_t* values, uint32_t count) {
  auto lock = lockRcp();
  Change change("setAttributeValues", false);
  // Answers the accepted elements with the error of the failed write. Refused elements are not in
  // write_ids, so they do not get a second answer.
  auto refuseWritten = [&](const cu_error_t* err) {
    for (int32_t id : change.write_ids) response->attributeIdResponse(id, err);
    change.clearLists();
  };
  try {
    for (uint32_t i = 0; i < count; ++i) {
      quelt_cu::ErrorPtr err = checkElement(change, values[i]);
      if (err) {
        // A refused element is answered at once and the loop goes on. An accepted one gets no
        // answer of its own unless the write fails.
        response->attributeIdResponse(values[i].rm_attribute_id, err.get());
        continue;
      }
      acceptElement(change, values[i]);
    }
    if (!change.write_ids.empty()) {
      quelt_cu::ErrorPtr err = applyChange(change);
      if (err) refuseWritten(err.get());
    }
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName("setAttributeValues"));
    refuseWritten(err.get());
  }
  // The response is completed before the reports go out, so an exception in reportChange can no
  // longer alter what the client is told; it is caught separately below.
  response->responseComplete();
  try {
    reportChange(change);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName("setAttributeValues"));
  }
}

// Returns 0 on success, also when nothing had to be written, and -1 with the error in err. The
// checks of all elements come before applyChange, so a refused element means that no row was
// touched.
int ManagedNodeRcp::updateAttributeValues(const rm_attribute_value_t* values, uint32_t count,
                                          cu_error_t** err) {
  *err = nullptr;
  auto lock = lockRcp();
  Change change("updateAttributeValues", true);
  try {
    // The stored values of the given attributes, in one read, for the
    // unchanged strings.
    ColumnValues stored;
    std::vector<int32_t> stored_ids;
    uint64_t listed = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t id = values[i].rm_attribute_id;
      // Skips ids that cannot be read here and repeated ones. The range test comes first because
      // the shift and the index into persResAttrs depend on it; bad ids are left to checkElement.
      if (id <= kMNResourceHandle || id >= kMNAttributeCount || ((listed >> id) & 1u)) continue;
      listed |= uint64_t{1} << id;
      stored.add(persResAttrs[id].name);
      stored_ids.push_back(id);
    }
    if (!stored.empty()) stored.readByHandle(resourceTable(), *getResourceHandle());
    for (uint32_t i = 0; i < count; ++i) {
      // Only strings are compared. A number or an array equal to the stored one is written again.
      if (values[i].rm_data_type != QZ_CHAR_PTR) continue;
      // Position at means the same attribute in stored_ids and in stored. If Mode is stored as
      // "Managed" and given as "Managed", its bit is set and acceptElement leaves the column out.
      for (size_t at = 0; at < stored_ids.size(); ++at)
        if (stored_ids[at] == values[i].rm_attribute_id && stored.type(at) == QZ_CHAR_PTR &&
            sameText(stored.value(at).ptr_char, values[i].rm_value.ptr_char))
          change.unchanged |= uint64_t{1} << stored_ids[at];
    }

    for (uint32_t i = 0; i < count; ++i) {
      quelt_cu::ErrorPtr refused = checkElement(change, values[i]);
      if (refused) {
        *err = refused.release();
        return -1;
      }
      acceptElement(change, values[i]);
    }
    // Reached when the list was empty or held nothing but unchanged strings; there is then no
    // write and no report.
    if (change.write_ids.empty()) {
      teskrminfo_trace("No Attributes to be updated\n");
      return 0;
    }
    if (quelt_cu::ErrorPtr failed = applyChange(change)) {
      *err = failed.release();
      return -1;
    }
    reportChange(change);
    return 0;
  } catch (const std::exception& e) {
    *err = mappedError(e, logName("updateAttributeValues")).release();
    return -1;
  }
}
