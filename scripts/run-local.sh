#!/usr/bin/env bash
# Builds the system and starts it under a state directory (default ./state).
#   scripts/run-local.sh [STATE_DIR]
#       one node: the stand-in Noxel daemon qznoxeld and Vorda.TESKRMd
#       (Vorda.BRAVIKRMd starts too and ends at once: the node is in no
#       peer domain)
#   scripts/run-local.sh --nodes N [STATE_DIR]
#       N nodes (1 to 9) on 127.0.0.1 to 127.0.0.N, state in STATE_DIR/n1 ...
#       STATE_DIR/nN, one peer domain (LOCALDOMAIN): a shared hosts file names
#       them, each trusts the others' host keys and lets root of the others
#       in, each runs qznoxeld, the peer-domain daemon qzdomaind,
#       Vorda.TESKRMd and Vorda.BRAVIKRMd, and n1 is the management server
#       with the others defined as its managed nodes.
#   --port P      the Noxel port of every node (default 12347)
#   --no-build    use the programs already built (in $KELMO_BUILD_DIR, default
#                 build/), as the tests do
# Ctrl-C or SIGTERM stops every daemon. From another shell, talk to a node
# with qzrsrc under its state root (printed at the start).
set -euo pipefail
cd "$(dirname "$0")/.."

nodes=0
port=12347
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --nodes) nodes="${2:?--nodes takes a number}"; shift 2 ;;
    --port) port="${2:?--port takes a number}"; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run-local.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
case "$nodes" in
  [0-9]) ;;
  *) echo "run-local.sh: --nodes takes a number from 1 to 9" >&2; exit 2 ;;
esac
state_dir=$(realpath -m "${1:-state}")
bin=$(realpath -m "${KELMO_BUILD_DIR:-build}")

if [ "$build" = 1 ]; then
  bash scripts/deps.sh
  cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$bin" -j"$(nproc 2>/dev/null || echo 4)" \
    --target qznoxeld qzdomaind Vorda.TESKRMd Vorda.BRAVIKRMd qzrsrc qzhostkey
fi
qznoxeld="$bin/quelt/noxel/qznoxeld"
qzdomaind="$bin/quelt/domain/qzdomaind"
teskrmd="$bin/tesk/teskrm/Vorda.TESKRMd"
bravikrmd="$bin/hw/svr/rm/Vorda.BRAVIKRMd"
qzrsrc="$bin/quelt/tools/qzrsrc"
qzhostkey="$bin/quelt/tools/qzhostkey"

pids=()
stop_all() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# Lays out one node's root: the default access-control file as the
# platform installs it, the outside commands at their fixed paths.
prepare_root() {
  local root="$1"
  mkdir -p "$root/usr/sbin"
  local default_acls="$root/usr/sbin/quelt/cfg/qznoxel.acls"
  [ -f "$default_acls" ] || install -D -m 0644 quelt/noxel/qznoxel.acls "$default_acls"
  local fping_path
  if fping_path=$(command -v fping); then
    [ -e "$root/usr/sbin/fping" ] || ln -s "$fping_path" "$root/usr/sbin/fping"
  fi
}

# Starts qznoxeld under the root and waits for its socket; stops everything
# with its reason when it does not come up.
start_noxel() {
  local root="$1"
  QUELT_ROOT="$root" "$qznoxeld" >"$root/qznoxeld.out" 2>"$root/qznoxeld.err" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do
    [ -S "$root/var/qz/run/qznoxeld.sock" ] && kill -0 "$pid" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "run-local.sh: qznoxeld under $root did not start: $(cat "$root/qznoxeld.err")" >&2
  exit 1
}

start_teskrmd() {
  local root="$1"
  QUELT_ROOT="$root" "$teskrmd" >"$root/teskrmd.out" 2>"$root/teskrmd.err" &
  pids+=("$!")
}

# The hardware-server daemon; on a node of no peer domain it ends at once
# with status 0.
start_bravikrmd() {
  local root="$1"
  QUELT_ROOT="$root" "$bravikrmd" >"$root/bravikrmd.out" 2>"$root/bravikrmd.err" &
  pids+=("$!")
}

if [ "$nodes" = 0 ]; then
  mkdir -p "$state_dir"
  prepare_root "$state_dir"
  echo "state root:  $state_dir"
  echo "traces:      $state_dir/var/qz/log/trace/"
  echo "product log: $state_dir/var/log/kelmo/kelmo.server.log"
  start_noxel "$state_dir"
  echo "qznoxeld running (pid ${pids[0]})"
  start_teskrmd "$state_dir"
  start_bravikrmd "$state_dir"
  echo "Vorda.TESKRMd running (pid ${pids[1]}); try:"
  echo "  QUELT_ROOT=$state_dir $qzrsrc list-classes"
  echo "Ctrl-C stops both."
  status=0
  wait "${pids[1]}" || status=$?
  echo "Vorda.TESKRMd ended with status $status"
  exit "$status"
