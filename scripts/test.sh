#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# The Windows build of the same sources (against the Windows SDK that
# scripts/windows-sdk.sh makes ready): the programs, their tests and the
# installers (scripts/build-windows.sh), first, so that the build below
# registers the Windows end-to-end test (tests/e2e-windows). TONVALE_WINDOWS=0
# leaves the Windows build and its tests out. The build lock is the caller's
# business here, as for the build below.
WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-win}
WIN_E2E_BUILD_DIR=
if [ "${TONVALE_WINDOWS:-1}" != 0 ]; then
  started=$SECONDS
  JOBS=$JOBS BUILD_WIN_DIR=$WIN_BUILD_DIR TONVALE_BUILD_LOCK= ./scripts/build-windows.sh
  echo "windows build and installers in $((SECONDS - started)) s"
  WIN_E2E_BUILD_DIR=$(cd "$WIN_BUILD_DIR" && pwd)
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONVALE_BUILD_TESTS=ON \
  -DTONVALE_WINDOWS_BUILD_DIR="$WIN_E2E_BUILD_DIR"
cmake --build "$BUILD_DIR" -j"$JOBS"
# The end-to-end tests spend most of their time waiting for the programs they
# drive (and are safe to run side by side), so twice as many tests as cores
# run at once.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
# Window tests need an X display; everything else runs offscreen.
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$TEST_JOBS" "$@" || status=$?

# The Windows build's own tests under Wine, each in a Wine prefix of its own.
if [ "${TONVALE_WINDOWS:-1}" != 0 ]; then
  # Each Wine test spends most of its time starting its own prefix.
  xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$WIN_BUILD_DIR" --output-on-failure -j"$TEST_JOBS" "$@" || status=$?
fi
exit "$status"
