#!/usr/bin/env bash
# Makes the Windows x86-64 SDK (Qt, SDL2, libsndfile, OpenSSL, libebur128, ... built
# for mingw-w64) ready to use and prints the path of its CMake toolchain file:
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$(scripts/windows-sdk.sh)"
#
# With ../shared/windows-sdk beside the checkout (or TONVALE_SDK_TARBALL naming a
# tarball), the tarball is unpacked once into a cache folder named after its
# checksum; later runs find it there and only print the path. Without one, the
# SDK is built from Debian's source packages (scripts/windows-sdk-from-source.sh)
# into a cache folder named after that recipe, once. The cache is
# TONVALE_SDK_CACHE, else $XDG_CACHE_HOME/tonvale, else ~/.cache/tonvale.
# Progress goes to stderr; stdout carries the path alone.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${TONVALE_SDK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tonvale}"
tarball="${TONVALE_SDK_TARBALL:-}"
if [ -z "$tarball" ]; then
  for candidate in "$root/../shared/windows-sdk" "$root/../../shared/windows-sdk"; do
    if [ -f "$candidate/tonvale-win64-sdk.tar.xz" ]; then
      tarball="$(cd "$candidate" && pwd)/tonvale-win64-sdk.tar.xz"
      break
    fi
  done
fi

if [ -z "$tarball" ]; then
  # No tarball: the same SDK built here from Debian's source packages (about
  # ten minutes with eight jobs), once; a changed recipe gets a folder of its own.
  recipe="$root/scripts/windows-sdk-from-source.sh"
  sdk="$cache/win64-sdk-src-$(sha256sum "$recipe" | cut -c1-16)"
  if [ ! -f "$sdk/.built" ]; then
    mkdir -p "$cache"
    exec 9>"$cache/.win64-sdk.lock"
    flock 9
    if [ ! -f "$sdk/.built" ]; then
      echo "windows-sdk.sh: no SDK tarball (../shared/windows-sdk); building the SDK from source into $sdk" >&2
      "$recipe" "$sdk" >&2
      touch "$sdk/.built"
    fi
    flock -u 9
  fi
  echo "$sdk/toolchain-mingw64.cmake"
  exit 0
fi

# The checksum names the folder, so a new tarball gets a folder of its own and an
# interrupted unpack (no stamp) is redone from the start.
sum="$(sha256sum "$tarball" | cut -c1-16)"
sdk="$cache/win64-sdk-$sum"
if [ ! -f "$sdk/.unpacked" ]; then
  mkdir -p "$cache"
  # Two runs at once (two checkouts' builds) must not unpack into each other.
  exec 9>"$cache/.win64-sdk.lock"
  flock 9
  if [ ! -f "$sdk/.unpacked" ]; then
    echo "windows-sdk.sh: unpacking $tarball into $sdk" >&2
    started=$SECONDS
    rm -rf "$sdk" "$sdk.partial"
    mkdir -p "$sdk.partial"
    # The tarball holds one folder, the prefix (tonvale-win64-sdk/); its contents go into ours.
    tar -C "$sdk.partial" -xJf "$tarball" --strip-components=1
    [ -f "$sdk.partial/toolchain-mingw64.cmake" ] || {
      echo "windows-sdk.sh: $tarball has no toolchain-mingw64.cmake" >&2
      exit 1
    }
    touch "$sdk.partial/.unpacked"
    mv "$sdk.partial" "$sdk"
    echo "windows-sdk.sh: unpacked in $((SECONDS - started)) s" >&2
  fi
  flock -u 9
fi
echo "$sdk/toolchain-mingw64.cmake"
