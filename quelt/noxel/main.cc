// qznoxeld: the Noxel daemon of one node. Reads the node configuration under
// the state root, serves local processes on its Unix socket and other nodes
// on TCP, and runs until SIGTERM, SIGINT or a stop request.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "noxel_trace.h"
#include "quelt/cu/cluster.h"
#include "quelt/cu/daemon_arguments.h"
#include "server.h"

namespace {

constexpr const char* kUsage =
    "Usage: qznoxeld\n"
    "The Noxel daemon of one node. It takes no arguments: it reads the node's\n"
    "name, id, address and port from $QUELT_ROOT/var/qz/cfg/node.conf (made on\n"
    "first start), serves local processes on $QUELT_ROOT/var/qz/run/qznoxeld.sock\n"
    "and other nodes on TCP, traces to $QUELT_ROOT/var/qz/log/trace/qznoxeld.trace\n"
    "and runs until SIGTERM, SIGINT or \"qzrsrc control stop qznoxel\".\n";

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = quelt_cu::daemonArgumentsExit(argc, argv, kUsage)) return *status;
  // Every thread inherits this mask: the stop signals reach the server
  // through its signal descriptor.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails (EFBIG) and the record is lost,
  // instead of the signal ending the daemon.
  signal(SIGXFSZ, SIG_IGN);

  try {
    qznoxel::startTrace();
    quelt_cu::NodeConfig config = quelt_cu::readNodeConfig();
    qznoxel::NoxelServer server(config);
    std::string failure;
    if (!server.open(&failure)) {
      qznoxel::trace().recordString(qznoxel::kTraceErrors, "cannot start: %s", failure.c_str());
      std::fprintf(stderr, "qznoxeld: %s\n", failure.c_str());
      return 1;
    }
    qznoxel::trace().recordString(qznoxel::kTraceInfo, "started on node %s (%llu)",
                                  config.node_name.c_str(),
                                  static_cast<unsigned long long>(config.node_id));
    std::fprintf(stdout, "qznoxeld: ready\n");
    std::fflush(stdout);
    server.run();
    return 0;
  } catch (const std::exception& error) {
    qznoxel::trace().recordString(qznoxel::kTraceErrors, "ended: %s", error.what());
    std::fprintf(stderr, "qznoxeld: %s\n", error.what());
    return 1;
  }
}
