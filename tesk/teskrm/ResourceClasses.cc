/*
 * Two constant tables steer class creation: one pairs a class name with the factory of its control
 * point, the other gives the creation order at start-up with an error text per class. The
 * accessors return spans over static storage, so the views stay valid while the program runs.
 */
#include "tesk/teskrm/ResourceClasses.h"

#include <array>

#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeAuthenticate.h"
#include "tesk/teskrm/NodeGroup.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace {

// Rows are added here as the classes are built, in this order:
// Vorda.TeskCtrl, Vorda.MNNetworkInterface, Vorda.ManagedNode,
// Vorda.NodeAuthenticate, Vorda.NodeGroup.
constexpr std::array<ResourceClassEntry, 5> kResourceClasses = {{
    {"Vorda.TeskCtrl", &initTeskCtrl},
    {"Vorda.MNNetworkInterface", &initMNNetworkInterface},
    {"Vorda.ManagedNode", &initManagedNode},
    {"Vorda.NodeAuthenticate", &initNodeAuthenticate},
    {"Vorda.NodeGroup", &initNodeGroup},
}};

// Not the row order of the table above: Vorda.NodeAuthenticate is created second here but stands
// fourth there.
constexpr std::array<StartupClass, 5> kStartupOrder = {{
    {"Vorda.TeskCtrl", "new TeskCtrl"},
    {"Vorda.NodeAuthenticate", "new NodeAuthenticate"},
    {"Vorda.MNNetworkInterface", "new MNNetworkIface"},
    {"Vorda.ManagedNode", "new ManagedNode"},
    {"Vorda.NodeGroup", "new NodeGroup"},
}};

}  // namespace

std::span<const ResourceClassEntry> resourceClasses() {
  return kResourceClasses;
}

std::span<const StartupClass> startupClassOrder() {
  return kStartupOrder;
}
