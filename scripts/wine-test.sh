#!/usr/bin/env bash
# Runs one Windows test program under Wine, the way the Windows build's CTest
# starts them (the tests' emulator):
#   scripts/wine-test.sh PROGRAM.exe [ARGUMENT...]
# - a Wine prefix of its own, made fresh in a temporary folder and removed at the
#   end, so tests running side by side (and other checkouts' tests) never meet;
# - an X display: Qt's Windows event loop makes a (hidden) window even on the
#   offscreen platform, and Wine needs a display for any window. The one of the
#   environment is used (the test command runs under xvfb-run), else one of its own;
# - Wine hands a program no QT_* variable of the Linux environment, so every QT_*
#   variable set here goes into the prefix's HKCU\Environment, with
#   QT_FORCE_STDERR_LOGGING (Qt's messages and QtTest's output would otherwise
#   go to the debugger's output, as the program has no console) and, for the
#   offscreen platform, the DejaVu fonts as QT_QPA_FONTDIR;
# - the DLLs through WINEPATH, from the Unix folders in TONVALE_WINE_DLL_DIRS
#   (colon-separated);
# - a time-out for every Wine command (TONVALE_WINE_TIMEOUT seconds, 280 unless
#   set): a Qt program that misses its platform plugin waits in a message box
#   forever.
set -uo pipefail

[ $# -ge 1 ] || {
  echo "usage: $0 PROGRAM.exe [ARGUMENT...]" >&2
  exit 2
}

if [ -z "${DISPLAY:-}" ] && [ -z "${TONVALE_WINE_TEST_XVFB:-}" ]; then
  export TONVALE_WINE_TEST_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi

timeout_s=${TONVALE_WINE_TIMEOUT:-280}
temporary="$(mktemp -d "${TMPDIR:-/tmp}/tonvale-winetest.XXXXXX")"
export WINEPREFIX="$temporary/prefix"
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
finish() {
  # The prefix's server outlives its last program for a few seconds.
  WINEPREFIX="$temporary/prefix" timeout 30 wineserver -k >/dev/null 2>&1
  rm -rf "$temporary"
}
trap finish EXIT
trap 'exit 143' TERM INT

if ! timeout 120 wineboot --init >"$temporary/wineboot.log" 2>&1; then
  echo "wine-test.sh: wineboot could not make the prefix:" >&2
  cat "$temporary/wineboot.log" >&2
  exit 1
fi

# reg_set NAME VALUE: one variable in the prefix's user environment.
# With many fresh prefixes starting at once, a reg call now and then fails
# while the new prefix's server is still settling: wait for the server to be
# idle and try again before giving up, and show what wine said.
reg_set() {
  local try
  for try in 1 2 3; do
    if timeout 60 wine reg add 'HKCU\Environment' /v "$1" /t REG_SZ /d "$2" /f >"$temporary/reg.log" 2>&1; then
      return 0
    fi
    timeout 60 wineserver -w
  done
  echo "wine-test.sh: could not set $1 in the prefix's environment:" >&2
  cat "$temporary/reg.log" >&2
  exit 1
}
reg_set QT_FORCE_STDERR_LOGGING 1
if [ -d /usr/share/fonts/truetype/dejavu ] && [ -z "${QT_QPA_FONTDIR:-}" ]; then
  reg_set QT_QPA_FONTDIR 'Z:\usr\share\fonts\truetype\dejavu'
fi
while IFS='=' read -r name value; do
  case $name in QT_*) reg_set "$name" "$value" ;; esac
done < <(env)
# The registry is written by the prefix's server: wait until it is on disk and the
# server gone, so that the test's own server reads the variables at its start.
timeout 60 wineserver -w

winepath=""
IFS=':' read -r -a dirs <<<"${TONVALE_WINE_DLL_DIRS:-}"
for d in "${dirs[@]}"; do
  winepath+="${winepath:+;}Z:${d//\//\\}"
done
export WINEPATH="$winepath"

timeout -k 10 "$timeout_s" wine "$@" 2>&1 | tr -d '\r'
rc=${PIPESTATUS[0]}
[ "$rc" = 124 ] && echo "wine-test.sh: $1 timed out after $timeout_s s" >&2
exit "$rc"
