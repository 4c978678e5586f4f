#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# The Windows programs and their installers first (build-win), so that the
# Windows end-to-end test (tests/e2e-windows) is registered with the rest. It
# needs the Windows SDK: scripts/windows-sdk.sh says when there is none.
# The build lock is the caller's business here, as for the build below.
if ./scripts/windows-sdk.sh >/dev/null; then
  JOBS=$JOBS TONVALE_BUILD_LOCK= ./scripts/build-windows.sh
else
  echo "test.sh: no Windows SDK, the Windows build and its tests are left out" >&2
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONVALE_BUILD_TESTS=ON
cmake --build "$BUILD_DIR" -j"$JOBS"
# The end-to-end tests spend most of their time waiting for the programs they
# drive (and are safe to run side by side), so twice as many tests as cores
# run at once.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
# Window tests need an X display; everything else runs offscreen.
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$TEST_JOBS" "$@" || status=$?

# The Windows build of the same sources (against the Windows SDK that
# scripts/windows-sdk.sh makes ready) and its tests under Wine, each in a Wine
# prefix of its own. TONVALE_WINDOWS=0 leaves them out.
if [ "${TONVALE_WINDOWS:-1}" != 0 ]; then
  WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-win}
  started=$SECONDS
  toolchain=$(./scripts/windows-sdk.sh)
  echo "windows SDK ready in $((SECONDS - started)) s: $toolchain"
  started=$SECONDS
  cmake -S . -B "$WIN_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTONVALE_BUILD_TESTS=ON
  cmake --build "$WIN_BUILD_DIR" -j"$JOBS"
  echo "windows build in $((SECONDS - started)) s"
  # Each Wine test spends most of its time starting its own prefix.
  xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$WIN_BUILD_DIR" --output-on-failure -j"$TEST_JOBS" "$@" || status=$?
fi
exit "$status"
