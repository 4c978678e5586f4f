#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run Tonvale.
# Idempotent: when everything is present it installs nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git clang libclang-rt-14-dev clang-format
  qtbase5-dev qtbase5-dev-tools libqt5websockets5-dev libqt5svg5-dev
  qttools5-dev qttools5-dev-tools qt5-image-formats-plugins
  libspdlog-dev libfmt-dev libcpp-httplib-dev nlohmann-json3-dev libqrcodegencpp-dev
  libssl-dev openssl ca-certificates
  libsdl2-dev libsndfile1-dev libebur128-dev libbackward-cpp-dev libdw-dev
  fonts-wqy-microhei
  xvfb xauth pulseaudio pulseaudio-utils zbar-tools curl mpg123 libfaketime
  espeak-ng dmidecode util-linux procps psmisc imagemagick librsvg2-bin
  dpkg-dev lintian
  # The Windows build and its tests: the cross-compiler the Windows SDK was
  # built with (the POSIX-threads one alone; g++-mingw-w64-x86-64 would add the
  # Win32-threads one as well), Wine to run the Windows programs (under Xvfb,
  # with DejaVu fonts for Qt's offscreen platform), NSIS for the installer.
  g++-mingw-w64-x86-64-posix wine wine64 nsis fonts-dejavu-core xz-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
