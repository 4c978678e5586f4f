#!/usr/bin/env bash
# First sound from a full cache in three network states (port closed, platform
# silent, name lookup silent) and the player's CPU share over a soak with a
# push every 15 s. Prints figures, asserts nothing.
# Usage: bench/startsound/startsound_bench.sh [build dir] [bench_startsound options]
#   e.g. ... build --repeats 5 --soak-minutes 20 --push-every 15 --push-type 9001
#        ... build --no-soak                      (first sound only)
#        ... build --no-first-sound --soak-minutes 3
#        ... build --player /path/to/other/Tonvale (another build of the player)
# Needs root for the silent name lookup (network namespace) and, like the
# tests, an IPC namespace and a temporary folder of its own so that the
# launcher segment it holds is nobody else's.
set -euo pipefail
BUILD=${1:-build}
shift || true
BIN="$BUILD/bench/bench_startsound"
for f in "$BIN" "$BUILD/bin/Tonvale" "$BUILD/bin/tonvale-demo-platform" "$BUILD/bin/tonvale-silent-resolver"; do
  [ -x "$f" ] || { echo "missing $f: build the targets bench_startsound Tonvale tonvale-demo-platform tonvale-silent-resolver" >&2; exit 1; }
done
HERE=$(cd "$(dirname "$0")/../.." && pwd)
exec "$HERE/scripts/isolated-test.sh" "$BIN" --bin "$(cd "$BUILD/bin" && pwd)" "$@"
