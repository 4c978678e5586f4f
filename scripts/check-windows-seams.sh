#!/usr/bin/env bash
# Cross-compiles the Windows side of the device identifier's hardware seam, of
# the crash handler, of the device store's registry probe, of the durable
# writes (player and updater), of the launcher's process waiter and of the download client's socket
# calls (Win32 code without Qt) with mingw-w64 and runs its check program under Wine
# when Wine is installed. Also runs the three WMIC query files the player
# writes, to show what WMIC prints. Not part of the default test run: the first
# Wine start takes a while.
#
# Needs: g++-mingw-w64-x86-64 (and wine for running). Usage:
#   scripts/check-windows-seams.sh [output-dir]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/windows-seams}"
mkdir -p "$out"
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++
command -v "$cxx" >/dev/null || { echo "mingw-w64 not installed (g++-mingw-w64-x86-64)" >&2; exit 2; }

settings="$root/player/Settings"
echo "== compiling with $cxx"
flock /tmp/tonvale-build.lock "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror -static \
  -I"$root/player" \
  "$settings/diskserial_win.cpp" "$settings/guid_win.cpp" "$settings/diskdescriptor.cpp" \
  "$root/tests/DeviceId/windows_seams_check.cpp" \
  -lole32 -o "$out/windows_seams_check.exe"
echo "built $out/windows_seams_check.exe"
flock /tmp/tonvale-build.lock "$cxx" -std=c++17 -O0 -Wall -Wextra -Werror -static \
  -I"$root/player" "$root/player/Util/crashhandler_win.cpp" "$root/tests/Util/windows_crash_check.cpp" \
  -o "$out/windows_crash_check.exe"
echo "built $out/windows_crash_check.exe"
flock /tmp/tonvale-build.lock "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror -static \
  -I"$root/player" "$root/player/nativeclose_win.cpp" "$root/tests/App/windows_nativeclose_check.cpp" \
  -o "$out/windows_nativeclose_check.exe"
echo "built $out/windows_nativeclose_check.exe"
flock /tmp/tonvale-build.lock "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror -static \
  -I"$root/player" "$root/player/Util/durablesync_win.cpp" "$root/tests/Util/windows_durablesync_check.cpp" \
  -o "$out/windows_durablesync_check.exe"
echo "built $out/windows_durablesync_check.exe"
flock /tmp/tonvale-build.lock "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror -static \
  -I"$root/Update" "$root/Update/Install/updatesync_win.cpp" "$root/tests/Update/windows_updatesync_check.cpp" \
  -o "$out/windows_updatesync_check.exe"
echo "built $out/windows_updatesync_check.exe"
flock /tmp/tonvale-build.lock "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror -static \
  -I"$root/launcher" "$root/launcher/processwaiter_win.cpp" "$root/tests/Launcher/windows_processwaiter_check.cpp" \
  -o "$out/windows_processwaiter_check.exe"
echo "built $out/windows_processwaiter_check.exe"
# The launcher's copy of the durable-write seam (the player's is checked above).
flock /tmp/tonvale-build.lock "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror \
  -I"$root/launcher" -c "$root/launcher/durablesync_win.cpp" -o "$out/launcher_durablesync_win.o"
echo "built $out/launcher_durablesync_win.o"
flock /tmp/tonvale-build.lock "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror -static \
  -I"$root/player" "$settings/registryprobe_win.cpp" "$root/tests/Settings/windows_registry_check.cpp" \
  -o "$out/windows_registry_check.exe"
echo "built $out/windows_registry_check.exe"
flock /tmp/tonvale-build.lock "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror -static \
  -I"$root/player" "$root/player/DownloadContorller/Downloader/socketio_win.cpp" \
  "$root/tests/DownloadContorller/windows_socketio_check.cpp" -lws2_32 -o "$out/windows_socketio_check.exe"
echo "built $out/windows_socketio_check.exe"

if ! command -v wine >/dev/null; then
  echo "wine not installed: compiled only"
  exit 0
fi

export WINEPREFIX="${WINEPREFIX:-$out/wineprefix}"
export WINEDEBUG=-all
echo "== running under $(wine --version) (prefix $WINEPREFIX)"
(cd "$out" && wine windows_seams_check.exe) | tr -d '\r'
status=${PIPESTATUS[0]}

echo "== window close request"
(cd "$out" && wine windows_nativeclose_check.exe) | tr -d '\r'
[ "${PIPESTATUS[0]}" = 0 ] || status=1

echo "== registry probe"
(cd "$out" && wine windows_registry_check.exe) | tr -d '\r'
[ "${PIPESTATUS[0]}" = 0 ] || status=1

echo "== durable writes"
(cd "$out" && wine windows_durablesync_check.exe) | tr -d '\r'
[ "${PIPESTATUS[0]}" = 0 ] || status=1

echo "== updater's durable writes"
(cd "$out" && wine windows_updatesync_check.exe) | tr -d '\r'
[ "${PIPESTATUS[0]}" = 0 ] || status=1

echo "== launcher's process waiter"
(cd "$out" && wine windows_processwaiter_check.exe) | tr -d '\r'
[ "${PIPESTATUS[0]}" = 0 ] || status=1

echo "== download client sockets"
(cd "$out" && wine windows_socketio_check.exe) | tr -d '\r'
[ "${PIPESTATUS[0]}" = 0 ] || status=1

echo "== crash handler"
rm -f "$out/crash.dmp"
(cd "$out" && wine windows_crash_check.exe) || true
if [ "$(head -c 4 "$out/crash.dmp" 2>/dev/null)" = "MDMP" ]; then
  echo "crash.dmp written: $(stat -c %s "$out/crash.dmp") bytes, minidump header MDMP"
else
  echo "FAIL: no minidump written"
  status=1
fi

# The query files exactly as the player writes them: the path line ended by a
# line feed, then the command without a line end.
echo "== WMIC query files"
cd "$out"
header='set path=%SystemRoot%\system32;%SystemRoot%;%SystemRoot%\System32\Wbem;'
while IFS='|' read -r file command; do
  printf '%s\n%s' "$header" "$command" > "$file"
  wine cmd /c "$file" > "$file.out" 2>/dev/null || true
  # WMIC under Wine prints UTF-16 with a byte-order mark after cmd's echo.
  bom=no
  if LC_ALL=C grep -q $'\xff\xfe' "$file.out"; then bom=yes; fi
  echo "$file: UTF-16 BOM: $bom; text: [$(tr -d '\000\r' < "$file.out" | LC_ALL=C tr -c '[:print:]\n' '?' | tr '\n' '|')]"
done <<'LIST'
cpuid.bat|wmic cpu get processorid
diskid.bat|wmic diskdrive where index=0 get serialnumber
biosid.bat|wmic bios get serialnumber
LIST
exit "$status"
