#!/bin/sh
# Signs an update (installer or package) with an Ed25519 private key (PEM).
# Usage: sign-installer.sh FILE PRIVATE_KEY.pem VERSION
# Writes next to FILE:
#   FILE.manifest      {"file":"<name of FILE>","version":"VERSION","sha256":"<hex>"}
#   FILE.manifest.sig  the 64-byte Ed25519 signature of FILE.manifest's bytes
#   FILE.sig           the signature of FILE itself, for updaters that
#                      predate the manifest
# The updater verifies the manifest, refuses a version at or below the
# installed one and runs FILE only when its SHA-256 is the manifest's.
# Prints the base64 public key to put into Update.ini ([Signature] PublicKey)
# when the key is not the release key.
set -eu
[ $# -eq 3 ] || {
    echo "usage: $0 FILE PRIVATE_KEY.pem VERSION" >&2
    exit 2
}
file=$1
key=$2
version=$3
echo "$version" | grep -Eqx '[0-9]+(\.[0-9]+)*' || {
    echo "$0: VERSION must be dotted numbers such as 4.1.5: $version" >&2
    exit 2
}
name=$(basename "$file")
case "$name" in
*'"'* | *'\'*)
    echo "$0: the file name must not contain quotes or backslashes: $name" >&2
    exit 2
    ;;
esac
[ -f "$file" ] || {
    echo "$0: no such file: $file" >&2
    exit 2
}

pub=$(mktemp)
trap 'rm -f "$pub" "$file.manifest.tmp" "$file.manifest.sig.tmp" "$file.sig.tmp"' EXIT
openssl pkey -in "$key" -pubout -out "$pub"
sha=$(sha256sum "$file" | cut -d' ' -f1)
printf '{"file":"%s","version":"%s","sha256":"%s"}' "$name" "$version" "$sha" >"$file.manifest.tmp"
# sign MESSAGE SIGNATURE: signs, checks the signature against the public key
# and that the key is Ed25519 (64 raw bytes).
sign() {
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$1" -out "$2"
    openssl pkeyutl -verify -rawin -pubin -inkey "$pub" -in "$1" -sigfile "$2" >/dev/null
    [ "$(wc -c <"$2")" -eq 64 ] || {
        echo "$0: not an Ed25519 key: $key" >&2
        exit 1
    }
}
sign "$file.manifest.tmp" "$file.manifest.sig.tmp"
sign "$file" "$file.sig.tmp"
mv -f "$file.manifest.tmp" "$file.manifest"
mv -f "$file.manifest.sig.tmp" "$file.manifest.sig"
mv -f "$file.sig.tmp" "$file.sig"
echo "manifest: $file.manifest (version $version, sha256 $sha)"
echo "signature: $file.manifest.sig"
echo "public key: $(openssl pkey -pubin -in "$pub" -outform DER | tail -c 32 | base64)"
