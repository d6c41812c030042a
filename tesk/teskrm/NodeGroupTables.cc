// The definition tables of Vorda.NodeGroup.
#include "tesk/teskrm/NodeGroup.h"

namespace node_group_tables {

namespace {

// Set through the 64-bit member although the attribute is QZ_UINT32; for 0 the 32-bit member reads
// the same. A group stored with 0 has validation off, and setAttributeValues then refuses a
// SelectStr for it.
const qz_value_t kDefValidateNodes = [] {
  qz_value_t v;
  v.val_uint64 = 0;
  return v;
}();

// NodeGroupRcp::dynamicAttributeValue fills the elements by position, so order, types and the
// count of 5 must change together with it.
const quelt_rmf::RMSdElementDef kMembershipChangedElements[5] = {
    {QZ_INT32, "AddCount"},
    {QZ_INT32, "DelCount"},
    {QZ_CHAR_PTR_ARRAY, "AddList"},
    {QZ_CHAR_PTR_ARRAY, "DelList"},
    {QZ_CHAR_PTR_ARRAY, "CurrentList"},
};
const quelt_rmf::RMSdDef MembershipChanged_sd_dr = {5, kMembershipChangedElements};

// Shared by the three actions. membersInput insists on the same shape: one element of type
// QZ_CHAR_PTR_ARRAY.
const quelt_rmf::RMSdElementDef kMembersElement[1] = {{QZ_CHAR_PTR_ARRAY, "Members"}};
const quelt_rmf::RMSdDef GetMembers_out_ra = {1, kMembersElement};
const quelt_rmf::RMSdDef AddMembers_in_ra = {1, kMembersElement};
const quelt_rmf::RMSdDef RemMembers_in_ra = {1, kMembersElement};

}  // namespace

// Indexed by attribute id, so a row's position is part of its meaning. The set request also takes
// the column name of the registry row from here.
const quelt_rmf::RMPersAttrDefs persResAttrs[kNGAttributeCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, kVarietyOne, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, kVarietyOne, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, kVarietyOne, 0},
    {"ValidateNodes", QZ_UINT32, 0, &kDefValidateNodes, 1, 0x2b, kVarietyOne, 0},
    {"MemberList", QZ_CHAR_PTR_ARRAY, 0, nullptr, 0, 0x0b, kVarietyOne, 0},
    {"SelectStr", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},
    {"ExpMemberList", QZ_CHAR_PTR_ARRAY, 0, nullptr, 0, 0x31, kVarietyOne, 0},
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x2a, kVarietyOne, 0},
};

const quelt_rmf::RMDynAttrDefs dynResAttrs[kNGDynamicCount] = {
    {"ConfigChanged", QZ_UINT32, nullptr, 2, 1, kVarietyOne, 0},
    {"MembershipChanged", QZ_SD_PTR, &MembershipChanged_sd_dr, 2, 1, kVarietyOne, 0},
};

// A null definition marks a direction without data: GetMembers takes no input, AddMembers and
// RemMembers return no output.
const quelt_rmf::RMActionDefs resActions[kNGActionCount] = {
    {"GetMembers", nullptr, &GetMembers_out_ra, 1, 2, 0},
    {"AddMembers", &AddMembers_in_ra, nullptr, 1, 2, 0},
    {"RemMembers", &RemMembers_in_ra, nullptr, 1, 2, 0},
};

}  // namespace node_group_tables

quelt_rmf2v::RMClassDefinition nodeGroupClassDefinition() {
  quelt_rmf2v::RMClassDefinition definition =
      patternClassDefinition(node_group_tables::persResAttrs, kNGAttributeCount,
                             node_group_tables::dynResAttrs, kNGDynamicCount);
  // patternClassDefinition takes just the two attribute tables, so the actions are attached
  // afterwards.
  definition.resource_actions = node_group_tables::resActions;
  definition.resource_action_count = kNGActionCount;
  return definition;
}
