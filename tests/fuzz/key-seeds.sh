#!/usr/bin/env bash
# Seeds for the key-import fuzz target: real keys that openssl makes, one
# file per import format, each prefixed with the byte that picks its format
# (format 1 + byte % 8). RSA (PKCS#1, PKCS#8, SubjectPublicKeyInfo, SPKAC,
# PKCS#10 request, certificate, field row of n and e), DSA with 160-bit q
# (PKCS#8, SubjectPublicKeyInfo, certificate, AlgorithmIdentifier) and
# Diffie-Hellman (PKCS#8, SubjectPublicKeyInfo, AlgorithmIdentifier).
#   tests/fuzz/key-seeds.sh CORPUS_DIR
# Without openssl it makes none and says so; the target then starts from
# the committed seeds alone.
set -euo pipefail

corpus="$1"
if ! command -v openssl >/dev/null 2>&1; then
  echo "key-seeds.sh: no openssl, no key seeds" >&2
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$corpus"

# seed FORMAT DER_FILE NAME
seed() {
  {
    printf "\\x$(printf '%02x' $(($1 - 1)))"
    cat "$2"
  } >"$corpus/seed-$3"
}

# The first element inside the outer SEQUENCE of a DER file: the
# AlgorithmIdentifier of a SubjectPublicKeyInfo.
first_inner() {
  local offset header length
  read -r offset header length < <(openssl asn1parse -inform DER -in "$1" |
    sed -n '2s/^ *\([0-9]*\):d=1 *hl=\([0-9]*\) *l= *\([0-9]*\).*/\1 \2 \3/p')
  dd if="$1" of="$2" bs=1 skip="$offset" count=$((header + length)) status=none
}

ssl() { openssl "$@" 2>/dev/null; }

cd "$work"
ssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem
ssl rsa -in rsa.pem -traditional -outform DER -out rsa.p1
ssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out rsa.p8
ssl pkey -in rsa.pem -pubout -outform DER -out rsa.spki
ssl spkac -key rsa.pem -challenge seed | sed 's/^SPKAC=//' | base64 -d >rsa.spkac
ssl req -new -key rsa.pem -subj /CN=seed -outform DER -out rsa.req
ssl req -new -x509 -key rsa.pem -subj /CN=seed -days 1 -outform DER -out rsa.cert
modulus="$(ssl rsa -in rsa.pem -noout -modulus | sed 's/^Modulus=//')"
printf '%04x%s000301 0001' $((${#modulus} / 2)) "$modulus" | tr -d ' ' | xxd -r -p >rsa.fields
seed 1 rsa.p1 rsa-pkcs1
seed 2 rsa.p8 rsa-pkcs8
seed 3 rsa.spki rsa-public-key-info
seed 4 rsa.spkac rsa-spkac
seed 5 rsa.req rsa-request
seed 6 rsa.cert rsa-certificate
seed 8 rsa.fields rsa-fields

ssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 \
  -pkeyopt dsa_paramgen_q_bits:160 -out dsa-parameters.pem
ssl genpkey -paramfile dsa-parameters.pem -out dsa.pem
ssl pkcs8 -topk8 -nocrypt -in dsa.pem -outform DER -out dsa.p8
ssl pkey -in dsa.pem -pubout -outform DER -out dsa.spki
ssl req -new -x509 -key dsa.pem -subj /CN=seed -days 1 -outform DER -out dsa.cert
first_inner dsa.spki dsa.algid
seed 2 dsa.p8 dsa-pkcs8
seed 3 dsa.spki dsa-public-key-info
seed 6 dsa.cert dsa-certificate
seed 7 dsa.algid dsa-algorithm-identifier

ssl genpkey -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem
ssl pkcs8 -topk8 -nocrypt -in dh.pem -outform DER -out dh.p8
ssl pkey -in dh.pem -pubout -outform DER -out dh.spki
first_inner dh.spki dh.algid
seed 2 dh.p8 dh-pkcs8
seed 3 dh.spki dh-public-key-info
seed 7 dh.algid dh-algorithm-identifier
