#!/bin/sh
# The Douyin peers' test CA and server certificate in DIR: ca.pem (trust this), server.key, server.pem.
set -eu
exec "$(dirname "$0")/../tls/make_ca.sh" "${1:?usage: make_certs.sh DIR}" server "DNS:localhost,IP:127.0.0.1,IP:::1"
