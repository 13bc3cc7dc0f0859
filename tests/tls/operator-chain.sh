#!/bin/sh
# A lab's own pair: a root, an intermediate and a leaf for panel.lab.example.
# cert.pem holds the leaf and the intermediate; only root.pem is trusted.
set -e
cd "$1"
mkdir -p tls
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=root \
  -keyout root.key -out root.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=intermediate \
  -keyout mid.key -out mid.csr 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n' > mid.ext
openssl x509 -req -in mid.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile mid.ext \
  -out mid.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=panel.lab.example \
  -keyout tls/key.pem -out leaf.csr 2>/dev/null
printf 'subjectAltName=DNS:panel.lab.example\nextendedKeyUsage=serverAuth\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA mid.pem -CAkey mid.key -CAcreateserial -days 30 -extfile leaf.ext \
  -out leaf.pem 2>/dev/null
cat leaf.pem mid.pem > tls/cert.pem
