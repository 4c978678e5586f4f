#!/usr/bin/env bash
# Builds the Windows x86-64 SDK from Debian 12's own source packages with
# Debian's mingw-w64 (posix threads) compilers, for a machine without the
# shared SDK tarball: Qt 5.15.8 (qtbase, qtwebsockets, qtsvg), SDL2, libsndfile
# with FLAC, Ogg Vorbis, Opus and MP3 (mpg123, LAME), OpenSSL 3.0, libebur128,
# qrcodegen, fmt, spdlog, nlohmann-json, cpp-httplib and zlib, with a CMake
# toolchain file that finds all of it.
#   scripts/windows-sdk-from-source.sh PREFIX
# Sources are fetched with apt-get source (pinned versions, Debian's patches
# applied; deb-src entries of the machine's Debian archives in a private apt
# configuration), built in PREFIX.work/, and installed into PREFIX. Each library is
# skipped when its stamp in PREFIX.work/stamps exists, so an interrupted run
# goes on where it stopped. JOBS (default: the number of cores) jobs; logs in
# PREFIX.work/logs/NAME.log; TONVALE_SDK_ONLY="NAME ..." builds only those
# (delete a stamp to build one again). scripts/windows-sdk.sh runs this when there is no
# tarball; it prints the toolchain file's path when done.
set -euo pipefail

[ $# -eq 1 ] || {
  echo "usage: $0 PREFIX" >&2
  exit 2
}
prefix=$1
work="$prefix.work"
jobs=${JOBS:-$(nproc)}
host=x86_64-w64-mingw32
mkdir -p "$prefix" "$work/src" "$work/build" "$work/stamps" "$work/logs"
prefix=$(cd "$prefix" && pwd)
work=$(cd "$work" && pwd)

# Debian source package, version (bookworm and bookworm-security).
declare -A version=(
  [qtbase-opensource-src]=5.15.8+dfsg-11+deb12u3
  [qtwebsockets-opensource-src]=5.15.8-2
  [qtsvg-opensource-src]=5.15.8-3
  [libogg]=1.3.5-3
  [libvorbis]=1.3.7-1
  [flac]=1.4.2+ds-2
  [opus]=1.3.1-3
  [mpg123]=1.31.2-1+deb12u1
  [lame]=3.100-6
  [libsndfile]=1.2.0-1+deb12u1
  [libsdl2]=2.26.5+dfsg-1
  [openssl]=3.0.20-1~deb12u2
  [libebur128]=1.2.6-1
  [qr-code-generator]=1.8.0-1.1
  [fmtlib]=9.1.0+ds1-2
  [spdlog]=1:1.10.0+ds-0.4
  [nlohmann-json3]=3.11.2-2
  [cpp-httplib]=0.11.4+ds-1+deb12u1
)

log() { echo "windows-sdk: $*" >&2; }

