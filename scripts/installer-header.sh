#!/bin/sh
# Tonvale installer for Linux: this script followed by a gzip'ed tar of the
# programs. Usage: TonvaleSetup.run [/VERYSILENT] [/InstallPath=DIR]
# Installs every file of the archive into DIR (default /opt/Tonvale) and exits
# with 0 exactly when all of them were installed. Each file is copied next to
# its target, put on the disk (sync FILE: fsync) and renamed over it, and the
# folder is synced after the rename, so neither a failure nor a power cut
# leaves a torn or empty program, and a running program keeps its old image
# until it restarts.
set -u

silent=0
install_path=/opt/Tonvale
for arg in "$@"; do
    case "$arg" in
    /VERYSILENT) silent=1 ;;
    /InstallPath=*) install_path=${arg#/InstallPath=} ;;
    *)
        echo "Tonvale installer: unknown argument: $arg" >&2
        exit 2
        ;;
    esac
done

say() { [ "$silent" = 1 ] || echo "$@"; }
fail() {
    echo "Tonvale installer: $*" >&2
    exit 1
}

[ -n "$install_path" ] || fail "empty install path"
payload_line=$(awk '/^__TONVALE_PAYLOAD_BELOW__$/ { print NR + 1; exit 0 }' "$0") || fail "cannot read $0"
[ -n "$payload_line" ] || fail "no payload in $0"

work=$(mktemp -d "${TMPDIR:-/tmp}/tonvale-install.XXXXXX") || fail "cannot create a work folder"
trap 'rm -rf "$work"' EXIT
tail -n +"$payload_line" "$0" | tar -xzf - -C "$work" || fail "damaged payload"
[ -s "$work/MANIFEST" ] || fail "payload without manifest"

say "Installing Tonvale into $install_path"
mkdir -p "$install_path" || fail "cannot create $install_path"
while IFS= read -r name; do
    [ -n "$name" ] || continue
    [ -f "$work/files/$name" ] || fail "payload lacks $name"
    target="$install_path/$name"
    mkdir -p "$(dirname "$target")" || fail "cannot create the folder of $target"
    cp -p "$work/files/$name" "$target.tonvale-new" || fail "cannot write $target"
    sync "$target.tonvale-new" || fail "cannot sync $target.tonvale-new"
    mv -f "$target.tonvale-new" "$target" || fail "cannot replace $target"
    sync "$(dirname "$target")" || fail "cannot sync the folder of $target"
    say "  $name"
done <"$work/MANIFEST"
say "Done"
exit 0
__TONVALE_PAYLOAD_BELOW__
