#!/bin/sh
# Signs an installer with an Ed25519 private key (PEM) and writes the detached
# signature the updater fetches from the installer's URL + ".sig".
# Usage: sign-installer.sh INSTALLER PRIVATE_KEY.pem [SIGNATURE]
# Prints the base64 public key to put into Update.ini ([Signature] PublicKey)
# when the key is not the release key.
set -eu
[ $# -ge 2 ] || {
    echo "usage: $0 INSTALLER PRIVATE_KEY.pem [SIGNATURE]" >&2
    exit 2
}
installer=$1
key=$2
sig=${3:-$installer.sig}
openssl pkeyutl -sign -rawin -inkey "$key" -in "$installer" -out "$sig.tmp"
pub=$(mktemp)
trap 'rm -f "$pub" "$sig.tmp"' EXIT
openssl pkey -in "$key" -pubout -out "$pub"
openssl pkeyutl -verify -rawin -pubin -inkey "$pub" -in "$installer" -sigfile "$sig.tmp" >/dev/null
[ "$(wc -c <"$sig.tmp")" -eq 64 ] || {
    echo "$0: not an Ed25519 key: $key" >&2
    exit 1
}
mv -f "$sig.tmp" "$sig"
echo "signature: $sig"
echo "public key: $(openssl pkey -pubin -in "$pub" -outform DER | tail -c 32 | base64)"
