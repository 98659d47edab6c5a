#!/usr/bin/env bash
# Makes a throw-away test PKI in DIR with the openssl CLI:
#   ca.pem / ca.key            the test CA the product is told to trust (TEV_CA_FILE)
#   server.pem / server.key    signed by it for the test cloud names (not wrong-name.tev.test)
#   other-ca.pem               an unrelated CA: trusting only it must make TLS fail
# Usage: make_test_certs.sh DIR
set -euo pipefail
dir="${1:?usage: make_test_certs.sh DIR}"
mkdir -p "$dir"
cd "$dir"
days=2
subj_ca="/CN=Tev Test CA"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
  -days "$days" -subj "$subj_ca" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj "/CN=openapi.tev.test" 2>/dev/null
cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:openapi.tev.test,DNS:site.tev.test,DNS:push.tev.test,DNS:m2m.tev.test,DNS:logs.tev.test,DNS:probe.tev.test
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days "$days" \
  -extfile server.ext 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other-ca.key -out other-ca.pem \
  -days "$days" -subj "/CN=Tev Other CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
rm -f server.csr server.ext ca.srl
