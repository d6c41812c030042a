#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time: the link's
# frame decoder for SECONDS, then every other target (the access-control
# file readers, the hardware-control library's reply-frame reader, the cipher
# library's DER scanner, its name, time and text parsers and its key import
# formats, the node admission request's pair decoder) for EXTRA_SECONDS each
# (at most SECONDS), the message-decryption module's message parsers for at
# most 20 s, and the cipher library's certificate, CRL and request, PKCS#7
# and PKCS#12 parsers for PKI_SECONDS each (at most EXTRA_SECONDS).
#   scripts/fuzz.sh [SECONDS] [EXTRA_SECONDS] [PKI_SECONDS]  (defaults 60, 30, 15)
# The build goes to $FUZZ_BUILD_DIR (default build-fuzz/ in the repository);
# the frame decoder's corpus grows in its corpus/ folder, each other target's
# in its own corpus folder. Exits non-zero when a target crashes or does not
# build.
set -euo pipefail

seconds="${1:-60}"
extra_seconds="${2:-30}"
pki_seconds="${3:-15}"
if [ "$extra_seconds" -gt "$seconds" ]; then extra_seconds="$seconds"; fi
if [ "$pki_seconds" -gt "$extra_seconds" ]; then pki_seconds="$extra_seconds"; fi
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
  "$repo/quelt/link/reply_frame.cc"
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

mkdir -p "$out/hc-corpus"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo/hw/lib/daemon" \
  "$repo/tests/fuzz/hc_reply_frame_fuzz.cc" "$repo/hw/lib/daemon/frame.cc" \
  -o "$out/hc_reply_frame_fuzz"

# A few well-formed frames to start from.
printf '\x00\x00\x00\x0b\x82\xa1v\x01\xa1t\xa5hello' >"$out/corpus/seed-hello"
printf '\x82\xa1v\x01\xa1t\xa3\x72\x65\x71' >"$out/corpus/seed-payload"
printf '\x85\xa7answers\x91\x81\xa1a\xa1x\xa5error\xc0\xa2id\x07\xa1t\xa5reply\xa1v\x01' \
  >"$out/corpus/seed-reply"
# A reply whose answer holds a NaN, which never equals itself as a value.
printf '\x85\xa7answers\x91\x81\xa1a\xca\xff\xff\xff\x00\xa5error\xc0\xa2id\x07\xa1t\xa5reply\xa1v\x01' \
  >"$out/corpus/seed-nan-reply"
printf '\x29\x00\x0a\x00\x00\x00\x01\x00\x01a\x00\x01x' >"$out/hc-corpus/seed-record"
printf '\x29\x00\x04\x00\x01\x00\x00' >"$out/hc-corpus/seed-empty"

# The cipher library's codec and text units, built on their own.
cipher_sources=(
  "$repo"/cipher/asn1_*.cc "$repo"/cipher/x500_*.cc "$repo/cipher/base64.cc"
  "$repo/cipher/armor.cc" "$repo/cipher/oid_text.cc" "$repo/cipher/text_cursor.cc"
  "$repo/cipher/utf8.cc" "$repo/cipher/find_attribute.cc"
)
for target in der_scanner_fuzz name_time_fuzz; do
  "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$repo" \
    "$repo/tests/fuzz/$target.cc" "${cipher_sources[@]}" -o "$out/$target"
  mkdir -p "$out/corpus-$target"
done
# Seeds: a certificate-like structure, BER with indefinite lengths, a name
# and the two time forms.
printf '\x00\x30\x06\x02\x01\x05\x02\x01\x07' >"$out/corpus-der_scanner_fuzz/seed-sequence"
printf '\x03\x30\x80\x24\x80\x04\x01\x41\x00\x00\x00\x00' \
  >"$out/corpus-der_scanner_fuzz/seed-indefinite"
printf '\x30\x1a\x31\x0b\x30\x09\x06\x03\x55\x04\x06\x13\x02US\x31\x0b\x30\x09\x06\x03\x55\x04\x03\x0c\x02a,' \
  >"$out/corpus-name_time_fuzz/seed-name"
printf '\x17\x0d491231235959Z' >"$out/corpus-name_time_fuzz/seed-utctime"
printf '\x18\x1320000229233000-0100' >"$out/corpus-name_time_fuzz/seed-generalized"

# The readers of the access-control file: qznoxeld's and the editor's.
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo" -I"$repo/quelt/noxel" \
  "$repo/tests/fuzz/acl_file_reader_fuzz.cc" "$repo/quelt/noxel/acl_file.cc" \
  "$repo/common/ACLEdit.cc" -o "$out/acl_file_reader_fuzz"
mkdir -p "$out/corpus-acl_file_reader_fuzz"
# Seeds: a few access-control files.
printf '# head\nVorda.ManagedNode\n\troot@node1\t* rw # grant\n\tnode1\t* r\n# note\nOTHER\n\tROOT@node1\t* rw\n' \
  >"$out/corpus-acl_file_reader_fuzz/seed-stanzas"
