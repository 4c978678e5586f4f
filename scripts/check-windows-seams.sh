#!/usr/bin/env bash
# The Windows sides of the platform seams, checked on this machine: the Win32
# code (kept free of Qt) is cross-compiled with mingw-w64 and its check
# programs run under Wine; the Windows files that use Qt are compiled for the
# Windows target against the system's Qt 5 headers (the Windows build against
# the Windows SDK links them all and runs their tests: scripts/test.sh). Every *_win.cpp of the programs must be named below, so a
# new Windows file cannot go unchecked. Also runs the three WMIC query files
# the player writes, to show what WMIC prints (information, never a failure).
#
# Part of the test command (ctest label "windows") where mingw-w64 and Wine
# are installed; scripts/install-deps.sh installs both.
#
# Needs: g++-mingw-w64-x86-64-posix (or g++-mingw-w64-x86-64), wine, and
# qtbase5-dev and libspdlog-dev for the Qt files. Usage:
#   scripts/check-windows-seams.sh [output-dir]
# Wine runs in a prefix of its own in a temporary folder, removed at the end,
# unless WINEPREFIX names one (kept, and quicker the second time).
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/windows-seams}"
mkdir -p "$out"
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++
command -v "$cxx" >/dev/null || { echo "mingw-w64 not installed (g++-mingw-w64-x86-64-posix)" >&2; exit 2; }

passed=0
failed=0
pass() {
  echo "PASS: $1"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL: $1"
  failed=$((failed + 1))
}

flags=(-std=c++17 -O1 -Wall -Wextra -Werror)
covered=()
programs=()

# program NAME INCLUDE-DIR LIBRARIES SOURCE... : a check program linked on its
# own (static, so Wine needs no MinGW runtime DLLs).
program() {
  local name=$1 include=$2 libs=$3
  shift 3
  local sources=()
  for s in "$@"; do
    sources+=("$root/$s")
    covered+=("$s")
  done
  # shellcheck disable=SC2086 # the libraries are separate words
  if "$cxx" "${flags[@]}" -static -I"$root/$include" "${sources[@]}" $libs -o "$out/$name.exe"; then
    pass "$name.exe compiles"
    programs+=("$name")
  else
    fail "$name.exe does not compile"
  fi
}

echo "== compiling the Win32 seams and their checks with $cxx"
program windows_seams_check player -lole32 \
  player/Settings/diskserial_win.cpp player/Settings/guid_win.cpp player/Settings/diskdescriptor.cpp \
  tests/DeviceId/windows_seams_check.cpp
program windows_nativeclose_check player "" player/nativeclose_win.cpp tests/App/windows_nativeclose_check.cpp
program windows_registry_check player "" player/Settings/registryprobe_win.cpp tests/Settings/windows_registry_check.cpp
program windows_durablesync_check player "" player/Util/durablesync_win.cpp tests/Util/windows_durablesync_check.cpp
# The launcher's own copy of the durable-write seam, through the same check.
flags+=(-DTONVALE_CHECK_LAUNCHER_SYNC)
program windows_launchersync_check launcher "" launcher/durablesync_win.cpp tests/Util/windows_durablesync_check.cpp
unset 'flags[-1]'
program windows_updatesync_check Update "" Update/Install/updatesync_win.cpp tests/Update/windows_updatesync_check.cpp
program windows_processwaiter_check launcher "" launcher/processwaiter_win.cpp \
  tests/Launcher/windows_processwaiter_check.cpp
program windows_socketio_check player -lws2_32 player/DownloadContorller/Downloader/socketio_win.cpp \
  tests/DownloadContorller/windows_socketio_check.cpp
# -O0: the crash has to happen where the check writes it.
flags[1]=-O0
program windows_crash_check player "" player/Util/crashhandler_win.cpp tests/Util/windows_crash_check.cpp
flags[1]=-O1

# The Windows files that use Qt, and the launcher segment both programs share
# (its Windows behaviour differs: the system frees a segment with its last
# user), compiled for the Windows target against the system's Qt 5 headers:
# this finds what does not compile there, but nothing is linked or run.
echo "== compiling the Windows files that use Qt (Qt 5 headers; the Windows build links them)"
qt="$(pkg-config --variable=includedir Qt5Core 2>/dev/null)"
spdlog="$(pkg-config --variable=includedir spdlog 2>/dev/null)"
if [ -z "$qt" ] || [ ! -d "$qt/QtCore" ] || [ ! -d "$spdlog/spdlog" ]; then
  fail "Qt 5 or spdlog headers not found (qtbase5-dev, libspdlog-dev): the Qt files are not compiled"
