// The definition tables of Vorda.ManagedNode. An attribute's id is its
// position in its table; the ids that code names are in ManagedNode.h.
#include <cctype>

#include "tesk/teskrm/ManagedNode.h"

namespace {

// The framework supplies no default for ConsoleSerialSpeed (has-default 0);
// the entry carries the usual speed for the define checks.
const qz_value_t kDefConsoleSerialSpeed = [] {
  qz_value_t v;
  // All eight bytes are cleared first because the next line sets only the 32-bit member; code that
  // copies the whole value then finds no leftover bytes.
  v.val_uint64 = 0;
  v.val_uint32 = 9600;
  return v;
}();

// Each element array is paired with a count written by hand in the definition after it. The two
// have to change together, since too high a count would let a reader run past the array and too
// low a one would hide its last elements.
const quelt_rmf::RMSdElementDef kNumResourcesOutput[] = {{QZ_UINT32, "NumNodesInDomain"}};
const quelt_rmf::RMSdDef kNumResourcesOutputDef = {1, kNumResourcesOutput};
const quelt_rmf::RMSdElementDef kSyncDataInput[] = {{QZ_UINT32, "OperationFlag"}};
const quelt_rmf::RMSdDef kSyncDataInputDef = {1, kSyncDataInput};
const quelt_rmf::RMSdElementDef kSyncDataOutput[] = {{QZ_UINT32, "Status"},
                                                     {QZ_CHAR_PTR, "Hostname"}};
const quelt_rmf::RMSdDef kSyncDataOutputDef = {2, kSyncDataOutput};

}  // namespace

