#!/usr/bin/env bash
# Makes a throwaway signing identity with the openssl CLI: root.pem (the trust anchor),
# intermediate.pem, leaf.pem and leaf.key in OUT.
#   make-identity.sh OUT [TEAM_OU] [WITH_INTERMEDIATE_EXT=1] [WITH_LEAF_EXT=1] [ROOT_DIR]
# ROOT_DIR reuses that identity's root instead of making a new one.
set -euo pipefail
out=$1
ou=${2:-Q7RM2T4XZ9}
inter_ext=${3:-1}
leaf_ext=${4:-1}
root_dir=${5:-}
mkdir -p "$out"
if [ -n "$root_dir" ]; then cp "$root_dir/root.key" "$root_dir/root.pem" "$out/"; fi
cd "$out"
cat > ext.cnf <<CNF
[req]
distinguished_name=dn
[dn]
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[inter]
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
$([ "$inter_ext" = 1 ] && echo "1.2.840.113635.100.6.2.6=ASN1:NULL")
[leaf]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
$([ "$leaf_ext" = 1 ] && echo "1.2.840.113635.100.6.1.13=ASN1:NULL")
CNF
q() { "$@" 2>/dev/null; }
[ -n "$root_dir" ] || q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key \
  -out root.pem -days 3650 -subj "/CN=Test Root CA" -config ext.cnf -extensions ca
q openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout intermediate.key \
  -out intermediate.csr -subj "/CN=Test Developer ID CA"
q openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -CAcreateserial \
  -out intermediate.pem -days 3650 -extfile ext.cnf -extensions inter
q openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key \
  -out leaf.csr -subj "/CN=Developer ID Application: Test/OU=$ou/O=Test"
q openssl x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key -CAcreateserial \
  -out leaf.pem -days 3650 -extfile ext.cnf -extensions leaf
rm -f ./*.csr ./*.srl
