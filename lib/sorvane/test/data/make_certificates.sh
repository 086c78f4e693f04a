#!/bin/sh
# Remakes the TLS fixtures of the program tests: a certificate that expired in 2020 and one for
# another host name, both issued by a throw-away CA. The binary trusts neither issuer, so both
# are refused, as a self-signed certificate is.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
mkdir "$work/issued"
touch "$work/index.txt"
echo 01 > "$work/serial"
cat > "$work/ca.cnf" <<CONF
[ca]
default_ca = test_ca
[test_ca]
database = $work/index.txt
new_certs_dir = $work/issued
serial = $work/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
CONF
openssl req -x509 $key -keyout "$work/ca_key.pem" -out "$work/ca_cert.pem" -days 36500 \
  -subj "/CN=sorvane test CA"
issue() {  # name subject alt-names start end
  openssl req -new $key -keyout "$1_key.pem" -out "$work/$1.csr" -subj "$2" \
    -addext "subjectAltName=$3"
  openssl ca -batch -notext -config "$work/ca.cnf" -cert "$work/ca_cert.pem" \
    -keyfile "$work/ca_key.pem" -in "$work/$1.csr" -out "$1_cert.pem" -startdate "$4" -enddate "$5"
}
issue expired "/CN=127.0.0.1" "IP:127.0.0.1,DNS:localhost" 20200101000000Z 20200102000000Z
issue wrong_host "/CN=wrong-host.invalid" "DNS:wrong-host.invalid" 20260101000000Z 21260101000000Z
