// The command line of a daemon that takes no arguments: "--help" (or "-h")
// prints its usage on standard output, anything else is refused with the
// usage on standard error; either way the daemon starts nothing.
#ifndef QUELT_CU_DAEMON_ARGUMENTS_H
#define QUELT_CU_DAEMON_ARGUMENTS_H

#include <optional>

namespace quelt_cu {

// The exit status to end the process with (0 after --help, 2 for any other
// argument), or nothing when there are no arguments and the daemon runs.
std::optional<int> daemonArgumentsExit(int argc, char** argv, const char* usage);

}  // namespace quelt_cu

#endif
