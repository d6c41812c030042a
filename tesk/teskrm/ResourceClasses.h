// The class table of the node-management daemon: for each resource class it
// publishes, the factory of its class control point. The table holds only
// the classes that are built; createRCCP answers any other name as not
// recognised.
#ifndef KELMO_TESK_TESKRM_RESOURCECLASSES_H
#define KELMO_TESK_TESKRM_RESOURCECLASSES_H

#include <span>

namespace quelt_rmf2v {
class RMRccp;
}
class TESKRMRmcp;

// Creates the class control point of one class with exactly these arguments;
// an exception from the constructor passes through.
using RccpFactory = quelt_rmf2v::RMRccp* (*)(const char* class_name, int object_type,
                                             TESKRMRmcp* rmcp);

struct ResourceClassEntry {
  const char* name;
  RccpFactory factory;
};

// The daemon's class table, searched in row order.
std::span<const ResourceClassEntry> resourceClasses();
// The order in which start-up creates the classes, with the text of the
// operation error raised when one cannot be created.
struct StartupClass {
  const char* name;
  const char* failure_text;
};
std::span<const StartupClass> startupClassOrder();

#endif
