#!/usr/bin/env bash
# The Windows programs and their installer, in one command:
#   scripts/build-windows.sh            -> build-win/TonvaleSetup-<version>.exe
# 1. the Windows SDK (scripts/windows-sdk.sh: unpacked from ../shared/windows-sdk,
#    cached);
# 2. Tonvale.exe, Tonvale_Launcher.exe, Update.exe and the Windows tests, built
#    with mingw-w64 against it into build-win (BUILD_WIN_DIR), with debugging
#    information for reading minidumps (the staged programs have none);
# 3. the program folder staged with the DLLs, Qt plugins and translations they
#    need (build-win/stage);
# 4. the installer made with NSIS (packaging/windows/tonvale.nsi), and the two
#    newer test versions the Windows end-to-end test pushes (build-win/e2e-windows).
# Every build step holds the machine's build lock, TONVALE_BUILD_LOCK
# (/tmp/tonvale-build.lock; empty: none, for a caller that holds it already);
# JOBS sets the parallel jobs. Prints what each step took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${BUILD_WIN_DIR:-build-win}
jobs=${JOBS:-$(nproc)}
lock=${TONVALE_BUILD_LOCK-/tmp/tonvale-build.lock}
version=$(sed -n 's/^project(Tonvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || {
  echo "$0: no version in CMakeLists.txt" >&2
  exit 1
}
locked() { # locked COMMAND...: under the build lock, when there is one
  if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi
}
step() { # step NAME COMMAND...: runs and times one step
  local name=$1 started=$SECONDS
  shift
  "$@"
  echo "build-windows: $name took $((SECONDS - started)) s" >&2
}

toolchain=$(step "SDK" scripts/windows-sdk.sh)
step "configure" locked cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONVALE_BUILD_TESTS=ON >/dev/null
step "build" locked cmake --build "$out" -j"$jobs"
# The build stages the program folder (cmake/WindowsStage.cmake).
stage=$out/stage
step "installer" locked scripts/make-windows-installer.sh "$stage" "$version" \
  "$out/TonvaleSetup-$version.exe"

# The versions the Windows end-to-end test pushes: the staged program folder
# with another Tonvale.exe. Quick compression: they only travel over 127.0.0.1.
e2e=$out/e2e-windows
if [ -f "$e2e/versions.txt" ]; then
  while read -r kind kind_version; do
    [ -f "$e2e/$kind/Tonvale.exe" ] || {
      echo "$0: $e2e/$kind/Tonvale.exe was not built" >&2
      exit 1
    }
    rm -rf "$e2e/stage-$kind"
    cp -a "$stage" "$e2e/stage-$kind"
    # Without its debugging sections, as the stage has the programs.
    x86_64-w64-mingw32-strip --strip-debug -o "$e2e/stage-$kind/Tonvale.exe" "$e2e/$kind/Tonvale.exe"
    COMPRESSOR=zlib step "test installer $kind_version" locked scripts/make-windows-installer.sh \
      "$e2e/stage-$kind" "$kind_version" "$e2e/TonvaleSetup-$kind_version.exe"
  done <"$e2e/versions.txt"
fi
echo "$out/TonvaleSetup-$version.exe"
