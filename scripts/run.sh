#!/usr/bin/env bash
# Builds the programs and the local demo platform, starts the platform with the
# demo scenario (new players are bound to the demo store at once), points the
# player at it and starts the player under its launcher. The platform stops
# when the launcher ends (tray menu "退出", or Ctrl+C here).
#
#   scripts/run.sh [demo|week|<scenario.json>]
#
# The scenario (also TONVALE_DEMO_SCENARIO) is handed to run-demo-platform.sh;
# "week" has another mix each weekday.
#
# Without a display the player runs offscreen; without a sound card its audio
# goes to a file. The platform's status page shows what plays.
set -euo pipefail
if [ $# -gt 1 ]; then
  echo "usage: scripts/run.sh [demo|week|<scenario.json>]" >&2
  exit 2
fi
if [ $# -eq 1 ]; then
  # A file named relative to where run.sh was called from.
  case "$1" in
    */* | *.json) TONVALE_DEMO_SCENARIO=$(realpath -- "$1") ;;
    *) TONVALE_DEMO_SCENARIO=$1 ;;
  esac
  export TONVALE_DEMO_SCENARIO
fi
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) build=$BUILD_DIR ;; *) build=$root/$BUILD_DIR ;; esac
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target Tonvale Tonvale_Launcher Update tonvale-demo-platform
bin=$build/bin
http_port=${TONVALE_DEMO_HTTP_PORT:-8080}
ws_port=${TONVALE_DEMO_WS_PORT:-8884}

# Sets the two server keys of [System] in an INI file, keeping everything else.
set_server_keys() {
  local file=$1 http=$2 ws=$3 tmp
  touch "$file"
  tmp=$(mktemp)
  awk -v http="$http" -v ws="$ws" '
    function finish() { if (!h) print "HttpServer=" http; if (!w) print "WebSocketServer=" ws; h = w = 1 }
    /^\[/ { if (sys) finish(); sys = ($0 == "[System]"); if (sys) seen = 1; print; next }
    sys && /^HttpServer[ ]*=/ { print "HttpServer=" http; h = 1; next }
    sys && /^WebSocketServer[ ]*=/ { print "WebSocketServer=" ws; w = 1; next }
    { print }
    END { if (sys) finish(); else if (!seen) { print "[System]"; finish() } }' "$file" > "$tmp"
  mv "$tmp" "$file"
}

platform_log=$build/demo-platform.log
TONVALE_BUILD_DIR=$build ./scripts/run-demo-platform.sh --http-port "$http_port" --ws-port "$ws_port" \
  > "$platform_log" 2>&1 &
platform=$!
follower=
cleanup() {
  [ -n "$follower" ] && kill "$follower" 2>/dev/null || true
  kill "$platform" 2>/dev/null && wait "$platform" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for _ in $(seq 150); do
  grep -q "Demo platform ready" "$platform_log" 2>/dev/null && break
  if ! kill -0 "$platform" 2>/dev/null; then
    echo "The demo platform did not start:" >&2
    cat "$platform_log" >&2
    echo "(ports in use? set TONVALE_DEMO_HTTP_PORT / TONVALE_DEMO_WS_PORT)" >&2
    exit 1
  fi
  sleep 0.2
done
set_server_keys "$bin/system.ini" "http://127.0.0.1:$http_port" "ws://127.0.0.1:$ws_port"
echo "Demo platform running (log $platform_log); status page: http://127.0.0.1:$http_port/"

# The device state lives beside the build, not in the system.
export TONVALE_DEVICE_STORE=${TONVALE_DEVICE_STORE:-$build/device.ini}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: the player runs offscreen (no window)."
  export QT_QPA_PLATFORM=offscreen
fi
if [ -z "${SDL_AUDIODRIVER:-}" ] && ! pactl info >/dev/null 2>&1 && ! ls /dev/snd/pcm* >/dev/null 2>&1; then
  export SDL_AUDIODRIVER=disk
  export SDL_DISKAUDIOFILE=$build/player-audio.raw
  echo "No sound card or sound server found: the audio goes to $SDL_DISKAUDIOFILE"
  echo "  (raw 32-bit float samples of the song playing, rewritten at each song)."
fi

log=$bin/logs/log.txt
mkdir -p "$bin/logs"
touch "$log"
echo "Starting the player under its launcher; its log is $log"
echo "Songs are listed below as they start. Stop with Ctrl+C, or the tray menu's 退出."
tail -n 0 -F "$log" 2>/dev/null | grep --line-buffered -o 'current play : .*' &
follower=$!
"$bin/Tonvale_Launcher" > "$build/launcher.log" 2>&1
