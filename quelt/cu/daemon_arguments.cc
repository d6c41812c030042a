/*
 * Settles a daemon's command line before start-up: no arguments lets it go on, a lone help flag
 * yields exit code 0, anything else 2.
 */
#include "quelt/cu/daemon_arguments.h"

#include <cstdio>
#include <cstring>

namespace quelt_cu {

std::optional<int> daemonArgumentsExit(int argc, char** argv, const char* usage) {
  if (argc <= 1) return std::nullopt;
  const char* first = argv[1];
  if (argc == 2 && (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  std::fprintf(stderr, "%s: unknown argument %s\n%s", argv[0], first, usage);
  return 2;
}

}  // namespace quelt_cu
