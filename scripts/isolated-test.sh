#!/bin/sh
# Usage: isolated-test.sh <program> [arguments...]
#
# Runs a test in an IPC namespace, a temporary folder and a run-time folder
# (XDG_RUNTIME_DIR) of its own. The launcher's segment ("TonvaleLauncher",
# System V shared memory keyed by a file in the run-time folder) and the
# player's single-instance lock and socket (also in the run-time folder) are
# shared by every program of one account otherwise: a test that starts the
# launcher or the player would see, or remove, those of another test or of
# another checkout's tests running at the same time.
#
# unshare --ipc needs CAP_SYS_ADMIN (root, as in CI); a developer without it
# gets the same inside a user namespace of their own, where the kernel allows
# one. Where neither works the test still gets its own folders, which keep its
# key file, lock and socket apart, and a warning says so.
#
# The folder is removed when the test passes and kept, with its path on
# stderr, when it fails (a failing test may have kept its files there) or when
# TONVALE_E2E_KEEP asks the end-to-end tests to keep theirs.
set -u

if [ "$#" -lt 1 ]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tonvale-test.XXXXXX") || {
    echo "isolated-test: cannot create a temporary folder" >&2
    exit 1
}
TMPDIR=$tmp
export TMPDIR
mkdir -m 700 "$tmp/xdg"
XDG_RUNTIME_DIR=$tmp/xdg
export XDG_RUNTIME_DIR

if unshare --ipc true 2>/dev/null; then
    unshare --ipc -- "$@"
    status=$?
elif unshare --user --map-root-user --ipc true 2>/dev/null; then
    unshare --user --map-root-user --ipc -- "$@"
    status=$?
else
    echo "isolated-test: warning: no IPC namespace available (unshare --ipc refused, also in a user namespace);" \
        "running with only a temporary folder of its own" >&2
    "$@"
    status=$?
fi

if [ "$status" -eq 0 ] && [ -z "${TONVALE_E2E_KEEP:-}" ]; then
    rm -rf "$tmp"
else
    echo "isolated-test: exit code $status; temporary folder kept: $tmp" >&2
fi
exit "$status"
