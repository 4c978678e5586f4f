#!/bin/sh
# Packs the "next" player (one patch newer) as a Debian package of its own:
# this build's package with that player in it and the given version, so that
# the update service has a newer package to install.
# Usage: make-next-deb.sh PACKAGE.deb NEXT_PLAYER VERSION OUT.deb
set -eu
[ $# -eq 4 ] || {
    echo "usage: $0 PACKAGE.deb NEXT_PLAYER VERSION OUT.deb" >&2
    exit 2
}
deb=$1
player=$2
version=$3
out=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb --raw-extract "$deb" "$work/pkg"
# Stripped like the package's own programs.
strip --strip-unneeded -o "$work/pkg/usr/lib/tonvale/Tonvale" "$player"
chmod 0755 "$work/pkg/usr/lib/tonvale/Tonvale"
sed -i "s/^Version: .*/Version: $version/" "$work/pkg/DEBIAN/control"
if [ -f "$work/pkg/DEBIAN/md5sums" ]; then
    (cd "$work/pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort \
        | while IFS= read -r f; do md5sum "$f"; done) >"$work/pkg/DEBIAN/md5sums"
fi
mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group --build "$work/pkg" "$out.tmp" >/dev/null
mv -f "$out.tmp" "$out"
