#!/bin/sh
# The AI peer's test CA and server certificate in DIR: ca.pem (trust this), server.key, server.pem.
# The certificate names loopback and the service host names the tests reach through the forward
# proxy, plus look-alike names used to check the key rules.
set -eu
san="DNS:localhost,IP:127.0.0.1,IP:::1"
san="$san,DNS:siliconflow.cn,DNS:*.siliconflow.cn,DNS:aliyuncs.com,DNS:*.aliyuncs.com"
san="$san,DNS:xsiliconflow.cn,DNS:siliconflow.cn.example.org,DNS:api.siliconflow.cn.example.org"
san="$san,DNS:other.example.org,DNS:*.example.org"
exec "$(dirname "$0")/../tls/make_ca.sh" "${1:?usage: make_certs.sh DIR}" server "$san"
