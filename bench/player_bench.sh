#!/usr/bin/env bash
# Audio player benchmark: prints figures, asserts nothing.
#  1. decode + output throughput: the player on SDL's disk driver with zero
#     delay (output to /dev/null) against mpg123 decoding the same MP3
#     (-t: decode only; -w /dev/null: decode and write a WAV), best of 3 each;
#  2. a real-time run: the player process playing an MP3 for 60 s on the disk
#     driver at its default (real-time) delay, CPU share and peak memory.
# Usage: bench/player_bench.sh [build dir] [play seconds]
set -euo pipefail
BUILD=${1:-build}
PLAY_SECONDS=${2:-60}
BIN="$BUILD/bench/player_bench"
[ -x "$BIN" ] || { echo "build the target player_bench first" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

SONG="$WORK/song"          # no extension, like the music folder
"$BIN" make "$SONG" 300
echo "test MP3: 300 s, 44.1 kHz stereo, $(stat -c %s "$SONG") bytes"

# CPU seconds of a command, best of five: perf's task-clock where perf
# works (sub-millisecond), else /usr/bin/time (10 ms steps).
cpu_of() {
  if perf stat -x, -e task-clock -o "$WORK/perf" "$@" >/dev/null 2>&1 && grep -q task-clock "$WORK/perf"; then
    awk -F, '/task-clock/{printf "%.4f\n", $1 / 1000}' "$WORK/perf"
  else
    /usr/bin/time -o "$WORK/time" -f "%U %S" "$@" >/dev/null 2>&1
    awk '{printf "%.4f\n", $1 + $2}' "$WORK/time"
  fi
}
best_cpu() {
  local best=""
  for _ in 1 2 3 4 5; do
    local t
    t=$(cpu_of "$@")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
  done
  echo "$best"
}

SHORT="$WORK/short"
"$BIN" make "$SHORT" 1
MPG=$(best_cpu mpg123 -q -t "$SONG")
MPG_W=$(best_cpu mpg123 -q -w /dev/null "$SONG")
MPG_1=$(best_cpu mpg123 -q -t "$SHORT")
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=0
PLAYER=$(best_cpu "$BIN" decode "$SONG")
PLAYER_1=$(best_cpu "$BIN" decode "$SHORT")
"$BIN" decode "$SONG" 2>/dev/null | sed 's/^/player decode run: /'
echo "CPU seconds, best of 5:"
echo "  mpg123 -q -t           300 s: $MPG   1 s: $MPG_1"
echo "  mpg123 -q -w /dev/null 300 s: $MPG_W"
echo "  player (disk, 0 ms)    300 s: $PLAYER   1 s: $PLAYER_1"
awk -v p="$PLAYER" -v p1="$PLAYER_1" -v m="$MPG" -v m1="$MPG_1" -v w="$MPG_W" 'BEGIN{
  printf "decode cost player/mpg123 -t: %.2f (whole runs), %.2f (per audio second, start-up removed); player/mpg123 -w: %.2f; target <= 1.5\n",
    p/m, (p-p1)/(m-m1), p/w }'

unset SDL_DISKAUDIODELAY
echo "real-time play for ${PLAY_SECONDS} s (disk driver, default delay):"
/usr/bin/time -o "$WORK/time" -v "$BIN" play "$SONG" "$PLAY_SECONDS" 2>/dev/null | sed 's/^/  player: /'
grep -E "Percent of CPU|Maximum resident|Elapsed|User time|System time" "$WORK/time" | sed 's/^\s*/  time -v: /'
