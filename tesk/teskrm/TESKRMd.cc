// Entry point of the node-management daemon Vorda.TESKRMd. It takes no
// arguments (--help prints its usage and starts nothing); everything it needs
// is fixed or read from its resource classes.
#include "quelt/cu/daemon_arguments.h"
#include "tesk/teskrm/Startup.h"

namespace {

constexpr const char* kUsage =
    "Usage: Vorda.TESKRMd\n"
    "The node-management daemon: serves the classes Vorda.ManagedNode,\n"
    "Vorda.NodeGroup, Vorda.TeskCtrl, Vorda.NodeAuthenticate and\n"
    "Vorda.MNNetworkInterface through the node's Noxel daemon (qznoxeld must be\n"
    "running under the same $QUELT_ROOT). It takes no arguments and no\n"
    "configuration file; it traces to $QUELT_ROOT/var/qz/log/trace/Vorda.TESKRM.trace\n"
    "and runs until SIGTERM, SIGINT or \"qzrsrc control stop Vorda.TESKRM\".\n";

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = quelt_cu::daemonArgumentsExit(argc, argv, kUsage)) return *status;
  return runTeskrmDaemon();
}
