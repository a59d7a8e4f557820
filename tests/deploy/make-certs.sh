#!/usr/bin/env bash
# Makes the test deployment's key material, once; the results are committed and used only by
# tests (never by a release build):
#   ca.pem                      a test certificate authority (its key is thrown away)
#   server.pem, server-key.pem  a TLS server certificate for 127.0.0.1 (IP SAN) signed by it
#   feed-test-key.pem           an Ed25519 key that signs the test release feed
#   feed-rotation-test-key.pem  a second one, the deployment's rotation key
# and prints the feed keys' public halves in the form ZARN_FEED_PUBLIC_KEY and
# ZARN_FEED_ROTATION_KEY take; put them into settings.cmake beside this script.
# Usage: tests/deploy/make-certs.sh [DIR]
set -euo pipefail
dir=${1:-$(dirname "$0")}
days=36500
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/ca-key.pem" -out "$dir/ca.pem" -days $days \
  -subj "/CN=zarn-agent test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$dir/server-key.pem" -out "$work/server.csr" -subj "/CN=127.0.0.1"
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$dir/ca.pem" -CAkey "$work/ca-key.pem" \
  -CAcreateserial -CAserial "$work/ca.srl" -out "$dir/server.pem" -days $days -sha256 -extfile "$work/server.ext"

openssl genpkey -algorithm ED25519 -out "$dir/feed-test-key.pem"
openssl genpkey -algorithm ED25519 -out "$dir/feed-rotation-test-key.pem"
chmod 0644 "$dir/server-key.pem" "$dir/feed-test-key.pem" "$dir/feed-rotation-test-key.pem"
# The raw public key is the last 32 bytes of its DER form.
printf 'ZARN_FEED_PUBLIC_KEY %s\n' \
  "$(openssl pkey -in "$dir/feed-test-key.pem" -pubout -outform DER | tail -c 32 | base64)"
printf 'ZARN_FEED_ROTATION_KEY %s\n' \
  "$(openssl pkey -in "$dir/feed-rotation-test-key.pem" -pubout -outform DER | tail -c 32 | base64)"
