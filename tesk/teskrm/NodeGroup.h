// The node-group class Vorda.NodeGroup: named groups of managed nodes, one
// row of "/Vorda/NodeGroup/Resources" and one NodeGroupRcp per group.
//
// NodeGroupRccp is split by concern into files of its own:
//   NodeGroupTables.cc       the definition tables of the class
//   NodeGroupRccp.cc         construction, destruction, define and undefine
//   NodeGroupChecks.cc       row lookups and the checks of member lists and
//                            selection strings
//   NodeGroupExpansion.cc    expanded member lists, their recomputation, the
//                            managed-node callbacks and the two schedules
//   NodeGroupNoxelTable.cc   the Noxel daemon's node-group table
//   NodeGroupRcp.cc          the resource: set, actions and reports
//
// Every name put into a selection goes through
// quelt_rmf::quoteSelectionString, so a group or host name of any content
// selects exactly the row of that name.
//
// Lock order: the managed-node class lock before the node-group class lock,
// never the reverse; nothing here takes the managed-node class lock.
#ifndef KELMO_TESK_TESKRM_NODEGROUP_H
#define KELMO_TESK_TESKRM_NODEGROUP_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/strutil.h"
#include "quelt/cu/owned_value.h"
#include "quelt/di/di.h"
#include "quelt/rmf/RMSchedule.h"
#include "tesk/teskrm/ClassPattern.h"
#include "tesk/teskrm/NodeGroupCallbacks.h"
#include "tesk/teskrm/NodeGroupRefusals.h"
#include "tesk/teskrm/ResourcePattern.h"

class TESKRMRmcp;
class ManagedNodeRccp;
class NodeGroupRcp;
class UniqueNameList;

// Ids of the persistent resource attributes.
enum NodeGroupAttributeId : int32_t {
  kNGResourceHandle = 0,
  kNGVariety = 1,
  kNGName = 2,
  kNGValidateNodes = 3,
  kNGMemberList = 4,
  kNGSelectStr = 5,
  kNGExpMemberList = 6,
  kNGNodeIDs = 7,
  kNGAttributeCount = 8,
};

// Ids of the dynamic resource attributes.
enum NodeGroupDynamicId : int32_t {
  kNGDynConfigChanged = 0,
  kNGDynMembershipChanged = 1,
  kNGDynamicCount = 2,
};

// Ids of the resource actions.
enum NodeGroupActionId : int32_t {
  kNGGetMembers = 0,
  kNGAddMembers = 1,
  kNGRemMembers = 2,
  kNGActionCount = 3,
};

namespace node_group_tables {
extern const quelt_rmf::RMPersAttrDefs persResAttrs[kNGAttributeCount];
extern const quelt_rmf::RMDynAttrDefs dynResAttrs[kNGDynamicCount];
extern const quelt_rmf::RMActionDefs resActions[kNGActionCount];
}  // namespace node_group_tables
// Bit n stands for attribute id n.
constexpr uint8_t NodeGroupReqdAttrList = 0x04;
constexpr uint8_t NodeGroupInvAttrList = 0x43;
quelt_rmf2v::RMClassDefinition nodeGroupClassDefinition();

// 1 when two entries of the string array are equal, else 0.
int checkForDuplicateStrings(const qz_array_t* list);

class NodeGroupRccp : public ClassPatternRccp, public NodeGroupCallbacks {
 public:
  NodeGroupRccp(const char* class_name, int object_type, TESKRMRmcp* rmcp);
  ~NodeGroupRccp() override;

