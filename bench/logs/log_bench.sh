#!/usr/bin/env bash
# Log volume benchmark: prints figures, asserts nothing.
# One store day under libfaketime: the launcher and the player (as shipped)
# against the demo platform, the player's clock starting just before a
# six-hour gap in the store's schedule and run faster than real time. Prints
# the lines the player logged in that day, and the texts that came most often
# (a line that repeats in a steady state shows at the top).
#
# The store plays from 03:00 to 09:00 and from 15:00 to 03:00; songs last
# SONG_SECONDS (a real song's length by default, so that the songs' own lines
# count as on a store PC).
# Usage: bench/logs/log_bench.sh [build dir] [hours, 24] [speed-up, 60]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
HOURS=${2:-24}
SPEED=${3:-60}
SONG_SECONDS=${SONG_SECONDS:-210}
START=${START:-"2026-12-15 08:59:00"}
FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
for f in "$BUILD/bin/Tonvale" "$BUILD/bin/Tonvale_Launcher" "$BUILD/bin/tonvale-demo-platform" "$FAKETIME_LIB"; do
  [ -e "$f" ] || { echo "missing $f (build Tonvale, Tonvale_Launcher and tonvale-demo-platform; apt install faketime)" >&2; exit 1; }
done
WORK=$(mktemp -d)
PROG="$WORK/prog" XDG="$WORK/xdg"
mkdir -p "$PROG" "$WORK/state" "$XDG" "$WORK/tmp"
chmod 700 "$XDG"
PLATFORM_PID="" LAUNCHER_PID=""
cleanup() {
  for p in $LAUNCHER_PID $PLATFORM_PID; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
cp "$BUILD/bin/Tonvale" "$BUILD/bin/Tonvale_Launcher" "$PROG/"

python3 - "$WORK/scenario.json" "$SONG_SECONDS" <<'PY'
import json, sys
path, seconds = sys.argv[1], int(sys.argv[2])
media = [{"id": 7000 + i, "name": "Song %d" % i, "kind": "music", "format": "ogg", "seconds": seconds,
          "key": "CDEFGAB"[i % 7], "tempo": 100 + i} for i in range(4)]
def task(tid, name, start, end, songs):
    return {"id": tid, "storeId": 301, "name": name, "typeId": 1, "typeName": "Background music",
            "start": start, "end": end, "random": False, "weekdays": [1, 2, 3, 4, 5, 6, 7],
            "resources": songs}
json.dump({"stores": [{"id": 301, "name": "Gap Store", "enterpriseId": 31, "deviceName": "Gap player"}],
           "accounts": [], "devices": [], "media": media,
           "tasks": [task(401, "Morning", "03:00", "09:00", [7000, 7001]),
                     task(402, "Afternoon", "15:00", "23:59", [7002, 7003]),
                     task(403, "Night", "00:00", "03:00", [7000, 7003])]},
          open(path, "w"), indent=1)
PY

# The platform keeps the same fake clock (its tokens and media links are
# timed), started a moment before the player's.
PLATFORM_REAL_START=$(date +%s.%N)
env LD_PRELOAD="$FAKETIME_LIB" FAKETIME="@$START x$SPEED" \
  "$BUILD/bin/tonvale-demo-platform" --state "$WORK/state" --scenario "$WORK/scenario.json" --no-speech --auto-bind \
  --http-port 0 --ws-port 0 >"$WORK/platform.txt" 2>&1 &
PLATFORM_PID=$!
for _ in $(seq 300); do grep -q "System/WebSocketServer=" "$WORK/platform.txt" && break; sleep 0.1; done
HTTP=$(sed -n 's/.*System\/HttpServer=\(http:\/\/127\.0\.0\.1:[0-9]*\).*/\1/p' "$WORK/platform.txt" | head -1)
WS=$(sed -n 's/.*System\/WebSocketServer=\(ws:\/\/[^ ]*\).*/\1/p' "$WORK/platform.txt" | head -1)
[ -n "$HTTP" ] && [ -n "$WS" ] || { echo "the demo platform did not start:" >&2; cat "$WORK/platform.txt" >&2; exit 1; }
printf '[System]\nHttpServer=%s\nWebSocketServer=%s\n' "$HTTP" "$WS" >"$PROG/system.ini"

# Real seconds for the fake day, and a little for the start.
REAL=$(( HOURS * 3600 / SPEED + 20 ))
echo "player clock from $START, ${HOURS} h at x$SPEED: about $REAL s; songs of $SONG_SECONDS s"
# Where the platform's fake clock stands now.
PLAYER_START=$(python3 -c "import datetime,sys,time; s=datetime.datetime.strptime(sys.argv[1], '%Y-%m-%d %H:%M:%S'); \
print((s + datetime.timedelta(seconds=(time.time() - float(sys.argv[2])) * float(sys.argv[3]))).strftime('%Y-%m-%d %H:%M:%S'))" \
  "$START" "$PLATFORM_REAL_START" "$SPEED")
env QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
  TONVALE_DEVICE_STORE="$WORK/device.ini" TMPDIR="$WORK/tmp" XDG_RUNTIME_DIR="$XDG" \
  LD_PRELOAD="$FAKETIME_LIB" FAKETIME="@$PLAYER_START x$SPEED" \
  "$PROG/Tonvale_Launcher" >"$WORK/launcher.txt" 2>&1 &
LAUNCHER_PID=$!
sleep "$REAL"

# The rotated files too, oldest first.
LOG="$WORK/all-logs.txt"
ls -r "$PROG"/logs/log*.txt >/dev/null 2>&1 || { echo "no player log" >&2; exit 1; }
cat $(ls -tr "$PROG"/logs/log*.txt) >"$LOG"
FIRST=$(head -1 "$LOG" | cut -c2-20)
LAST=$(tail -1 "$LOG" | cut -c2-20)
echo "log from $FIRST to $LAST"
echo "songs started: $(grep -c 'current play : ' "$LOG" || true)"
echo "lines logged: $(wc -l <"$LOG")"
echo "most frequent texts (timestamps, numbers and quoted names blanked):"
sed -E 's/^\[[^]]*\] *//; s/"[^"]*"/"…"/g; s/[0-9]+/N/g' "$LOG" | sort | uniq -c | sort -rn | head -15
