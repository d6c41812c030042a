// The node-group rows looked up by name, and the checks of member lists,
// nested groups and selection strings that define, set and the actions use.
// They take no lock of their own: their callers hold the class lock.
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroup.h"
#include "tesk/teskrm/NodeGroupLists.h"

namespace {

constexpr int kErrMember = 0x105;
constexpr int kMsgNotANode = 22;
constexpr int kMsgCyclic = 23;
constexpr int kMsgNotValidating = 24;
constexpr int kMsgNotAGroup = 56;
constexpr int kErrUnexpected = 0x109;
constexpr int kMsgUnexpected = 25;
constexpr int kErrInvalidName = 0x18000;
constexpr int kMsgInvalidName = 35;

// Takes ownership of replacement on both paths: without an err slot it is released at once,
// otherwise it takes the slot. An error already in the slot is released first, so the caller has
// at most one to free.
void setError(cu_error_t** err, cu_error_t* replacement) {
  if (!err) {
    cu_rel_error_1(replacement);
    return;
  }
  if (*err) cu_rel_error_1(*err);
  *err = replacement;
}

// An entry without its marks: whether it excludes, whether it names a group,
// and the name after the marks.
struct MemberEntry {
  bool excluded = false;
  bool group = false;
  const char* name = "";
};

// The marks are read in a fixed order, "-" before "+", and each at most once: "-+web" excludes the
// group "web", while "+-web" names a group "-web". The name points into the entry's own text, so
// the result must not outlive the list it came from.
MemberEntry parseEntry(const char* entry) {
  MemberEntry parsed;
  const char* rest = orEmpty(entry);
  if (*rest == '-') {
    parsed.excluded = true;
    ++rest;
  }
  if (*rest == '+') {
    parsed.group = true;
    ++rest;
  }
  parsed.name = rest;
  return parsed;
}

}  // namespace

// Whole entries are compared, marks included, so "web1" and "-web1" are no duplicates of each
// other. The set holds views into the list's strings and copies nothing; a null list has no
// duplicates.
int checkForDuplicateStrings(const qz_array_t* list) {
  if (!list) return 0;
  std::unordered_set<std::string_view> seen;
  for (uint32_t i = 0; i < list->element_count; ++i)
    if (!seen.insert(orEmpty(list->elements[i].ptr_char)).second) return 1;
  return 0;
}

cu_error_t* NodeGroupRccp::groupNameError(const char* name, const char* operation) {
  // A group without a name could never enter the Noxel node-group table.
  if (name && *name) return nullptr;
  return pkg_error(kErrInvalidName, kMsgInvalidName, operation, nullptr);
}

std::string NodeGroupRccp::nameSelection(const char* name) {
  return quelt_rmf::formatSelection("Name==%s",
                                    quelt_rmf::quoteSelectionString(orEmpty(name)).c_str());
}

// Looked up by name on each call and not cached. The result is nullptr when there is no control
// point to ask or the class is not found, so each caller tests it before use.
ManagedNodeRccp* NodeGroupRccp::managedNodes() const {
  return getRmcp() ? dynamic_cast<ManagedNodeRccp*>(getRmcp()->findRccpByName("Vorda.ManagedNode"))
                   : nullptr;
}

std::vector<std::string> NodeGroupRccp::selectionHosts(const char* selection) {
  std::vector<std::string> hosts;
  // An empty selection returns before the class lookup, so a missing managed-node class throws
  // only for a group that really selects something.
  if (!selection || !*selection) return hosts;
  ManagedNodeRccp* nodes = managedNodes();
  if (!nodes || !nodes->resourceTable())
    throw quelt_rmf::RMRegistryError("the managed-node class does not exist");
  // The managed-node class's own lookup: "*" stands for every node, and a
  // selection it cannot evaluate is logged there and matches none.
  quelt_cu::OwnedValue members(QZ_CHAR_PTR_ARRAY, {});
  // The array is put under the owner at once, so it is also freed when building the host names
  // throws.
  members.value().ptr_array = nodes->selectStrMembers(selection);
  if (const qz_array_t* found = members.value().ptr_array) {
    hosts.reserve(found->element_count);
    for (uint32_t i = 0; i < found->element_count; ++i)
      hosts.emplace_back(orEmpty(found->elements[i].ptr_char));
  }
  return hosts;
}

