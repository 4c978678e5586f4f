#!/bin/sh
# Runs the task document fuzzer on one core. Usage:
#   fuzz/run-taskdocuments.sh [seconds] [build folder]
# Seeds are the test fixtures, once per entry point (cache-file seeds are
# scrambled as the player writes them). Crashes land in build-fuzz/fuzz/artifacts.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build=${2:-$here/build-fuzz}
corpus=$build/fuzz/corpus
mkdir -p "$corpus" "$build/fuzz/artifacts"
python3 - "$here/tests/TaskDocuments/fixtures" "$here/tests/TaskDocuments/fuzz-regressions" "$corpus" <<'PY'
import os, sys
fixtures, regressions, corpus = sys.argv[1:4]
key = b"Tv7q#Lm"
scramble = lambda b: bytes(c ^ key[i % 7] for i, c in enumerate(b))
for name in sorted(os.listdir(fixtures)):
    data = open(os.path.join(fixtures, name), "rb").read()
    for mode, body in ((0, data), (1, data), (2, scramble(data)), (3, scramble(data))):
        open(os.path.join(corpus, "seed-%d-%s" % (mode, name)), "wb").write(bytes([mode]) + body)
if os.path.isdir(regressions):
    for name in sorted(os.listdir(regressions)):
        data = open(os.path.join(regressions, name), "rb").read()
        open(os.path.join(corpus, "regression-" + name), "wb").write(data)
PY
cd "$build/fuzz"
exec nice -n 10 "$build/fuzz/fuzz_taskdocuments" -jobs=1 -workers=1 -max_total_time="$seconds" \
  -dict="$here/fuzz/taskdocuments.dict" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/fuzz/artifacts/" "$corpus"
