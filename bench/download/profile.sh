#!/usr/bin/env bash
# Where the time goes: the player's Downloader and curl fetch the same file
# from the same local server under perf (cpu-clock, so it works where the
# hardware counters do not), and the top entries of each are printed. Prints
# figures, asserts nothing.
# Usage: bench/download/profile.sh [build dir] [megabytes=200] [entries=25]
set -euo pipefail
BUILD=${1:-build}
MEGABYTES=${2:-200}
ENTRIES=${3:-25}
BIN="$BUILD/bin/bench_download"
[ -x "$BIN" ] || { echo "build the target bench_download first" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is missing (apt-get install linux-perf)" >&2; exit 1; }
WORK=$(mktemp -d)
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

head -c $((MEGABYTES * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
"$BIN" --serve "$WORK/big.bin" >"$WORK/port" &
SERVER=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
URL="http://127.0.0.1:$(cat "$WORK/port")/big.bin"

# One unprofiled run of each first, so both find the file in the page cache.
"$BIN" --fetch "$URL" "$WORK/warm" >/dev/null && rm -rf "$WORK/warm"
curl -s -o "$WORK/warm.bin" "$URL" && rm -f "$WORK/warm.bin"

report() {
  perf report -i "$1" --stdio --no-children -g none --sort dso,symbol --percent-limit 0.5 2>/dev/null \
    | grep -v '^#' | grep -v '^$' | sed -E 's/ +- +- *$//' | cut -c1-140 | head -n "$ENTRIES"
}

echo "== downloader: $("$BIN" --fetch "$URL" "$WORK/dl" 2>&1 | tail -1)"
rm -rf "$WORK/dl"
perf record -q -e cpu-clock -F 2000 -o "$WORK/dl.data" -- "$BIN" --fetch "$URL" "$WORK/dl" >/dev/null 2>&1
perf stat -x, -e task-clock -o "$WORK/dl.stat" -- "$BIN" --fetch "$URL" "$WORK/dl2" >/dev/null 2>&1
echo "   task-clock $(awk -F, '/task-clock/{printf "%.0f ms", $1}' "$WORK/dl.stat") for ${MEGABYTES} MiB"
report "$WORK/dl.data"
rm -rf "$WORK/dl" "$WORK/dl2"

echo
echo "== curl"
perf record -q -e cpu-clock -F 2000 -o "$WORK/curl.data" -- curl -s -o "$WORK/curl.bin" "$URL" >/dev/null 2>&1
rm -f "$WORK/curl.bin"
perf stat -x, -e task-clock -o "$WORK/curl.stat" -- curl -s -o "$WORK/curl.bin" "$URL" >/dev/null 2>&1
echo "   task-clock $(awk -F, '/task-clock/{printf "%.0f ms", $1}' "$WORK/curl.stat") for ${MEGABYTES} MiB"
report "$WORK/curl.data"
rm -f "$WORK/curl.bin"

echo
echo "== system calls (strace -c), downloader then curl"
if command -v strace >/dev/null; then
  strace -f -c -o "$WORK/dl.strace" "$BIN" --fetch "$URL" "$WORK/dl" >/dev/null 2>&1 || true
  head -n 12 "$WORK/dl.strace"
  strace -f -c -o "$WORK/curl.strace" curl -s -o "$WORK/curl.bin" "$URL" >/dev/null 2>&1 || true
  head -n 12 "$WORK/curl.strace"
else
  echo "   (strace missing)"
fi
