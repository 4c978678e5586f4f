#!/usr/bin/env bash
# Time from the failed start of a new version to music from the old one, after
# the launcher rolled it back: a new player that ends at once (three exits),
# and with --hang one that hangs without playing (the launcher's 90 s wait
# included). Prints the median and the range of the repeats; asserts nothing.
# Usage: bench/rollback/rollback_bench.sh [build dir] [--repeats 5] [--hang]
# Build the target bench_rollback first. Runs in an IPC namespace and a
# temporary folder of its own, like the tests, because it uses the launcher's
# segment.
set -euo pipefail
BUILD=${1:-build}
shift || true
BIN="$BUILD/bench/bench_rollback"
[ -x "$BIN" ] || { echo "missing $BIN: build the target bench_rollback" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")/../.." && pwd)
exec "$HERE/scripts/isolated-test.sh" "$BIN" "$@"
