#!/usr/bin/env bash
# Gap benchmark: prints figures, asserts nothing.
# The silence a listener hears at each song change, measured on a private
# PulseAudio server whose null sink's monitor is recorded:
#  1. the player: the real play loop (bench_gap play) through a task of five
#     songs, a task switch that lets the song finish, one that cuts it, and
#     an announcement that cuts in and returns to the schedule;
#  2. mpg123 -o pulse playing the first task's songs in the same order.
# Every song is a few seconds of tones that never come near silence, so each
# silent stretch inside a recording is a gap; bench_gap analyse puts each at
# its song change. Also the player's CPU share while playing.
#  3. the player with CrossfadeMs (3000 unless CROSSFADE_MS says otherwise)
#     through songs of one loud tone each: the length of each overlap as
#     the recording shows it (from the two tones' envelopes), the level
#     through it and the recording's true peak.
# Usage: [CROSSFADE_MS=3000] bench/gap/gap_bench.sh [build dir]
set -euo pipefail
BUILD=${1:-build}
CROSSFADE_MS=${CROSSFADE_MS:-3000}
BIN="$BUILD/bench/bench_gap"
[ -x "$BIN" ] || { echo "build the target bench_gap first" >&2; exit 1; }
for tool in pulseaudio pactl pacat parec mpg123; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
WORK=$(mktemp -d)
RUNTIME="$WORK/runtime"       # pulseaudio's own folder: it writes its pid file there
MUSIC="$WORK/music"
mkdir -p "$RUNTIME" "$MUSIC"
SERVER_PID="" KEEP_PID="" REC_PID=""
cleanup() {
  for p in $REC_PID $KEEP_PID $SERVER_PID; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$RUNTIME" PULSE_RUNTIME_PATH="$RUNTIME" HOME="$RUNTIME"
export PULSE_SERVER="unix:$RUNTIME/native" SDL_AUDIODRIVER=pulseaudio
cat >"$WORK/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$RUNTIME/native
load-module module-null-sink sink_name=gap sink_properties=device.description=Gap
set-default-sink gap
EOF
pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-level=error --enable-memfd=no -F "$WORK/server.pa" &
SERVER_PID=$!
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "pulseaudio did not start" >&2; exit 1; }

# An idle null sink renders in blocks of up to 2 s and a new stream waits
# for the block to end; a silent stream keeps the sink at low latency
# (its zeros add nothing to the recordings).
pacat --raw --format=s16le --rate=44100 --channels=2 --latency-msec=20 -d gap /dev/zero &
KEEP_PID=$!
sink_latency_us() {
  pactl list sinks | awk '$1 == "Name:" {s = $2} s == "gap" && $1 == "Latency:" {print $2; exit}'
}
for _ in $(seq 50); do
  l=$(sink_latency_us)
  [ -n "$l" ] && [ "$l" -lt 100000 ] && break
  sleep 0.1
done
echo "sink latency: $(sink_latency_us) us"

TASK_A=()
TASK_A_SECONDS=0
while read -r id task seconds rate freq; do
  "$BIN" make "$MUSIC/$id" "$seconds" "$rate" "$freq"   # no extension, like the music folder
  if [ "$task" = A ]; then
    TASK_A+=("$MUSIC/$id")
    TASK_A_SECONDS=$(awk -v a="$TASK_A_SECONDS" -v b="$seconds" 'BEGIN{print a + b}')
  fi
  echo "song $id: task $task, $seconds s, $rate Hz, $freq Hz"
done < <("$BIN" songs)

record() { # file: records the sink's monitor until stop_recording
  parec -d gap.monitor --format=s16le --rate=44100 --channels=2 --latency-msec=20 --raw >"$1" &
  REC_PID=$!
  sleep 0.5
}
stop_recording() {
  sleep 0.5
  kill "$REC_PID"
  wait "$REC_PID" 2>/dev/null || true
  REC_PID=""
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "--- player (real play loop) ---"
record "$WORK/player.raw"
"$BIN" play "$MUSIC" "$WORK/player.events" || echo "(the scenario did not finish; figures are for what played)"
stop_recording

echo "--- mpg123 -q -o pulse, task A's songs in order ---"
"$BIN" events "${TASK_A[@]}" >"$WORK/mpg123.events"
record "$WORK/mpg123.raw"
start=$(date +%s.%N)
mpg123 -q -o pulse "${TASK_A[@]}"
echo "mpg123 took $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN{printf "%.3f", e - s}') s for $TASK_A_SECONDS s of songs"
stop_recording
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "--- player with CrossfadeMs=$CROSSFADE_MS (real play loop) ---"
while read -r id seconds rate freq amplitude; do
  "$BIN" tone "$MUSIC/$id" "$seconds" "$rate" "$freq" "$amplitude"
  echo "song $id: $seconds s, $rate Hz, one tone of $freq Hz at $amplitude of full scale"
done < <("$BIN" fadesongs)
record "$WORK/crossfade.raw"
"$BIN" crossfade "$MUSIC" "$WORK/crossfade.events" "$CROSSFADE_MS" || echo "(the run did not finish; figures are for what played)"
stop_recording

echo "--- silences at the song changes (ms) ---"
"$BIN" analyse "$WORK/player.raw" "$WORK/player.events"
"$BIN" analyse "$WORK/mpg123.raw" "$WORK/mpg123.events"
echo "--- crossfades (CrossfadeMs=$CROSSFADE_MS) ---"
"$BIN" overlap "$WORK/crossfade.raw" "$WORK/crossfade.events" "$CROSSFADE_MS"
