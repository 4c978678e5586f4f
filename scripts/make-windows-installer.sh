#!/usr/bin/env bash
# Makes the Windows installer of a stage folder with NSIS (makensis).
#   make-windows-installer.sh STAGE VERSION OUTPUT.exe
# STAGE holds the program folder as it is to be installed (the programs, the
# DLLs, the Qt plugins in their folders, translations). Every file in it is
# listed into the installer and its uninstaller (packaging/windows/tonvale.nsi).
# COMPRESSOR: NSIS's compressor, lzma (the default, the smallest) or zlib
# (quicker to make). Prints the time makensis took.
set -euo pipefail
[ $# -eq 3 ] || {
  echo "usage: $0 STAGE VERSION OUTPUT.exe" >&2
  exit 2
}
stage=$(cd "$1" && pwd)
version=$2
out=$3
root=$(cd "$(dirname "$0")/.." && pwd)
echo "$version" | grep -Eqx '[0-9]+\.[0-9]+\.[0-9]+' || {
  echo "$0: VERSION must be three dotted numbers such as 4.1.5: $version" >&2
  exit 2
}
for program in Tonvale.exe Tonvale_Launcher.exe Update.exe; do
  [ -f "$stage/$program" ] || {
    echo "$0: $stage has no $program" >&2
    exit 1
  }
done
command -v makensis >/dev/null || {
  echo "$0: makensis not found (Debian package nsis)" >&2
  exit 1
}

mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One line per file; folders first made. NSIS reads paths with backslashes.
list=$work/files.nsh
{
  echo "!ifdef UNINSTALLING"
  (cd "$stage" && find . -type f | LC_ALL=C sort) | while read -r f; do
    rel=${f#./}
    echo "!insertmacro DropFile \"${rel//\//\\}\""
  done
  echo "!else"
  echo "SetOutPath \"\$INSTDIR\""
  (cd "$stage" && find . -mindepth 1 -type d | LC_ALL=C sort) | while read -r d; do
    rel=${d#./}
    echo "CreateDirectory \"\$INSTDIR\\${rel//\//\\}\""
  done
  (cd "$stage" && find . -type f | LC_ALL=C sort) | while read -r f; do
    rel=${f#./}
    echo "!insertmacro PutFile \"$stage/$rel\" \"${rel//\//\\}\""
  done
  echo "!endif"
} >"$list"
if grep -q '["$]' <(cd "$stage" && find . -type f); then
  echo "$0: a file name in $stage holds a quote or a dollar sign" >&2
  exit 1
fi

started=$(date +%s.%N)
makensis -V2 -NOCD -DCOMPRESSOR="${COMPRESSOR:-lzma}" -DVERSION="$version" -DSTAGE="$stage" -DFILES="$list" -DOUTFILE="$out.partial" \
  "$root/packaging/windows/tonvale.nsi"
mv -f "$out.partial" "$out"
ended=$(date +%s.%N)
printf 'makensis: %s (%s bytes) in %.1f s\n' "$out" "$(stat -c %s "$out")" "$(echo "$ended - $started" | bc)"