  void defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                      const qz_structured_data_t* options, const rm_attribute_value_t* values,
                      uint32_t count) override;
  void undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                         const qz_structured_data_t* options, const qz_resource_handle_t* handles,
                         uint32_t count) override;

  // ---- Lookups and checks (run under the caller's class lock) ----
  int ngExist(const char* name, cu_error_t** err);
  int isValidateMembersSet(const char* name, cu_error_t** err);
  int isMemberofOtherNG(const char* name);
  int validateMembers(const qz_value_t* members, uint32_t validate_nodes, const char* name,
                      cu_error_t** err);
  // Takes no lock: define and set run it before they take the class lock,
  // so that parsing a long text holds up no other request of the class. A
  // text longer than kMaxSelectStrLength is refused before it is parsed.
  int validateSelectStr(const char* selection);
  static constexpr size_t kMaxSelectStrLength = 64 * 1024;
  int checkForCyclicDep(const char* changed, const char* nested, cu_error_t** err);
  int getandAddMembersToLst(const char* name, strent** groups, strent** hosts, uint32_t evaluate);
  int getandAddDelMembersToLst(const char* name, strent** groups, strent** hosts,
                               strent** del_groups, strent** del_hosts, uint32_t evaluate);
  quelt_cu::OwnedValue getExpMemList(const char* name);
  // The entries' string pointers (into value) in a new array that the
  // caller frees with free(); nullptr and 0 for a missing or empty list.
  const char** getNodeList(const qz_value_t* exp_member_list, uint32_t* count);

  // ---- Recomputation ----
  void updateExpMemListAll(int genConfigChange, int genMemChange, const char* excludeNG);
  void updateExpMemListAllSlctStrNG(int genConfigChange, int genMemChange, const char* excludeNG);
  void updateExpMemListAllmemListNG(int genConfigChange, int genMemChange, const char* excludeNG);
  void updateExpMemListAllWithLock();
  void scheduleUpdateExpMemList();
  void scheduleTableSync();
  static void delayedUpdateExpList(void* controlPoint);
  static void tableSync(void* controlPoint);

  // ---- What the managed-node class calls ----
  void nodeAddCB() override;
  void nodeAttrChangeCB() override;
  void nodeDelOrChangeCB(const char* old_host_name, const char* new_host_name) override;

  // ---- The Noxel daemon's node-group table ----
  int sendAllNodeGroupsNoxelD();
  int addNodeGroupNoxelD(const char* name);
  int updateNodeGroupNoxelD(const char* name, const char* new_name);
  int removeNodeGroupNoxelD(const char* name);
  int updateNoxelNGInfo(di_table_op_t kind, const char* name, const char* const* members,
                        uint32_t count);
  // After a single-group call that failed for a busy or unreachable table:
  // a whole push some seconds ahead (one pending at a time), scheduled again
  // until a push succeeds.
  void scheduleNoxelResend();
  static void resendNoxelTable(void* controlPoint);

  // ---- Used by the class's resources ----
  // Host names of the managed nodes that the selection picks, in table
  // order ("*": every node), through the managed-node class's
  // selectStrMembers; none when it cannot be evaluated (logged there).
  // Throws when the managed-node class does not exist.
  std::vector<std::string> selectionHosts(const char* selection);
  // The refusal of an empty or missing group name (nullptr for any other).
  static cu_error_t* groupNameError(const char* name, const char* operation);
  // "Name==<quoted name>".
  static std::string nameSelection(const char* name);
  // Writes the row of the handle and syncs the table at once.
  void writeAndSync(const qz_resource_handle_t& handle, const ColumnWrite& write);
  NodeGroupRcp* rcpOf(const qz_resource_handle_t& handle);

 private:
  void loadResources();
  ManagedNodeRccp* managedNodes() const;
  // Collects one group's members; with deletions, "-" entries go to the
  // exclusion lists, without them the marks are stripped.
  int collectMembers(const char* name, UniqueNameList& groups, UniqueNameList& hosts,
                     UniqueNameList* del_groups, UniqueNameList* del_hosts, uint32_t evaluate);
  // Walks groups from its head, collecting every reached group's members.
  // trace_label (may be nullptr) is traced before each group.
  int walkGroups(UniqueNameList& groups, UniqueNameList& hosts, const char* trace_label);
  // One pass of the recomputation: every group but excludeNG, or only those
  // that nest others; pass names the trace lines and the log record.
  void updatePass(const char* pass, bool nesting_only, const char* leaving, int genConfigChange,
                  int genMemChange, const char* excludeNG);
  // Offers one entry to an open transaction; a refusal of the entry itself
  // is noted in refused_entries_. The table's code.
  int offerGroupEntry(di_table_handle_t txn, const char* operation, const std::string& name,
                      const std::vector<const char*>& members);
  int checkDefineAttribute(const rm_attribute_value_t& value, bool selection_valid,
                           cu_error_t** err);
  // validateSelectStr of every SelectStr string among the values (true for
  // the others), run before a request takes the class lock.
  std::vector<bool> checkSelections(const rm_attribute_value_t* values, uint32_t count);
  void rollbackDefine(const qz_resource_handle_t& handle, const char* name, bool row_added,
                      bool noxel_added);
  // The row ids the class's row selection keeps: true when node_ids holds
  // this node's id or no row selection is in use.
  bool keepsRow(const qz_value_t& node_ids) const;
  quelt_rmf2v::RMOperationHandle addOperation(const char* name, quelt_rmf2v::RMScheduleFunc func);
  void removeOperation(quelt_rmf2v::RMOperationHandle handle);
  friend class NodeGroupRcp;

  // The scheduler and the two pending handles are reached only under
  // schedule_mutex_: the callbacks schedule from the managed-node class's
  // threads while a scheduled run clears its handle on the scheduler thread.
  std::mutex schedule_mutex_;
  std::unique_ptr<quelt_rmf2v::RMSchedule> scheduler_;
  quelt_rmf2v::RMOperationHandle pending_table_sync_ = 0;
  quelt_rmf2v::RMOperationHandle pending_update_ = 0;
  quelt_rmf2v::RMOperationHandle pending_resend_ = 0;
  RefusedGroupEntries refused_entries_;
  std::string row_selection_;
};

