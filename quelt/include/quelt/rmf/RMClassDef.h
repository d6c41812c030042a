// Class-definition record: one static record per resource class that a
// resource manager hands to the framework. It names the class, its attribute
// tables and the attribute-id sets that a define request is checked against.
// A class control point constructed from it gets its tables from the
// framework (replicated ones when the class is in a replication object's
// object list), and the framework's default define, undefine, query and set
// serve the class from them.
#ifndef QUELT_RMF_RMCLASSDEF_H
#define QUELT_RMF_RMCLASSDEF_H

#include <cstdint>

#include "quelt/rmf/RMTable.h"

namespace quelt_rmf {

// Attribute-id set: id n is bit (n mod 8) of byte (n div 8), lowest bit
// first; the set has as many bytes as the persistent resource table needs.
using RMAttrIdSet = const uint8_t*;

// True when id is in the set of a table of attribute_count entries.
inline bool RMAttrIdSetHas(RMAttrIdSet set, uint32_t attribute_count, uint32_t id) {
  return set && id < attribute_count && (set[id / 8] >> (id % 8)) & 1;
}

// The 17 words of a class definition, in this order.
struct RMClassDef {
  const char* className;
  uint32_t classWord;               // handed to the framework unchanged
  RMAttrIdSet invalidDefineAttrs;   // a define may not carry these
  RMAttrIdSet requiredDefineAttrs;  // a define must carry these
  RMAttrIdSet requiredRcpAttrs;     // handed to createRCP with the handle
  const RMPersAttrDefs* persClassAttrs;
  uint32_t persClassAttrCount;
  const RMPersAttrDefs* persResAttrs;
  uint32_t persResAttrCount;
  const RMDynAttrDefs* dynClassAttrs;
  uint32_t dynClassAttrCount;
  const RMDynAttrDefs* dynResAttrs;
  uint32_t dynResAttrCount;
  uintptr_t reserved[4];  // 0
};

// One entry of a replication object's object list: {0xff, object number,
// class definition}. The object number names the class in the replicated log
// (stable across releases); 0xff is the entry's kind.
struct RMObjectListEntry {
  uint32_t kind;  // kRMObjectListClass
  uint32_t objectNumber;
  const RMClassDef* classDef;
};

constexpr uint32_t kRMObjectListClass = 0xff;

}  // namespace quelt_rmf

#endif
