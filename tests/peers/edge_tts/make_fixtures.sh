#!/bin/sh
# Makes the read-aloud peer's throw-away files in DIR:
#   ca.pem (trust this), server.key/server.pem (localhost, 127.0.0.1, ::1),
#   other.key/other.pem (signed by the CA for another name), selfsigned.key/selfsigned.pem (no CA),
#   speech.mp3 (spoken by espeak-ng, encoded by lame as 24 kHz 48 kbit/s mono).
set -eu
dir=${1:?usage: make_fixtures.sh DIR}
mkdir -p "$dir"
here=$(cd "$(dirname "$0")" && pwd)
cd "$dir"
"$here/../tls/make_ca.sh" . server "DNS:localhost,IP:127.0.0.1,IP:::1" other "DNS:elsewhere.invalid"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout selfsigned.key -out selfsigned.pem -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
espeak-ng -v en -s 170 -w speech.wav "Welcome to the live room. Today every order ships free, so add it to your cart now." 2>/dev/null
lame --quiet --resample 24 -b 48 -m m speech.wav speech.mp3
rm -f speech.wav
