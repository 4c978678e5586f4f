#!/usr/bin/env bash
# Loudness benchmark: prints figures, asserts nothing.
# Makes the demo platform's media (one song mastered 10 dB quieter, one
# announcement 6 dB louder than the rest), measures each file once as the
# player does (and what that costs per minute of audio), then plays each
# through the player's shared output on SDL's disk driver with levelling off
# and on, and measures the loudness of what came out; finally the player's
# CPU while it plays the songs in real time.
# Usage: bench/loudness/loudness_bench.sh [build dir]
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bench/bench_loudness"
[ -x "$BIN" ] || { echo "build the target bench_loudness first" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export SDL_AUDIODRIVER=disk
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BIN" "$WORK"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