else
  # Only spdlog and fmt from the system's include folder: the rest of it is
  # Linux's C library, which must not mix with MinGW's.
  mkdir -p "$out/include"
  ln -sfn "$spdlog/spdlog" "$out/include/spdlog"
  ln -sfn "$spdlog/fmt" "$out/include/fmt"
  qtflags=(-std=c++17 -Wall -Wextra -Werror -fsyntax-only
    -DQT_MESSAGELOGCONTEXT -DSPDLOG_SHARED_LIB -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL
    -isystem "$qt" -isystem "$qt/QtCore" -isystem "$out/include")
  for s in \
    player/Settings/devicestore_win.cpp player/Settings/queryscript_win.cpp \
    player/Util/runtimedir_win.cpp player/Util/runtimefiles_win.cpp player/Util/stopsignals_win.cpp \
    player/Util/systemlog_win.cpp player/Util/launchersegment.cpp player/App/statefolder_win.cpp \
    launcher/runtimefolder_win.cpp launcher/playersegment.cpp launcher/statefolder_win.cpp \
    launcher/segmentowner_win.cpp player/Util/segmentowner_win.cpp launcher/rootrecord_win.cpp \
    player/PlayContorller/Player/sdlSndfilePlayer/audiowake_win.cpp player/Util/safeini_win.cpp \
    Update/Log/updateruntime_win.cpp; do
    covered+=("$s")
    program_dir="${s%%/*}"
    if "$cxx" "${qtflags[@]}" -I"$root/$(dirname "$s")" -I"$root/$program_dir" "$root/$s"; then
      pass "$s compiles for Windows"
    else
      fail "$s does not compile for Windows"
    fi
  done
fi

echo "== every Windows file is checked"
while IFS= read -r s; do
  found=no
  for c in "${covered[@]}"; do
    [ "$c" = "$s" ] && found=yes
  done
  [ "$found" = yes ] || fail "$s is not compiled here: name it in scripts/check-windows-seams.sh"
done < <(cd "$root" && find player launcher Update -name '*_win.cpp' | sort)

if ! command -v wine >/dev/null; then
  echo "wine not installed: compiled only"
  echo "windows seams: $passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit
fi

export WINEDEBUG=-all
# No Mono or Gecko download prompts, and no window: the checks are console
# programs, and a crash must not wait for someone to close winedbg's dialog.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
temporary=""
if [ -z "${WINEPREFIX:-}" ]; then
  temporary="$(mktemp -d "${TMPDIR:-/tmp}/tonvale-wine.XXXXXX")"
  export WINEPREFIX="$temporary/prefix"
fi
# Wine makes the prefix itself, but not the folders above it.
mkdir -p "$(dirname "$WINEPREFIX")"
finish() {
  # The prefix's server outlives its last program for a few seconds; a
  # prefix someone named is theirs, and so is its server.
  [ -n "$temporary" ] || return 0
  wineserver -k >/dev/null 2>&1
  rm -rf "$temporary"
}
trap finish EXIT
trap 'exit 143' TERM INT

echo "== running under $(wine --version 2>/dev/null) (prefix $WINEPREFIX)"
started=$SECONDS
if timeout 120 wineboot --init >/dev/null 2>&1; then
  echo "prefix ready in $((SECONDS - started)) s"
else
  fail "wineboot could not make the prefix"
fi

# run NAME WHAT: runs a built check program in the output folder.
run() {
  local name=$1 what=$2
  case " ${programs[*]} " in *" $name "*) ;; *) return ;; esac
  echo "== $what"
  (cd "$out" && timeout 60 wine "$name.exe") 2>&1 | tr -d '\r'
  if [ "${PIPESTATUS[0]}" = 0 ]; then
    pass "$what"
  else
    fail "$what"
  fi
}
run windows_seams_check "device identifier: GUIDs and disk serials"
run windows_nativeclose_check "window close request"
run windows_registry_check "registry probe"
run windows_durablesync_check "player's durable writes"
run windows_launchersync_check "launcher's durable writes"
run windows_updatesync_check "updater's durable writes"
run windows_processwaiter_check "launcher's process waiter"
run windows_socketio_check "download client sockets"

case " ${programs[*]} " in
*" windows_crash_check "*)
  echo "== crash handler"
  rm -rf "$out/logs" "$out/crash.dmp"
  for run in 1 2; do
    (cd "$out" && timeout 60 wine windows_crash_check.exe) 2>&1 | tr -d '\r'
  done
  if [ "$(head -c 4 "$out/logs/crash.dmp" 2>/dev/null)" = "MDMP" ] &&
    [ "$(head -c 4 "$out/logs/crash-1.dmp" 2>/dev/null)" = "MDMP" ] && [ ! -e "$out/crash.dmp" ]; then
    pass "logs/crash.dmp written: $(stat -c %s "$out/logs/crash.dmp") bytes, minidump header MDMP; the one before is logs/crash-1.dmp"
  else
    fail "crash handler: no minidump in logs/crash.dmp and logs/crash-1.dmp"
  fi
  ;;
esac

# The query files exactly as the player writes them: the path line ended by a
# line feed, then the command without a line end.
echo "== WMIC query files (information)"
header='set path=%SystemRoot%\system32;%SystemRoot%;%SystemRoot%\System32\Wbem;'
while IFS='|' read -r file command; do
  printf '%s\n%s' "$header" "$command" >"$out/$file"
  (cd "$out" && timeout 60 wine cmd /c "$file" >"$file.out" 2>/dev/null)
  # WMIC under Wine prints UTF-16 with a byte-order mark after cmd's echo.
  bom=no
  if LC_ALL=C grep -q $'\xff\xfe' "$out/$file.out"; then bom=yes; fi
  echo "$file: UTF-16 BOM: $bom; text: [$(tr -d '\000\r' <"$out/$file.out" | LC_ALL=C tr -c '[:print:]\n' '?' | tr '\n' '|')]"
done <<'LIST'
cpuid.bat|wmic cpu get processorid
diskid.bat|wmic diskdrive where index=0 get serialnumber
biosid.bat|wmic bios get serialnumber
LIST

echo "windows seams: $passed passed, $failed failed"
[ "$failed" = 0 ]
