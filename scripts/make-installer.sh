#!/bin/sh
# Builds the self-extracting Linux installer.
# Usage: make-installer.sh OUTPUT FILE...   (each FILE is installed under its base name)
set -eu
[ $# -ge 2 ] || {
    echo "usage: $0 OUTPUT FILE..." >&2
    exit 2
}
out=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/files"
: >"$stage/MANIFEST"
for f in "$@"; do
    name=$(basename "$f")
    cp -p "$f" "$stage/files/$name"
    echo "$name" >>"$stage/MANIFEST"
done
mkdir -p "$(dirname "$out")"
{
    cat "$here/installer-header.sh"
    tar -C "$stage" -czf - --owner=0 --group=0 MANIFEST files
} >"$out.tmp"
chmod 755 "$out.tmp"
mv -f "$out.tmp" "$out"