// A new attribute goes at the end: a row inserted in the middle would move each later row to
// another id, away from the constants in ManagedNode.h and the trailing numbers here. The rows run
// from 0 to 58, so 59 in all. The size comes from kMNAttributeCount, so a surplus row does not
// compile, while a forgotten one leaves a zero-filled last entry with a null name.
const quelt_rmf::RMPersAttrDefs persResAttrs[kMNAttributeCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, kVarietyOne, 0},             // 0
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, kVarietyOne, 0},                             // 1
    {"Hostname", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, kVarietyOne, 0},                          // 2
    {"InstallAdapterMacaddr", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},             // 3
    {"HWType", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                            // 4
    {"HWModel", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                           // 5
    {"HWSerialNum", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                       // 6
    {"LParID", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                            // 7
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x33, kVarietyOne, 0},                              // 8
    {"ConsolePortNum", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                    // 9
    {"ConsoleServerName", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                 // 10
    {"HWControlPoint", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                    // 11
    {"HWControlNodeId", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                   // 12
    {"InstallOSName", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                     // 13
    {"InstallDistributionVersion", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},        // 14
    {"InstallDistributionName", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},           // 15
    {"InstallKernelVersion", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},              // 16
    {"InstallDiskType", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                   // 17
    {"InstallDisk", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                       // 18
    {"InstallMethod", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                     // 19
    {"UniversalId", QZ_UINT64, 0, nullptr, 0, 0x0a, kVarietyOne, 0},                         // 20
    {"ConsoleMethod", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                     // 21
    {"ConsoleServerNumber", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},               // 22
    {"PowerMethod", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                       // 23
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x2a, kVarietyOne, 0},                       // 24
    {"LastCFMUpdateTime", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                 // 25
    {"AllowManageRequest", QZ_UINT32, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                  // 26
    {"ManagementServer", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                  // 27
    {"InstallPkgArchitecture", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},            // 28
    {"InstallKelmoVersion", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},               // 29
    {"InstallAdapterType", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                // 30
    {"InstallAdapterSpeed", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},               // 31
    {"InstallAdapterDuplex", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},              // 32
    {"Mode", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                              // 33
    {"KelmoVersion", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                      // 34
    {"UpdatenodeFailed", QZ_INT32, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                     // 35
    {"UserComment", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                       // 36
    {"ConsoleSerialDevice", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},               // 37
    {"InstallServer", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                     // 38
    {"InstallTemplate", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                   // 39
    {"InstallAdapterGateway", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},             // 40
    {"InstallAdapterNetmask", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},             // 41
    {"ControlFlag", QZ_UINT32, 0, nullptr, 0, 0x0a, kVarietyOne, 0},                         // 42
    {"ConsoleSerialSpeed", QZ_UINT32, 0, &kDefConsoleSerialSpeed, 0, 0x0b, kVarietyOne, 0},  // 43
    {"ConnectivityIPAddrs", QZ_CHAR_PTR_ARRAY, 0, nullptr, 0, 0x0a, kVarietyOne, 0},         // 44
    {"StorageFacilityImageID", QZ_CHAR_PTR, 0, nullptr, 0, 0x0a, kVarietyOne, 0},            // 45
    {"InstallAdapterName", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                // 46
    {"NFSServer", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                         // 47
    {"InstallAdapterHostname", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},            // 48
    {"InstallServerAKBNode", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},              // 49
    {"InstallServiceLevel", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},               // 50
    {"UUID", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                              // 51
    {"FWSvcProc", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                         // 52
    {"FWSysBIOS", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                         // 53
    {"PhysicalLocation", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                  // 54
    {"Properties", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                        // 55
    {"AdapterStanzaFile", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},                 // 56
    {"LICManagedSystemLevel", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},             // 57
    {"LICPowerSubsystemLevel", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVarietyOne, 0},            // 58
};

// These ids are counted apart from the persistent ones, so ConfigChanged is 0 and InstallStatus is
// 4. A new row needs a higher kMNDynamicCount.
const quelt_rmf::RMDynAttrDefs dynResAttrs[kMNDynamicCount] = {
    {"ConfigChanged", QZ_UINT32, nullptr, 2, 1, kVarietyOne, 0},
    {"Status", QZ_UINT32, nullptr, 2, 1, kVarietyOne, 0},
    {"PowerStatus", QZ_UINT32, nullptr, 2, 1, kVarietyOne, 0},
    {"ChangedAttributes", QZ_CHAR_PTR_ARRAY, nullptr, 2, 1, kVarietyOne, 0},
    {"InstallStatus", QZ_CHAR_PTR, nullptr, 2, 1, kVarietyOne, 0},
};

const quelt_rmf::RMActionDefs classActions[1] = {
    {"getNumResources", nullptr, &kNumResourcesOutputDef, 1, kVarietyOne, 0},
};

const quelt_rmf::RMActionDefs resActions[1] = {
    {"SyncData", &kSyncDataInputDef, &kSyncDataOutputDef, 1, kVarietyOne, 0},
};

// Hostname must be given at define; ResourceHandle, Variety and Name may not.
const uint32_t ManagedNodeReqdAttrList[2] = {1u << kMNHostname, 0};
// One 32-bit word cannot cover 59 attributes, hence two. ResourceHandle 0, Variety 1 and Name 8
// give 1 + 2 + 256 = 0x103 in the first word. An id of 32 or more belongs in the second word,
// shifted by id - 32, since shifting a 32-bit value by 32 or more is undefined.
const uint32_t ManagedNodeInvAttrList[2] = {
    (1u << kMNResourceHandle) | (1u << kMNVariety) | (1u << kMNName), 0};

// Takes the attribute tables through patternClassDefinition and then adds the actions. The action
// members refer to the arrays above, which exist for the whole run of the program, so the
// definition can be returned by value.
quelt_rmf2v::RMClassDefinition managedNodeClassDefinition() {
  quelt_rmf2v::RMClassDefinition definition =
      patternClassDefinition(persResAttrs, kMNAttributeCount, dynResAttrs, kMNDynamicCount);
  definition.class_actions = classActions;
  // The action counts are literals: a row added to classActions or resActions also needs the
  // matching count raised here.
  definition.class_action_count = 1;
  definition.resource_actions = resActions;
  definition.resource_action_count = 1;
  return definition;
}

// Returns 1 when mode starts with MinManaged in any mix of upper and lower case, else 0; null
// gives 0. Text after the tenth character is not looked at, so both "minmanaged" and "MinManaged2"
// give 1.
int isModeMinManaged(const char* mode) {
  static constexpr char kMinManaged[] = "MinManaged";
  if (!mode) return 0;
  // sizeof includes the terminating zero and is 11 here, so i runs from 0 to 9, once for each of
  // the ten letters.
  for (size_t i = 0; i + 1 < sizeof kMinManaged; ++i) {
    // A shorter mode ends here: for "Min" the zero at index 3 stops the loop before anything
    // beyond the text is read.
    if (mode[i] == '\0') return 0;
    // tolower accepts only EOF and values that an unsigned char can hold; without the casts a byte
    // above 127 could arrive as a negative number where char is signed.
    if (std::tolower(static_cast<unsigned char>(mode[i])) !=
        std::tolower(static_cast<unsigned char>(kMinManaged[i])))
      return 0;
  }
  return 1;
}

// Tests form only: the text must be non-empty and free of white space and control characters.
// "node 1" fails at its blank, while "node_1" passes, as neither length nor DNS syntax is checked.
// checkNewHostname calls this first, so a null or malformed name does not reach its lookup of
// existing nodes.
bool isWellFormedHostname(const char* host_name) {
  if (!host_name || !*host_name) return false;
  for (const char* c = host_name; *c; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (std::isspace(byte) || std::iscntrl(byte)) return false;
  }
  return true;
}
