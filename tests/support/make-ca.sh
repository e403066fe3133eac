#!/usr/bin/env bash
# Makes the certificates the HTTPS tests need, into the directory given:
#   ca.pem                        the test CA (trust it through SSL_CERT_FILE)
#   server.pem / server.key       signed by the CA, for 127.0.0.1 and localhost
#   wrong-host.pem / .key         signed by the CA, for wrong-host.invalid only
#   self-signed.pem / .key        for 127.0.0.1 and localhost, signed by nobody trusted
set -euo pipefail
dir=${1:?usage: make-ca.sh DIRECTORY}
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -subj "/CN=Tallyvox Test CA" -days 3650 -sha256 \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.pem 2>/dev/null

leaf() {  # name, common name, subjectAltName
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
leaf server localhost "IP:127.0.0.1,DNS:localhost"
leaf wrong-host wrong-host.invalid "DNS:wrong-host.invalid"

key self-signed.key
openssl req -x509 -new -key self-signed.key -subj "/CN=localhost" -days 3650 -sha256 \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -out self-signed.pem 2>/dev/null
rm -f ca.srl
