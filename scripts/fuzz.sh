#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time: the frame
# decoder for SECONDS, the access-control file readers for SECONDS but at
# most 30.
#   scripts/fuzz.sh [SECONDS]     (default 60)
# The build goes to $FUZZ_BUILD_DIR (default build-fuzz/ in the repository),
# the corpus grows in its corpus/ folder. Exits non-zero when the target
# crashes or does not build.
set -euo pipefail

seconds="${1:-60}"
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
mkdir -p "$out/acl-corpus"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo" -I"$repo/quelt/noxel" \
  "$repo/tests/fuzz/acl_file_reader_fuzz.cc" "$repo/quelt/noxel/acl_file.cc" \
  "$repo/common/ACLEdit.cc" -o "$out/acl_file_reader_fuzz"

# A few well-formed frames and files to start from.
printf '\x00\x00\x00\x0b\x82\xa1v\x01\xa1t\xa5hello' >"$out/corpus/seed-hello"
printf '\x82\xa1v\x01\xa1t\xa3\x72\x65\x71' >"$out/corpus/seed-payload"
printf '# head\nVorda.ManagedNode\n\troot@node1\t* rw # grant\n\tnode1\t* r\n# note\nOTHER\n\tROOT@node1\t* rw\n' \
  >"$out/acl-corpus/seed-stanzas"
printf 'S\n\tx\t* r\n\tX\t* rw\n\n\ty' >"$out/acl-corpus/seed-duplicates"

cd "$out"
"./frame_decoder_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus
acl_seconds=$((seconds < 30 ? seconds : 30))
"./acl_file_reader_fuzz" -max_total_time="$acl_seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 acl-corpus
