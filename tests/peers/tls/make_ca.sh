#!/bin/sh
# Makes a throw-away test CA in DIR (ca.pem: trust this; its key is deleted) and, for each
# NAME SAN pair, a server key and certificate NAME.key / NAME.pem signed by it for the
# subjectAltName SAN. Nothing here is meant to outlive the test run.
#   make_ca.sh DIR NAME SAN [NAME SAN ...]
set -eu
dir=${1:?usage: make_ca.sh DIR NAME SAN [NAME SAN ...]}
shift
mkdir -p "$dir"
cd "$dir"
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
# shellcheck disable=SC2086
openssl req -x509 $key -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Tolvany Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
while [ "$#" -ge 2 ]; do
  name=$1
  san=$2
  shift 2
  # shellcheck disable=SC2086
  openssl req $key -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" -days 2 \
    -extfile "$name.ext" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
done
rm -f ca.key ca.srl