// Returns 1 for a usable text and 0 for a refused one. Null, empty and "*" pass without being
// parsed, even when the managed-node class is missing.
int NodeGroupRccp::validateSelectStr(const char* selection) {
  if (!selection || !*selection || std::strcmp(selection, "*") == 0) return 1;
  // Every recomputation evaluates the text over every node: its length is
  // bounded where it enters.
  if (strnlen(selection, kMaxSelectStrLength + 1) > kMaxSelectStrLength) return 0;
  ManagedNodeRccp* nodes = managedNodes();
  if (!nodes || !nodes->resourceTable()) return 0;
  try {
    // The view is opened only to learn whether the text can be evaluated; its rows are not read. A
    // text that cannot be evaluated throws, which becomes 0 below.
    ScopedTable view =
        openScopedView(nodes->tree(), nodes->resourceTable(), {"Hostname"}, selection);
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

// Three results: 1 found, 0 not found, -1 when the lookup failed and err was set. Compare with 1
// or 0 explicitly, because -1 also counts as true.
int NodeGroupRccp::ngExist(const char* name, cu_error_t** err) {
  try {
    const std::string selection = nameSelection(name);
    ScopedRows rows(resourceTable(), selection.c_str());
    return rows.count() > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    setError(err, mappedError(e, "NodeGroupRccp::ngExist").release());
    return -1;
  }
}

// Unlike ngExist, a missing row is an error here (-1), not a 0, which is why validateMembers asks
// ngExist first.
int NodeGroupRccp::isValidateMembersSet(const char* name, cu_error_t** err) {
  try {
    const std::string selection = nameSelection(name);
    ScopedRows rows(resourceTable(), selection.c_str());
    if (rows.count() != 1) {
      setError(err, pkg_error(kErrUnexpected, kMsgUnexpected, "isValidateMembersSet", nullptr,
                              "isValidateMembersSet"));
      return -1;
    }
    ColumnValues stored({"ValidateNodes"});
    stored.readResultRow(resourceTable(), rows, 0);
    // Only the stored value 1 means validating; any other number counts as not set.
    return stored.value(0).val_uint32 == 1 ? 1 : 0;
  } catch (const std::exception& e) {
    setError(err, mappedError(e, "NodeGroupRccp::isValidateMembersSet").release());
    return -1;
  }
}

quelt_cu::OwnedValue NodeGroupRccp::getExpMemList(const char* name) {
  try {
    const std::string selection = nameSelection(name);
    ScopedRows rows(resourceTable(), selection.c_str());
    if (rows.count() != 1) return {};
    ColumnValues stored({"ExpMemberList"});
    stored.readResultRow(resourceTable(), rows, 0);
    // The row's values belong to stored, which ends with this block, so the caller gets a copy of
    // its own.
    return quelt_cu::OwnedValue::copyOf(stored.type(0), stored.value(0));
  } catch (const std::exception& e) {
    // The mapped error is held only to be released. The caller gets the same empty value as for a
    // missing group and cannot tell the two apart.
    quelt_cu::ErrorPtr err = mappedError(e, "NodeGroupRccp::getExpMemList");
    return {};
  }
}

// Scans the whole table, since the nested names sit inside the member arrays. Returns 1 at the
// first group that names this one, 0 for none and -1 on failure, so a caller must not read a
// nonzero result as "is a member".
int NodeGroupRccp::isMemberofOtherNG(const char* name) {
  const std::string_view wanted = orEmpty(name);
  try {
    ScopedRows rows(resourceTable());
    for (uint32_t row = 0; row < rows.count(); ++row) {
      ColumnValues stored({"Name", "MemberList"});
      stored.readResultRow(resourceTable(), rows, row);
      // The group's own row does not count as another group.
      if (wanted == orEmpty(stored.value(0).ptr_char)) continue;
      const qz_array_t* members = stored.value(1).ptr_array;
      for (uint32_t i = 0; members && i < members->element_count; ++i) {
        const MemberEntry entry = parseEntry(members->elements[i].ptr_char);
        // "+web" and "-+web" both count as a reference to the group "web"; a plain "web" is a host
        // entry and does not.
        if (entry.group && wanted == entry.name) return 1;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "NodeGroupRccp::isMemberofOtherNG");
    return -1;
  }
}

// Returns 1 when every entry passes, else 0 with err set for the first entry that fails; later
// entries are not looked at. A missing or empty list passes.
int NodeGroupRccp::validateMembers(const qz_value_t* members, uint32_t validate_nodes,
                                   const char* name, cu_error_t** err) {
  static constexpr const char* kOperation = "validateMembers";
  teskrminfo_trace("entering validateMembers %s", orEmpty(name));
  const qz_array_t* list = members ? members->ptr_array : nullptr;
  for (uint32_t i = 0; list && i < list->element_count; ++i) {
    const MemberEntry entry = parseEntry(list->elements[i].ptr_char);
    cu_error_t* found = nullptr;
    if (entry.group) {
      // A failed lookup (-1) has already filled found, so only the plain "no such group" result
      // (0) needs an error built here. The checks below follow the same pattern.
      const int exists = ngExist(entry.name, &found);
      if (exists == 0)
        found = pkg_error(kErrMember, kMsgNotAGroup, kOperation, nullptr, entry.name);
      if (exists != 1) {
        setError(err, found);
        return 0;
      }
      // The cycle check needs a group to lead back to, so it is skipped when name is null. It is
      // also skipped for an excluded group such as "-+web".
      if (!entry.excluded && name) {
        const int cyclic = checkForCyclicDep(name, entry.name, &found);
        if (cyclic == 1) found = pkg_error(kErrMember, kMsgCyclic, kOperation, nullptr, entry.name);
        if (cyclic != 0) {
          setError(err, found);
          return 0;
        }
      }
      // A validating group may name only groups that validate as well; otherwise unchecked host
      // names could enter it through the nested group.
      if (validate_nodes == 1) {
        const int validating = isValidateMembersSet(entry.name, &found);
        if (validating == 0)
          found = pkg_error(kErrMember, kMsgNotValidating, kOperation, nullptr, entry.name);
        if (validating != 1) {
          setError(err, found);
          return 0;
        }
      }
    } else if (validate_nodes == 1) {
      ManagedNodeRccp* nodes = managedNodes();
      // Without the managed-node class no host can be confirmed, so each host entry of a
      // validating group is refused. Excluded hosts are checked in the same way.
      const int exists = nodes ? nodes->hostnameExists(entry.name, &found) : 0;
      if (exists == 0) found = pkg_error(kErrMember, kMsgNotANode, kOperation, nullptr, entry.name);
      if (exists != 1) {
        setError(err, found);
        return 0;
      }
    }
  }
  teskrminfo_trace("leaving validateMembers %s", orEmpty(name));
  return 1;
}

// Adds to the lists as it reads, so after a -1 they may hold part of the group's members. A group
// whose row is not found is a failure, not an empty group.
int NodeGroupRccp::collectMembers(const char* name, UniqueNameList& groups, UniqueNameList& hosts,
                                  UniqueNameList* del_groups, UniqueNameList* del_hosts,
                                  uint32_t evaluate) {
  try {
    const std::string selection = nameSelection(name);
    ScopedRows rows(resourceTable(), selection.c_str());
    if (rows.count() != 1) return -1;
    ColumnValues stored({"MemberList", "SelectStr", "ExpMemberList"});
    stored.readResultRow(resourceTable(), rows, 0);
    const qz_array_t* members = stored.value(0).ptr_array;
    for (uint32_t i = 0; members && i < members->element_count; ++i) {
      const MemberEntry entry = parseEntry(members->elements[i].ptr_char);
      // The entry "-+db" puts "db" on del_groups when both exclusion lists are given, and on
      // groups when they are not.
      const bool apply_exclusion = entry.excluded && del_groups && del_hosts;
      UniqueNameList& target = entry.group ? (apply_exclusion ? *del_groups : groups)
                                           : (apply_exclusion ? *del_hosts : hosts);
      if (target.add(entry.name) < 0) return -1;
    }
    const char* select = stored.value(1).ptr_char;
    if (select && *select) {
      // With evaluate the selection is run against the managed nodes now. Without it the group's
      // stored ExpMemberList stands in, so the result is as fresh as that group's last
      // recomputation.
      if (evaluate) {
        for (const std::string& host : selectionHosts(select))
          if (hosts.add(host.c_str()) < 0) return -1;
      } else if (const qz_array_t* expanded = stored.value(2).ptr_array) {
        for (uint32_t i = 0; i < expanded->element_count; ++i)
          if (hosts.add(orEmpty(expanded->elements[i].ptr_char)) < 0) return -1;
      }
    }
    return 1;
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "NodeGroupRccp::getandAddMembersToLst");
    return -1;
  }
}

int NodeGroupRccp::walkGroups(UniqueNameList& groups, UniqueNameList& hosts,
                              const char* trace_label) {
  // The list grows while it is walked: groups found in one row are reached later through next.
  // Names are unique in it, so a cycle still ends: if A holds "+B" and B holds "+A", the walk
  // visits A and B and stops.
  for (strent* node = groups.head(); node; node = node->next) {
    if (trace_label) teskrminfo_trace("%s", trace_label);
    teskrminfo_trace("entering getandAddMembersToLst %s", node->str);
    // Evaluation is off for every group reached here; selections count through their stored
    // expansion. One unreadable or missing group ends the whole walk with -1.
    if (collectMembers(node->str, groups, hosts, nullptr, nullptr, 0) != 1) return -1;
    teskrminfo_trace("leaving getandAddMembersToLst %s", node->str);
  }
  return 1;
}

int NodeGroupRccp::getandAddMembersToLst(const char* name, strent** groups, strent** hosts,
                                         uint32_t evaluate) {
  teskrminfo_trace("entering getandAddMembersToLst %s", orEmpty(name));
  // The caller's lists are taken over, extended and handed back through the same pointers, on
  // failure too, so the caller must free them whatever the result. Neither pointer itself may be
  // null.
  UniqueNameList group_list(*groups);
  UniqueNameList host_list(*hosts);
  const int rc = collectMembers(name, group_list, host_list, nullptr, nullptr, evaluate);
  *groups = group_list.release();
  *hosts = host_list.release();
  if (rc == 1) teskrminfo_trace("leaving getandAddMembersToLst %s", orEmpty(name));
  return rc;
}

int NodeGroupRccp::getandAddDelMembersToLst(const char* name, strent** groups, strent** hosts,
                                            strent** del_groups, strent** del_hosts,
                                            uint32_t evaluate) {
  teskrminfo_trace("entering getandAddDelMembersToLst %s", orEmpty(name));
  // All four lists are taken over and handed back as in getandAddMembersToLst, again also after a
  // failure.
  UniqueNameList group_list(*groups), host_list(*hosts);
  UniqueNameList del_group_list(*del_groups), del_host_list(*del_hosts);
  const int rc =
      collectMembers(name, group_list, host_list, &del_group_list, &del_host_list, evaluate);
  *groups = group_list.release();
  *hosts = host_list.release();
  *del_groups = del_group_list.release();
  *del_hosts = del_host_list.release();
  if (rc == 1) teskrminfo_trace("leaving getandAddDelMembersToLst %s", orEmpty(name));
  return rc;
}

// Collects every group that can be reached from nested and looks for changed among them. If A is
// to gain "+B", B holds "+C" and C holds "+A", the walk yields B, C, A and the answer is 1. A
// group nested in itself is found too, because nested is the first entry of the list.
int NodeGroupRccp::checkForCyclicDep(const char* changed, const char* nested, cu_error_t** err) {
  UniqueNameList groups;
  // The walk needs somewhere to put hosts; they are dropped on return.
  UniqueNameList scratch_hosts;
  if (groups.add(orEmpty(nested)) < 0 || walkGroups(groups, scratch_hosts, nullptr) != 1) {
    setError(err, pkg_error(kErrUnexpected, kMsgUnexpected, "checkForCyclicDep", nullptr,
                            "checkForCyclicDep"));
    return -1;
  }
  return groups.contains(orEmpty(changed)) ? 1 : 0;
}
