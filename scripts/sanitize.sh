#!/usr/bin/env bash
# Builds the whole project with a sanitizer in its own folder and runs every test
# under it; prints the reports whose stacks reach our code (player/, launcher/,
# Update/, tools/, tests/), which must be none. Not part of the test command:
# a sanitizer build takes long on two cores.
#   scripts/sanitize.sh tsan|asan [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?tsan or asan}
shift
root=$PWD
case "$kind" in
  tsan) option=TONVALE_TSAN ;;
  asan) option=TONVALE_ASAN ;;
  *) echo "tsan or asan" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-build-$kind}
./scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONVALE_BUILD_TESTS=ON -D$option=ON >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}"
reports=$build/sanitizer-reports
rm -rf "$reports" && mkdir -p "$reports"
# Processes that crash on purpose (crash reports, the launcher's restarts) keep their own handlers.
export TSAN_OPTIONS="suppressions=$root/scripts/sanitizers/tsan.supp halt_on_error=0 report_signal_unsafe=0 second_deadlock_stack=1 handle_segv=0 handle_sigbus=0 handle_abort=0 log_path=$reports/tsan"
export ASAN_OPTIONS="detect_leaks=1 fast_unwind_on_malloc=0 halt_on_error=0 handle_segv=0 handle_sigbus=0 handle_abort=0 log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp"
set +e
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir "$build" --output-on-failure -j"${JOBS:-$(nproc)}" "$@"
status=$?
set -e
python3 - "$reports" "$root" <<'PY'
import glob, os, re, sys
folder, root = sys.argv[1], sys.argv[2]
# Frames name their sources relative to the build folder or absolutely.
ours = re.compile(r'[\s/](player|launcher|Update|tools|tests)/\S+\.(cpp|h):\d+')
total, mine = 0, []
for path in sorted(glob.glob(os.path.join(folder, '*'))):
    text = open(path, errors='replace').read()
    for report in re.split(r'\n(?==================\n)', text):
        if 'WARNING: ThreadSanitizer' not in report and 'ERROR: AddressSanitizer' not in report \
                and 'ERROR: LeakSanitizer' not in report:
            continue
        total += 1
        if ours.search(report):
            mine.append((path, report))
print(f"sanitizer reports: {total}, reaching our code: {len(mine)}")
for path, report in mine:
    print(f"--- {os.path.basename(path)}\n{report[:4000]}")
sys.exit(1 if mine else 0)
PY
exit $status
