#!/usr/bin/env bash
# Builds the system and starts a local management server under a state
# directory (default: ./state): the stand-in Noxel daemon qznoxeld and the
# node-management daemon Vorda.TESKRMd. Stop with Ctrl-C.
#   scripts/run-local.sh [STATE_DIR]
#   scripts/run-local.sh --nodes N [STATE_DIR]   (a peer domain: scripts/run-domain.sh)
# From another shell, talk to it with qzrsrc:
#   QUELT_ROOT=STATE_DIR build/quelt/tools/qzrsrc list-classes
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --nodes ]; then
  shift
  exec bash scripts/run-domain.sh "$@"
fi

state_dir=$(realpath -m "${1:-state}")
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 4)" --target qznoxeld Vorda.TESKRMd Vorda.BRAVIKRMd qzrsrc

mkdir -p "$state_dir"
export QUELT_ROOT="$state_dir"
echo "state root:  $QUELT_ROOT"
echo "traces:      $QUELT_ROOT/var/qz/log/trace/"
echo "product log: $QUELT_ROOT/var/log/kelmo/kelmo.server.log"
# The platform's default access-control file, as its installation leaves it.
default_acls="$QUELT_ROOT/usr/sbin/quelt/cfg/qznoxel.acls"
[ -f "$default_acls" ] || install -D -m 0644 quelt/noxel/qznoxel.acls "$default_acls"

build/quelt/noxel/qznoxeld &
noxel_pid=$!
teskrmd_pid=
bravikrmd_pid=
stop_both() {
  [ -n "$bravikrmd_pid" ] && kill "$bravikrmd_pid" 2>/dev/null && wait "$bravikrmd_pid" 2>/dev/null
  [ -n "$teskrmd_pid" ] && kill "$teskrmd_pid" 2>/dev/null && wait "$teskrmd_pid" 2>/dev/null
  kill "$noxel_pid" 2>/dev/null
  wait "$noxel_pid" 2>/dev/null
}
trap stop_both EXIT
trap 'exit 0' INT TERM
for _ in $(seq 1 100); do
  [ -S "$QUELT_ROOT/var/qz/run/qznoxeld.sock" ] && break
  sleep 0.05
done
echo "qznoxeld running (pid $noxel_pid)"

build/tesk/teskrm/Vorda.TESKRMd &
teskrmd_pid=$!
# Ends at once, with status 0, on a node that belongs to no peer domain.
build/hw/svr/rm/Vorda.BRAVIKRMd &
bravikrmd_pid=$!
echo "Vorda.TESKRMd running (pid $teskrmd_pid); try:"
echo "  QUELT_ROOT=$QUELT_ROOT build/quelt/tools/qzrsrc list-classes"
echo "Ctrl-C stops both."
status=0
wait "$teskrmd_pid" || status=$?
teskrmd_pid=
echo "Vorda.TESKRMd ended with status $status"
exit "$status"