# ---- host packages
need=()
for p in g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev cmake make pkg-config perl python3 \
  autoconf automake libtool xz-utils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  log "installing ${need[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" ||
    { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"; }
fi
# qmake's win32-g++ spec calls x86_64-w64-mingw32-g++ by that name: it has to be
# the posix-threads one, which the libraries below are built with.
if ! $host-g++ -v 2>&1 | grep -q 'Thread model: posix'; then
  echo "windows-sdk: $host-g++ is not the posix-threads compiler;" \
    "choose it: update-alternatives --set $host-g++ /usr/bin/$host-g++-posix (and $host-gcc)" >&2
  exit 1
fi

# Every pkg-config lookup (autotools' too) sees the SDK's own .pc files alone,
# never the Linux host's (PulseAudio, the host's SDL).
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/share/pkgconfig" PKG_CONFIG_PATH=""

# ---- the toolchain file, written first: the CMake-built libraries use it too
toolchain="$prefix/toolchain-mingw64.cmake"
cat >"$toolchain" <<'EOF'
# CMake toolchain file for the Windows x86-64 SDK in this folder (made by
# scripts/windows-sdk-from-source.sh): Debian 12's mingw-w64 posix-threads
# compilers, libraries and packages from this folder and mingw-w64's sysroot,
# programs (moc, rcc, uic, pkg-config) from the Linux host, Wine as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
get_filename_component(TONVALE_SDK_PREFIX "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
set(CMAKE_C_COMPILER /usr/bin/x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/x86_64-w64-mingw32-windres)
set(CMAKE_AR /usr/bin/x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/x86_64-w64-mingw32-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/x86_64-w64-mingw32-strip CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH "${TONVALE_SDK_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH "${TONVALE_SDK_PREFIX}")
find_program(TONVALE_WINE NAMES wine wine64 PATHS /usr/bin /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TONVALE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TONVALE_WINE}")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${TONVALE_SDK_PREFIX}/lib/pkgconfig:${TONVALE_SDK_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN "--define-prefix" CACHE STRING "")
set(OPENSSL_ROOT_DIR "${TONVALE_SDK_PREFIX}" CACHE PATH "")
set(ZLIB_ROOT "${TONVALE_SDK_PREFIX}" CACHE PATH "")
EOF

# ---- apt-get source through a private configuration: deb-src entries for the
# machine's own Debian archives (its deb entries with their type changed), its
# own package lists; the system's apt configuration is left as it is.
aptdir="$work/apt"
mkdir -p "$aptdir/parts" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
: >"$aptdir/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q '^Types:.*\bdeb\b' "$f" && sed 's/^Types:.*/Types: deb-src/' "$f" >"$aptdir/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >>"$aptdir/sources.list"
done
apt_options=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o "Dir::Etc::SourceParts=$aptdir/parts"
  -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -o "APT::Sandbox::User=root")
if [ ! -f "$aptdir/updated" ]; then
  apt-get "${apt_options[@]}" update -qq >>"$work/logs/apt.log" 2>&1 || {
    echo "windows-sdk: cannot read the source package lists; see $work/logs/apt.log" >&2
    exit 1
  }
  touch "$aptdir/updated"
fi

# source_dir NAME: the unpacked source folder of a package, Debian's patches
# applied (fetched and unpacked once).
source_dir() {
  local name=$1 ver=${version[$1]} upstream dir
  upstream=${ver#*:}
  upstream=${upstream%-*}
  upstream=${upstream%+dfsg*}
  upstream=${upstream%+ds*}
  dir=$(find "$work/src" -maxdepth 1 -type d -name "$name-${upstream}*" -print -quit)
  if [ -z "$dir" ]; then
    (cd "$work/src" && apt-get "${apt_options[@]}" source -qq "$name=$ver") >>"$work/logs/$name.log" 2>&1 || {
      echo "windows-sdk: cannot fetch the source of $name $ver (see $work/logs/$name.log)" >&2
      exit 1
    }
    dir=$(find "$work/src" -maxdepth 1 -type d -name "$name-${upstream}*" -print -quit)
  fi
  [ -n "$dir" ] || {
    echo "windows-sdk: no source folder for $name" >&2
    exit 1
  }
  echo "$dir"
}

# step NAME FUNCTION: runs FUNCTION once (its stamp), logging into NAME.log. It
# runs in a process of its own, so that the first failing command ends it
# (bash would ignore set -e in a function called as a condition).
step() {
  local name=$1 fn=$2 started=$SECONDS
  [ -f "$work/stamps/$name" ] && return 0
  if [ -n "${TONVALE_SDK_ONLY:-}" ] && [[ " $TONVALE_SDK_ONLY " != *" $name "* ]]; then
    return 0
  fi
  log "building $name"
  "$fn" >>"$work/logs/$name.log" 2>&1 &
  if ! wait $!; then
    echo "windows-sdk: $name failed; see $work/logs/$name.log" >&2
    tail -n 30 "$work/logs/$name.log" >&2
    exit 1
  fi
  touch "$work/stamps/$name"
  log "$name done in $((SECONDS - started)) s"
}

# cmake_lib NAME OPTION...: configure, build and install a CMake project.
cmake_lib() {
  local name=$1
  shift
  local src
  src=$(source_dir "$name")
  rm -rf "$work/build/$name"
  cmake -S "$src" -B "$work/build/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  cmake --build "$work/build/$name" -j"$jobs"
  cmake --install "$work/build/$name"
}

# autotools_lib NAME OPTION...: configure in the source folder, make, install.
autotools_lib() {
  local name=$1
  shift
  local src
  src=$(source_dir "$name")
  # A run that stopped half-way left its configuration behind.
  if [ -f "$src/Makefile" ]; then make -C "$src" distclean || true; fi
  (cd "$src" && ./configure --host=$host --prefix="$prefix" "$@" && make -j"$jobs" && make install)
}

build_zlib() {
  # Debian's own mingw-w64 build of zlib, copied as it is.
  mkdir -p "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/include"
  cp /usr/$host/lib/zlib1.dll "$prefix/bin/"
  cp /usr/$host/lib/libz.dll.a /usr/$host/lib/libz.a "$prefix/lib/"
  cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"
  cp /usr/$host/lib/pkgconfig/zlib.pc "$prefix/lib/pkgconfig/" 2>/dev/null || true
}

# Qt is built and installed into a stage folder of its own and copied into the
# prefix when its modules are done: qmake projects see their prefix's include
# folder, whose zlib.h (the system's) would hide Qt's own bundled one.
qtstage="$work/qt-stage"
build_qtbase() {
  local src
  src=$(source_dir qtbase-opensource-src)
  # mingw-w64's import libraries are lower case, and Linux's file names are not
  # case-insensitive.
  sed -i 's/-lSecur32/-lsecur32/g; s/-lCrypt32/-lcrypt32/g' "$src/src/network/ssl/ssl.pri"
  rm -rf "$work/build/qtbase" "$qtstage"
  mkdir -p "$work/build/qtbase"
  (cd "$work/build/qtbase" && "$src/configure" -prefix "$qtstage" -xplatform win32-g++ \
    -device-option CROSS_COMPILE=$host- -release -opensource -confirm-license -nomake examples -nomake tests \
    -opengl desktop -no-dbus -no-icu -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-pcre -qt-harfbuzz \
    -schannel -no-openssl -no-sql-sqlite -no-feature-tabletevent -skip qtandroidextras &&
    make -j"$jobs" && make install)
}

qt_module() {
  local name=$1 pro=$2 src
  src=$(source_dir "$name")
  rm -rf "$work/build/$name"
  mkdir -p "$work/build/$name"
  (cd "$work/build/$name" && "$qtstage/bin/qmake" "$src/$pro" && make -j"$jobs" && make install)
}
build_qtwebsockets() { qt_module qtwebsockets-opensource-src qtwebsockets.pro; }
build_qtsvg() { qt_module qtsvg-opensource-src qtsvg.pro; }

build_qt_into_prefix() {
  cp -a "$qtstage/." "$prefix/"
  # The text files that name the stage folder name the prefix instead; the
  # CMake packages are relative already, and qmake finds its prefix through
  # qt.conf.
  find "$prefix/lib" "$prefix/mkspecs" -type f \( -name '*.pc' -o -name '*.prl' -o -name '*.pri' \) \
    -exec sed -i "s|$qtstage|$prefix|g" {} +
  printf '[Paths]\nPrefix=..\nLibraryExecutables=bin\nSettings=etc/xdg\n' >"$prefix/bin/qt.conf"
}

build_libogg() {
  # "LIBRARY ogg" makes GNU ld name the DLL ogg.dll inside libogg.dll.
  sed -i '/^LIBRARY/d' "$(source_dir libogg)/win32/ogg.def"
  cmake_lib libogg -DBUILD_SHARED_LIBS=ON -DINSTALL_DOCS=OFF
}
build_libvorbis() {
  # A bare LIBRARY line is a syntax error to GNU ld.
  sed -i '/^LIBRARY\s*$/d' "$(source_dir libvorbis)"/win32/*.def
  cmake_lib libvorbis -DBUILD_SHARED_LIBS=ON
}
build_flac() {
  # Stack protection and fortify would need libssp on mingw-w64 10.
  cmake_lib flac -DBUILD_SHARED_LIBS=ON -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=ON -DWITH_STACK_PROTECTOR=OFF \
    -DWITH_FORTIFY_SOURCE=OFF
}
build_opus() {
  # 1.3.1's CMake build lacks a file it needs: autotools.
  CPPFLAGS=-D_FORTIFY_SOURCE=0 autotools_lib opus --enable-shared --disable-static --disable-doc \
    --disable-extra-programs --disable-stack-protector
}
build_mpg123() {
  autotools_lib mpg123 --enable-shared --disable-static --with-cpu=x86-64 --enable-network=no
}
build_lame() {
  local src
  src=$(source_dir lame)
  # Debian's patches change configure.in and Makefile.am; 3.100 no longer has
  # lame_init_old, which the export list still names.
  sed -i '/^lame_init_old$/d' "$src/include/libmp3lame.sym"
  (cd "$src" && autoreconf -fi)
  autotools_lib lame --enable-shared --disable-static --disable-frontend --disable-rpath
}
build_libsndfile() {
  cmake_lib libsndfile -DBUILD_SHARED_LIBS=ON -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=ON -DBUILD_PROGRAMS=ON \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF -DBUILD_REGTEST=OFF \
    -DENABLE_COMPATIBLE_LIBSNDFILE_NAME=ON
  # libsndfile leaves out, without a word, the codecs it does not find.
  grep -q 'define HAVE_EXTERNAL_XIPH_LIBS 1' "$work/build/libsndfile/src/config.h"
  grep -q 'define HAVE_MPEG 1' "$work/build/libsndfile/src/config.h"
}
build_libsdl2() {
  cmake_lib libsdl2 -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF -DSDL_DISKAUDIO=ON -DSDL_DUMMYAUDIO=ON \
    -DSDL_WASAPI=ON -DSDL_DIRECTX=ON -DSDL_RENDER_D3D=ON
}
build_openssl() {
  local src
  src=$(source_dir openssl)
  (cd "$src" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
    --openssldir="$prefix/ssl" no-tests shared && make -j"$jobs" && make install_sw)
}
build_libebur128() {
  cmake_lib libebur128 -DBUILD_SHARED_LIBS=ON -DENABLE_INTERNAL_QUEUE_H=ON
  # The library ships a .pc file only.
  mkdir -p "$prefix/lib/cmake/ebur128"
  cat >"$prefix/lib/cmake/ebur128/ebur128Config.cmake" <<'EOF'
get_filename_component(_ebur128_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET ebur128::ebur128)
  add_library(ebur128::ebur128 SHARED IMPORTED)
  set_target_properties(ebur128::ebur128 PROPERTIES
    IMPORTED_LOCATION "${_ebur128_prefix}/bin/libebur128.dll"
    IMPORTED_IMPLIB "${_ebur128_prefix}/lib/libebur128.dll.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_ebur128_prefix}/include")
endif()
EOF
  printf 'set(PACKAGE_VERSION 1.2.6)\nif(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n  set(PACKAGE_VERSION_COMPATIBLE FALSE)\nelse()\n  set(PACKAGE_VERSION_COMPATIBLE TRUE)\nendif()\n' \
    >"$prefix/lib/cmake/ebur128/ebur128ConfigVersion.cmake"
}
build_qrcodegen() {
  local src
  src=$(source_dir qr-code-generator)
  make -C "$src/cpp" CXX=$host-g++-posix AR=$host-ar CXXFLAGS="-std=c++11 -O2" libqrcodegencpp.a
  mkdir -p "$prefix/include/qrcodegen" "$prefix/lib/pkgconfig" "$prefix/lib/cmake/qrcodegen"
  cp "$src/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
  cp "$src/cpp/libqrcodegencpp.a" "$prefix/lib/"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include/qrcodegen\n\nName: qrcodegencpp\nDescription: QR Code generator library (C++)\nVersion: 1.8.0\nLibs: -L${libdir} -lqrcodegencpp\nCflags: -I${includedir}\n' \
    "$prefix" >"$prefix/lib/pkgconfig/qrcodegencpp.pc"
  cat >"$prefix/lib/cmake/qrcodegen/qrcodegenConfig.cmake" <<'EOF'
get_filename_component(_qrcodegen_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET qrcodegen::qrcodegen)
  add_library(qrcodegen::qrcodegen STATIC IMPORTED)
  set_target_properties(qrcodegen::qrcodegen PROPERTIES
    IMPORTED_LOCATION "${_qrcodegen_prefix}/lib/libqrcodegencpp.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_qrcodegen_prefix}/include/qrcodegen")
endif()
EOF
  printf 'set(PACKAGE_VERSION 1.8.0)\nif(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n  set(PACKAGE_VERSION_COMPATIBLE FALSE)\nelse()\n  set(PACKAGE_VERSION_COMPATIBLE TRUE)\nendif()\n' \
    >"$prefix/lib/cmake/qrcodegen/qrcodegenConfigVersion.cmake"
}
build_fmt() { cmake_lib fmtlib -DBUILD_SHARED_LIBS=OFF -DFMT_DOC=OFF -DFMT_TEST=OFF; }
build_spdlog() { cmake_lib spdlog -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_BUILD_EXAMPLE=OFF; }
build_json() { cmake_lib nlohmann-json3 -DJSON_BuildTests=OFF -DJSON_Install=ON; }
build_httplib() {
  cmake_lib cpp-httplib -DHTTPLIB_COMPILE=OFF -DHTTPLIB_REQUIRE_OPENSSL=ON -DHTTPLIB_REQUIRE_ZLIB=ON \
    -DHTTPLIB_USE_BROTLI_IF_AVAILABLE=OFF
}

step zlib build_zlib
step fmt build_fmt
step spdlog build_spdlog
step nlohmann-json build_json
step libebur128 build_libebur128
step qrcodegen build_qrcodegen
step libogg build_libogg
step libvorbis build_libvorbis
step flac build_flac
step opus build_opus
step mpg123 build_mpg123
step lame build_lame
step libsndfile build_libsndfile
step libsdl2 build_libsdl2
step openssl build_openssl
step cpp-httplib build_httplib
step qtbase build_qtbase
step qtwebsockets build_qtwebsockets
step qtsvg build_qtsvg
step qt-into-prefix build_qt_into_prefix
echo "$toolchain"
