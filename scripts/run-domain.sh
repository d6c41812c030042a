#!/usr/bin/env bash
# Builds the system and starts a peer domain of N nodes on this machine, each
# with its own state root STATE_DIR/nodeI, address 127.0.0.I, qznoxeld,
# qzdomaind (Vorda.PeerNode) and the hardware-server daemon Vorda.BRAVIKRMd
# (node 1 also runs the
# node-management daemon Vorda.TESKRMd). The nodes trust each other's host
# keys, so a changing request on any node runs on the domain's group leader.
# Stop with Ctrl-C.
#   scripts/run-domain.sh N [STATE_DIR]     (also: scripts/run-local.sh --nodes N)
# From another shell, on node I:
#   QUELT_ROOT=STATE_DIR/nodeI build/quelt/tools/qzrsrc list-classes
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:?usage: run-domain.sh N [STATE_DIR]}
case "$count" in '' | *[!0-9]*) echo "N must be a number" >&2; exit 2 ;; esac
if [ "$count" -lt 1 ] || [ "$count" -gt 9 ]; then echo "N must be 1 to 9" >&2; exit 2; fi
state_dir=$(realpath -m "${2:-state}")
domain=HWDOMAIN
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 4)" --target qznoxeld qzdomaind \
  Vorda.TESKRMd Vorda.BRAVIKRMd qzrsrc

node_id() { printf '0x%016x' $((0x5000 + $1)); }
root_of() { echo "$state_dir/node$1"; }

# Every node's configuration, host key, membership, hosts and access files.
nodes_json=
founders_json=
for i in $(seq 1 "$count"); do
  sep=${nodes_json:+,}
  nodes_json="$nodes_json$sep{\"id\":\"$(node_id "$i")\",\"names\":[\"node$i\"],\"addresses\":[\"127.0.0.$i\"],\"online\":true}"
  founders_json="$founders_json$sep\"$(node_id "$i")\""
done
for i in $(seq 1 "$count"); do
  root=$(root_of "$i")
  install -d -m 0700 "$root/var/qz/sec"
  install -d "$root/var/qz/cfg" "$root/etc"
  printf 'node_name = node%s\nnode_id = %s\ncluster_name = %s\naddress = 127.0.0.%s\nport = 12347\n' \
    "$i" "$(node_id "$i")" "$domain" "$i" > "$root/var/qz/cfg/node.conf"
  printf '{"domain":"%s","founders":[%s],"nodes":[%s]}\n' "$domain" "$founders_json" \
    "$nodes_json" > "$root/var/qz/cfg/domain.json"
  chmod 0600 "$root/var/qz/cfg/domain.json"
  if [ ! -f "$root/var/qz/sec/host.key" ]; then
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$root/var/qz/sec/host.key")
  fi
  default_acls="$root/usr/sbin/quelt/cfg/qznoxel.acls"
  [ -f "$default_acls" ] || install -D -m 0644 quelt/noxel/qznoxel.acls "$default_acls"
done
for i in $(seq 1 "$count"); do
  root=$(root_of "$i")
  hosts=
  acls="OTHER"$'\n'
  trusted="# trusted host tokens: host name, tab, token as hex"$'\n'
  for j in $(seq 1 "$count"); do
    [ "$i" = "$j" ] && continue
    token=$(openssl pkey -in "$(root_of "$j")/var/qz/sec/host.key" -pubout -outform DER |
      tail -c 32 | od -An -tx1 | tr -d ' \n')
    hosts="${hosts}127.0.0.$j node$j"$'\n'
    acls="${acls}"$'\t'" root@node$j"$'\t'"* rw"$'\n'
    trusted="${trusted}node$j"$'\t'"$token"$'\n'
  done
  acls="${acls}"$'\t'" root@LOCALHOST"$'\t'"* rw"$'\n'$'\t'" LOCALHOST"$'\t'"* r"$'\n'
  printf '%s' "$hosts" > "$root/etc/hosts"
  printf '%s' "$acls" > "$root/var/qz/cfg/qznoxel.acls"
  (umask 077 && printf '%s' "$trusted" > "$root/var/qz/sec/trusted_hosts")
done

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 0' INT TERM
for i in $(seq 1 "$count"); do
  root=$(root_of "$i")
  QUELT_ROOT=$root build/quelt/noxel/qznoxeld &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -S "$root/var/qz/run/qznoxeld.sock" ] && break
    sleep 0.05
  done
  QUELT_ROOT=$root build/quelt/domain/qzdomaind &
  pids+=($!)
  if [ "$i" = 1 ]; then
    QUELT_ROOT=$root build/tesk/teskrm/Vorda.TESKRMd &
    pids+=($!)
  fi
  QUELT_ROOT=$root build/hw/svr/rm/Vorda.BRAVIKRMd &
  pids+=($!)
  echo "node$i: root $root, address 127.0.0.$i"
done
echo "peer domain $domain of $count nodes running; try:"
echo "  QUELT_ROOT=$(root_of 1) build/quelt/tools/qzrsrc list-classes"
echo "Ctrl-C stops them."
wait
