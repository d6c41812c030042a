#!/usr/bin/env bash
# Builds the system and starts a local management server under a state
# directory (default: ./state), in the foreground. Stop it with Ctrl-C.
#   scripts/run-local.sh [STATE_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

state_dir=$(realpath -m "${1:-state}")
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 4)" --target Vorda.TESKRMd

mkdir -p "$state_dir"
export QUELT_ROOT="$state_dir"
echo "state root: $QUELT_ROOT"
echo "trace file: $QUELT_ROOT/var/qz/log/trace/Vorda.TESKRM.trace"
echo "product log: $QUELT_ROOT/var/log/kelmo/kelmo.server.log"
exec build/tesk/teskrm/Vorda.TESKRMd
