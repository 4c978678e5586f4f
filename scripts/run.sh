#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts the player under
# its launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)" --target Tonvale Tonvale_Launcher Update
BIN="$BUILD_DIR/bin"
# The device state lives beside the build, not in the system.
export TONVALE_DEVICE_STORE=${TONVALE_DEVICE_STORE:-$PWD/$BUILD_DIR/device.ini}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: the player runs offscreen (see $BIN/logs/log.txt)."
  export QT_QPA_PLATFORM=offscreen
fi
echo "Starting the player; its log is $BIN/logs/log.txt"
exec "$BIN/Tonvale_Launcher"