fi

# Several nodes: one root each, a hosts file they share.
hosts=""
for i in $(seq 1 "$nodes"); do hosts+="127.0.0.$i n$i"$'\n'; done
for i in $(seq 1 "$nodes"); do
  root="$state_dir/n$i"
  mkdir -p "$root/etc" "$root/var/qz/cfg"
  prepare_root "$root"
  printf '%s' "$hosts" >"$root/etc/hosts"
  if [ ! -f "$root/var/qz/cfg/node.conf" ]; then
    node_id="0x$(od -An -N8 -tx8 /dev/urandom | tr -d ' \n')"
    printf 'node_name = n%s\nnode_id = %s\ncluster_name = IW\naddress = 127.0.0.%s\nport = %s\n' \
      "$i" "$node_id" "$i" "$port" >"$root/var/qz/cfg/node.conf"
  fi
  # Root of every node of this local domain may use every class here.
  if [ ! -s "$root/var/qz/cfg/qznoxel.acls" ]; then
    {
      echo "OTHER"
      printf '\t                root@LOCALHOST\t* rw # root on this node always has access\n'
      for j in $(seq 1 "$nodes"); do
        [ "$j" = "$i" ] || printf '\t                       root@n%s\t* rw # root of node n%s\n' "$j" "$j"
      done
      printf '\t                     LOCALHOST\t* r  # every one else on this node can read only\n'
    } >"$root/var/qz/cfg/qznoxel.acls"
    chmod 0644 "$root/var/qz/cfg/qznoxel.acls"
  fi
done
# Each node trusts the others' host keys under their names.
for i in $(seq 1 "$nodes"); do
  token=$(QUELT_ROOT="$state_dir/n$i" "$qzhostkey" token)
  for j in $(seq 1 "$nodes"); do
    [ "$j" = "$i" ] || QUELT_ROOT="$state_dir/n$j" "$qzhostkey" trust "n$i" "$token"
  done
done
# The nodes form one peer domain (its membership file and the cluster name
# in node.conf, written by qzrsrc domain create on each node).
members=()
for i in $(seq 1 "$nodes"); do
  members+=("$(sed -n 's/^node_id *= *//p' "$state_dir/n$i/var/qz/cfg/node.conf"),n$i,127.0.0.$i")
done
for i in $(seq 1 "$nodes"); do
  [ -f "$state_dir/n$i/var/qz/cfg/domain.json" ] ||
    QUELT_ROOT="$state_dir/n$i" "$qzrsrc" domain create LOCALDOMAIN "${members[@]}" >/dev/null
done
for i in $(seq 1 "$nodes"); do
  start_noxel "$state_dir/n$i"
  QUELT_ROOT="$state_dir/n$i" "$qzdomaind" >"$state_dir/n$i/qzdomaind.out" \
    2>"$state_dir/n$i/qzdomaind.err" &
  pids+=("$!")
done
for i in $(seq 1 "$nodes"); do start_teskrmd "$state_dir/n$i"; done
for i in $(seq 1 "$nodes"); do start_bravikrmd "$state_dir/n$i"; done

# n1 manages the others once its node-management daemon serves.
ms="$state_dir/n1"
for _ in $(seq 1 200); do
  QUELT_ROOT="$ms" "$qzrsrc" list Vorda.ManagedNode >/dev/null 2>&1 && break
  sleep 0.05
done
for j in $(seq 2 "$nodes"); do
  node_id=$(sed -n 's/^node_id *= *//p' "$state_dir/n$j/var/qz/cfg/node.conf")
  if ! QUELT_ROOT="$ms" "$qzrsrc" list Vorda.ManagedNode -s "Hostname==\"n$j\"" 2>/dev/null |
    grep -q "n$j"; then
    QUELT_ROOT="$ms" "$qzrsrc" define Vorda.ManagedNode "Hostname=n$j" "UniversalId=$node_id" \
      "ConnectivityIPAddrs=127.0.0.$j" Mode=Managed >/dev/null
  fi
done

echo "$nodes nodes on 127.0.0.1 to 127.0.0.$nodes in peer domain LOCALDOMAIN; n1 manages the others."
echo "state roots: $state_dir/n1 ... $state_dir/n$nodes (traces in var/qz/log/trace/ of each)"
echo "try:"
echo "  export QUELT_ROOT=$ms"
echo "  $qzrsrc show Vorda.ManagedNode Hostname Status"
for j in $(seq 2 "$nodes"); do echo "  $qzrsrc --host n$j list-classes"; done
echo "  $qzrsrc domain show"
echo "  $qzrsrc list Vorda.hw_element"

echo "Ctrl-C (or SIGTERM) stops every node."
echo "ready"
# A node whose daemons stop (or are stopped) leaves the others running.
wait