printf 'S\n\tx\t* r\n\tX\t* rw\n\n\ty' >"$out/corpus-acl_file_reader_fuzz/seed-duplicates"
# The key importer needs the whole cipher library.
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$repo" \
  "$repo/tests/fuzz/key_import_fuzz.cc" "$repo"/cipher/*.cc -o "$out/key_import_fuzz" -pthread
mkdir -p "$out/corpus-key_import_fuzz"
# Seeds (the first byte picks format 1 + byte % 8): a field-format RSA key
# (format 8) and a DSA AlgorithmIdentifier shape (format 7), then real keys
# of every format that openssl makes here (key-seeds.sh).
printf '\x07\x00\x01\x0b\x00\x01\x03' >"$out/corpus-key_import_fuzz/seed-fields"
printf '\x06\x30\x0d\x06\x07\x2a\x86\x48\xce\x38\x04\x01\x30\x02\x02\x01\x05' \
  >"$out/corpus-key_import_fuzz/seed-dsa-parameters"
bash "$repo/tests/fuzz/key-seeds.sh" "$out/corpus-key_import_fuzz"

# The certificate, CRL and request, PKCS#7 and PKCS#12 parsers, on the whole
# cipher library.
# The library is compiled once (four at a time) for the four targets.
pki_targets=(certificate_fuzz crl_request_fuzz pkcs7_fuzz pkcs12_fuzz)
pki_objects="$out/pki-objects"
mkdir -p "$pki_objects"
export cxx repo pki_objects
printf '%s\n' "$repo"/cipher/*.cc | xargs -P 4 -I{} sh -c '"$cxx" -std=c++20 -g -O1 \
  -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined \
  -fno-sanitize-recover=undefined -I"$repo" -c "$1" -o "$pki_objects/$(basename "$1" .cc).o"' _ {}
for target in "${pki_targets[@]}"; do
  "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$repo" \
    "$repo/tests/fuzz/$target.cc" "$pki_objects"/*.o -o "$out/$target" -pthread
  mkdir -p "$out/corpus-$target"
done
# Seeds made by openssl: small RSA and DSA certificates, a CRL with one
# revoked entry, a request, signed messages and PKCS#12 files (bags in the
# clear, and triple DES with one iteration).
seeds="$out/pki-seeds"
if [ ! -f "$seeds/done" ]; then
  rm -rf "$seeds"
  mkdir -p "$seeds/newcerts"
  cat >"$seeds/ca.cnf" <<CONFIG
[ ca ]
default_ca = seeds
[ seeds ]
dir = $seeds
database = $seeds/index.txt
new_certs_dir = $seeds/newcerts
serial = $seeds/serial
crlnumber = $seeds/crlnumber
certificate = $seeds/ca.pem
private_key = $seeds/ca.key
default_md = sha1
default_days = 10
default_crl_days = 7
policy = any
[ any ]
commonName = supplied
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = seed
[ ext ]
basicConstraints = critical, CA:true
keyUsage = keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CONFIG
  : >"$seeds/index.txt"
  echo 1000 >"$seeds/serial"
  echo 01 >"$seeds/crlnumber"
  echo "seed message" >"$seeds/message.txt"
  ossl() { openssl "$@" >/dev/null 2>&1; }
  ossl req -x509 -newkey rsa:1024 -nodes -keyout "$seeds/ca.key" -out "$seeds/ca.pem" \
    -subj /CN=seed-ca -days 10 -sha1 -config "$seeds/ca.cnf" -extensions ext
  ossl req -new -newkey rsa:1024 -nodes -keyout "$seeds/leaf.key" -subj /CN=leaf \
    -config "$seeds/ca.cnf" -out "$seeds/leaf.csr"
  ossl ca -batch -config "$seeds/ca.cnf" -in "$seeds/leaf.csr" -out "$seeds/leaf.pem"
  ossl ca -config "$seeds/ca.cnf" -revoke "$seeds/leaf.pem"
  ossl ca -config "$seeds/ca.cnf" -gencrl -out "$seeds/crl.pem"
  ossl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 \
    -pkeyopt dsa_paramgen_q_bits:160 -out "$seeds/dsa.param"
  ossl genpkey -paramfile "$seeds/dsa.param" -out "$seeds/dsa.key"
  ossl req -x509 -new -key "$seeds/dsa.key" -subj /CN=dsa -days 10 -sha1 \
    -config "$seeds/ca.cnf" -out "$seeds/dsa.pem"
  ossl x509 -in "$seeds/ca.pem" -outform DER -out "$out/corpus-certificate_fuzz/seed-rsa"
  ossl x509 -in "$seeds/leaf.pem" -outform DER -out "$out/corpus-certificate_fuzz/seed-leaf"
  ossl x509 -in "$seeds/dsa.pem" -outform DER -out "$out/corpus-certificate_fuzz/seed-dsa"
  ossl crl -in "$seeds/crl.pem" -outform DER -out "$out/corpus-crl_request_fuzz/seed-crl"
  ossl req -in "$seeds/leaf.csr" -outform DER -out "$out/corpus-crl_request_fuzz/seed-request"
  for signer in leaf dsa; do
    key="$seeds/$signer.key"
    ossl smime -sign -binary -nodetach -md sha1 -outform DER -in "$seeds/message.txt" \
      -signer "$seeds/$signer.pem" -inkey "$key" -certfile "$seeds/ca.pem" \
      -out "$out/corpus-pkcs7_fuzz/seed-$signer"
  done
  ossl smime -sign -binary -nodetach -noattr -md sha1 -outform DER -in "$seeds/message.txt" \
    -signer "$seeds/leaf.pem" -inkey "$seeds/leaf.key" -out "$out/corpus-pkcs7_fuzz/seed-noattr"
  ossl pkcs12 -export -in "$seeds/leaf.pem" -inkey "$seeds/leaf.key" -certfile "$seeds/ca.pem" \
    -name seed -passout pass:pw -keypbe NONE -certpbe NONE -macalg sha1 -iter 1 \
    -out "$out/corpus-pkcs12_fuzz/seed-clear"
  ossl pkcs12 -export -in "$seeds/dsa.pem" -inkey "$seeds/dsa.key" -passout pass:pw \
    -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -iter 1 \
    -out "$out/corpus-pkcs12_fuzz/seed-3des"
  touch "$seeds/done"
fi

# The node admission request's pair decoder, on the value types alone.
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo" -I"$repo/quelt/include" \
  "$repo/tests/fuzz/admission_request_fuzz.cc" "$repo/tesk/teskrm/AdmissionRequest.cc" \
  "$repo/quelt/cu/owned_value.cc" "$repo/quelt/cu/values.cc" -o "$out/admission_request_fuzz"
mkdir -p "$out/corpus-admission_request_fuzz"
# Seeds: a key-name pair (int32 1001, string array of one name) and an
# attribute pair (int32 13, string).
printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\xe9\x05\x01\x02k1' \
  >"$out/corpus-admission_request_fuzz/seed-key-names"
printf '\x00\x01\x00\x00\x00\x00\x00\x00\x00\x0d\x04\x02os' \
  >"$out/corpus-admission_request_fuzz/seed-attribute"

# The message-decryption module's parsers, with the cipher library and the
# stand-in's error objects, trace and key blob conversions (libcrypto).
clang_c="${cxx/clang++/clang}"
"$clang_c" -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined \
  -I"$repo/quelt/include" -c "$repo/quelt/sec/qzseclib_msg.c" -o "$out/qzseclib_msg.o"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo" -I"$repo/quelt/include" \
  "$repo/tests/fuzz/mss_message_fuzz.cc" "$repo"/security/MSS/crypto/*.cc \
  "$repo"/security/MSS/lib/*.cc "$repo"/cipher/*.cc "$repo"/quelt/sec/*.cc \
  "$repo"/quelt/cu/*.cc "$repo/quelt/tr/trace.cc" "$out/qzseclib_msg.o" \
  -o "$out/mss_message_fuzz" -lcrypto -pthread
mkdir -p "$out/corpus-mss_message_fuzz"
# Seeds: a version-1 RSA message under the PKCS#8 key, a fixed-IV AES
# message, a random-IV DES message and a key value from the input.
printf '\x00\x00\x01\x00\x00\x00\x03' >"$out/corpus-mss_message_fuzz/seed-rsa"
head -c 64 /dev/zero >>"$out/corpus-mss_message_fuzz/seed-rsa"
printf '\x06\x03\x01\x00\x00\x00\x05AAAAAAAAAAAAAAAA' >"$out/corpus-mss_message_fuzz/seed-aes"
printf '\x04\x08IVIVIVIVCIPHERTX' >"$out/corpus-mss_message_fuzz/seed-des-riv"
printf '\x84\x00\x00\x05\x12\x02\x00\x00\x01\x02\x00\x00\x00\x01' \
  >"$out/corpus-mss_message_fuzz/seed-key-value"
mss_seconds=$(( extra_seconds < 20 ? extra_seconds : 20 ))

cd "$out"
run_target() {
  local binary="$1" corpus="$2" limit="$3"
  echo "fuzz.sh: $binary for ${limit}s" >&2
  "./$binary" -max_total_time="$limit" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus"
}
run_target frame_decoder_fuzz corpus "$seconds"
run_target acl_file_reader_fuzz corpus-acl_file_reader_fuzz "$extra_seconds"
run_target der_scanner_fuzz corpus-der_scanner_fuzz "$extra_seconds"
run_target name_time_fuzz corpus-name_time_fuzz "$extra_seconds"
run_target key_import_fuzz corpus-key_import_fuzz "$extra_seconds"
run_target hc_reply_frame_fuzz hc-corpus "$extra_seconds"
run_target admission_request_fuzz corpus-admission_request_fuzz "$extra_seconds"
run_target mss_message_fuzz corpus-mss_message_fuzz "$mss_seconds"
for target in "${pki_targets[@]}"; do
  run_target "$target" "corpus-$target" "$pki_seconds"
done
