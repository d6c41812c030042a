#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
# The suite runs inside a network namespace that holds only loopback, where
# the machine allows it (a warning is printed where it does not).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build_dir=build
cmake_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  # The project's libraries are shared in this build: each test executable
  # would otherwise carry its own instrumented copy of them, and the tree
  # would need several times the disk.
  cmake_flags=(-DCMAKE_BUILD_TYPE=Debug -DKELMO_SANITIZE=ON -DBUILD_SHARED_LIBS=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B "$build_dir" "${cmake_flags[@]}"
cmake --build "$build_dir" -j"$jobs"

# A test that fails is run once more before the suite counts it failed: the
# end-to-end tests run real daemons against each other on a busy machine.
# The first failure's output stays in the log, and a fault that shows every
# time still fails the suite.
suite=(ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 300
  --repeat until-pass:2)
# Names resolve through each test's state root only: a name or address its
# hosts file lacks is unknown, never a query to the system resolver.
export QUELT_RESOLVER=files
# The tests talk to nothing beyond 127.0.0.0/8. They run in a network
# namespace of their own that holds only a loopback interface, so that a
# ping, connection or name lookup that would leave the machine fails instead.
if command -v unshare >/dev/null 2>&1 &&
  unshare --net sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up' >/dev/null 2>&1; then
  exec unshare --net sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up; exec "$@"' sh \
    "${suite[@]}"
fi
echo "warning: network namespaces are not allowed here; the tests run on the" \
  "machine's own network" >&2
"${suite[@]}"
