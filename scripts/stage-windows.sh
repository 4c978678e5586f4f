#!/usr/bin/env bash
# Puts the Windows programs and everything they need to run into one folder, the
# layout of the installed program folder:
#   scripts/stage-windows.sh STAGE-DIR SDK-PREFIX PROGRAM.exe...
# Beside the programs: every DLL they and the staged Qt plugins import that is
# not part of Windows (found by walking the import tables with objdump -p, from
# the SDK's bin/ and the mingw-w64 GCC runtime), and Qt's plugins under
# platforms/, styles/, imageformats/ and iconengines/. Re-running replaces what
# changed; the staged DLLs are listed in STAGE-DIR/dlls.txt.
set -euo pipefail
[ $# -ge 3 ] || {
  echo "usage: $0 STAGE-DIR SDK-PREFIX PROGRAM.exe..." >&2
  exit 2
}
stage=$1
sdk=$2
shift 2
host=x86_64-w64-mingw32
objdump=$host-objdump
dll_dirs=("$sdk/bin" "/usr/lib/gcc/$host/12-posix" "/usr/$host/lib")

mkdir -p "$stage"
# The programs without their debugging sections (the build folder keeps them,
# for reading minidumps); the SDK's DLLs are stripped already.
for exe in "$@"; do
  $host-strip --strip-debug -o "$stage/$(basename "$exe")" "$exe"
done
# The platform plugins: the real desktop and the headless one (tests, kiosks
# without a session); the native style; the images and icons the windows use.
plugins=(platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll
  imageformats/qsvg.dll imageformats/qico.dll imageformats/qjpeg.dll imageformats/qgif.dll
  iconengines/qsvgicon.dll)
for p in "${plugins[@]}"; do
  mkdir -p "$stage/$(dirname "$p")"
  cp -p "$sdk/plugins/$p" "$stage/$p"
done

staged=()
names=()
system=()
# copy_imports FILE: copies the DLLs FILE imports that are not Windows' own, and theirs.
copy_imports() {
  local dll found d
  for dll in $($objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr -d '\r'); do
    case " ${staged[*]:-} ${system[*]:-} " in *" ${dll,,} "*) continue ;; esac
    found=
    for d in "${dll_dirs[@]}"; do
      found=$(find "$d" -maxdepth 1 -iname "$dll" -print -quit 2>/dev/null || true)
      [ -n "$found" ] && break
    done
    if [ -z "$found" ]; then
      system+=("${dll,,}")
      continue
    fi
    staged+=("${dll,,}")
    names+=("$(basename "$found")")
    cp -p "$found" "$stage/$(basename "$found")"
    copy_imports "$found"
  done
}
for f in "$stage"/*.exe "${plugins[@]/#/$stage/}"; do
  copy_imports "$f"
done
printf '%s\n' "${names[@]}" | sort >"$stage/dlls.txt"
printf '%s\n' "${system[@]}" | sort >"$stage/system-dlls.txt"
echo "staged $# programs, ${#plugins[@]} plugins and ${#staged[@]} DLLs in $stage"