class NodeGroupRcp : public ResourcePatternRcp {
 public:
  NodeGroupRcp(const qz_resource_handle_t* handle, NodeGroupRccp* rccp, uint32_t variety);
  ~NodeGroupRcp() override;

  void setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                          const rm_attribute_value_t* values, uint32_t count) override;
  void invokeAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                    const qz_structured_data_t* input) override;

  // ---- Membership ----
  qz_array_t* retExpandedMemberList(uint32_t evaluate);
  void updateExpMemList(int genConfigChange, int genMemChange);
  static int getDifference(const qz_array_t* old_list, const qz_array_t* new_list,
                           qz_array_t** added, qz_array_t** deleted);
  int containsNG();
  void reportConfigChange() { reportConfigChanged(); }
  void reportMembershipChange(const qz_array_t* added, const qz_array_t* deleted,
                              const qz_array_t* current);
  void notifyMembershipChange(const qz_value_t& member_list);
  void notifyExpMembershipChange(const qz_value_t& exp_member_list);

  // ---- Stored values ----
  int isMemListAttrSet(cu_error_t** err);
  int isSelectStrAttrSet(cu_error_t** err);
  int isValidateMembersSet(cu_error_t** err);
  static int strInList(const char* text, const qz_array_t* list);

  NodeGroupRccp* nodeGroupRccp() const;

 protected:
  quelt_cu::OwnedValue dynamicAttributeValue(int32_t id) override;

 private:
  void returnMembers(quelt_rmf2v::RMActionResponse* response, int32_t action);
  cu_error_t* addMembers(const qz_structured_data_t* input);
  cu_error_t* remMembers(const qz_structured_data_t* input);
  // What AddMembers (adding) and RemMembers share: the input checks, the
  // selection-group refusal and the write of the new list.
  cu_error_t* changeMembers(const qz_structured_data_t* input, bool adding);
  // Writes a new member list and brings the expansion, the reports and the
  // groups that nest this one up to date (AddMembers and RemMembers).
  void applyMemberList(const char* name, const std::vector<std::string>& members);
  std::string readName();

  // Set only while a MembershipChanged report is pushed; not owned.
  const qz_array_t* pending_added_ = nullptr;
  const qz_array_t* pending_deleted_ = nullptr;
  const qz_array_t* pending_current_ = nullptr;
};

// The factory of the daemon's class table.
quelt_rmf2v::RMRccp* initNodeGroup(const char* class_name, int object_type, TESKRMRmcp* rmcp);

#endif
