#!/bin/sh
# Creates a throw-away test CA and one server certificate in DIR: ca.pem (trust this), server.key,
# server.pem. The certificate names loopback and the service host names the tests reach through
# the forward proxy, plus look-alike names used to check the key rules.
set -eu
dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Tolvany AI Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
san="DNS:localhost,IP:127.0.0.1,IP:::1"
san="$san,DNS:siliconflow.cn,DNS:*.siliconflow.cn,DNS:aliyuncs.com,DNS:*.aliyuncs.com"
san="$san,DNS:xsiliconflow.cn,DNS:siliconflow.cn.example.org,DNS:api.siliconflow.cn.example.org"
san="$san,DNS:other.example.org,DNS:*.example.org"
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl ca.key
