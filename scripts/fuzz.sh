#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time: the link's
# frame decoder for SECONDS, then the access-control file readers for
# OTHER_SECONDS (at most SECONDS).
#   scripts/fuzz.sh [SECONDS] [OTHER_SECONDS]     (defaults 60 and 30)
# The build goes to $FUZZ_BUILD_DIR (default build-fuzz/ in the repository);
# the frame decoder's corpus grows in its corpus/ folder, each other target's
# in corpus-<target>/. Exits non-zero when a target crashes or does not build.
set -euo pipefail

seconds="${1:-60}"
other_seconds="${2:-30}"
if [ "$other_seconds" -gt "$seconds" ]; then other_seconds="$seconds"; fi
repo="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"

find_clang() {
  for candidate in clang++ clang++-14 clang++-15 clang++-16; do
    if command -v "$candidate" >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

if ! cxx="$(find_clang)"; then
  echo "fuzz.sh: installing clang" >&2
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -q
  $sudo apt-get install -y -q clang
  cxx="$(find_clang)"
fi

mkdir -p "$out/corpus"
sources=(
  "$repo/tests/fuzz/frame_decoder_fuzz.cc"
  "$repo/quelt/link/message.cc"
  "$repo/quelt/cu/error.cc"
  "$repo/quelt/cu/message_format.cc"
  "$repo/quelt/cu/owned_value.cc"
  "$repo/quelt/cu/value_codec.cc"
  "$repo/quelt/cu/values.cc"
)
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DMSGPACK_NO_BOOST -I"$repo/quelt/include" -I"$repo/quelt/cu" \
  "${sources[@]}" -o "$out/frame_decoder_fuzz" -pthread

# The readers of the access-control file: qznoxeld's and the editor's.
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo" -I"$repo/quelt/noxel" \
  "$repo/tests/fuzz/acl_file_reader_fuzz.cc" "$repo/quelt/noxel/acl_file.cc" \
  "$repo/common/ACLEdit.cc" -o "$out/acl_file_reader_fuzz"
mkdir -p "$out/corpus-acl_file_reader_fuzz"

# Seeds: a few well-formed frames and access-control files.
printf '\x00\x00\x00\x0b\x82\xa1v\x01\xa1t\xa5hello' >"$out/corpus/seed-hello"
printf '\x82\xa1v\x01\xa1t\xa3\x72\x65\x71' >"$out/corpus/seed-payload"
printf '# head\nVorda.ManagedNode\n\troot@node1\t* rw # grant\n\tnode1\t* r\n# note\nOTHER\n\tROOT@node1\t* rw\n' \
  >"$out/corpus-acl_file_reader_fuzz/seed-stanzas"
printf 'S\n\tx\t* r\n\tX\t* rw\n\n\ty' >"$out/corpus-acl_file_reader_fuzz/seed-duplicates"

cd "$out"
run_target() {
  local binary="$1" corpus="$2" limit="$3"
  echo "fuzz.sh: $binary for ${limit}s" >&2
  "./$binary" -max_total_time="$limit" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus"
}
run_target frame_decoder_fuzz corpus "$seconds"
run_target acl_file_reader_fuzz corpus-acl_file_reader_fuzz "$other_seconds"
