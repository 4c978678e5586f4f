# The Windows build against the SDK that scripts/windows-sdk.sh unpacks: the
# libraries the Linux build finds with pkg-config come from the SDK's CMake
# packages here, under the names the Linux build gives them, so that every
# target links the same way on both systems.
find_package(httplib REQUIRED CONFIG)
find_package(SndFile REQUIRED CONFIG)
find_package(ebur128 REQUIRED CONFIG)
find_package(qrcodegen REQUIRED CONFIG)

function(tonvale_alias_library name target)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_LINK_LIBRARIES ${target})
endfunction()
tonvale_alias_library(PkgConfig::HTTPLIB httplib::httplib)
tonvale_alias_library(PkgConfig::SNDFILE SndFile::sndfile)
tonvale_alias_library(PkgConfig::EBUR128 ebur128::ebur128)
tonvale_alias_library(PkgConfig::QRCODEGEN qrcodegen::qrcodegen)

# The SDK has no Qt Linguist tools: the translations are made with the host's
# lrelease (qttools5-dev-tools), whose .qm files are the same on every system.
find_program(TONVALE_HOST_LRELEASE NAMES lrelease-qt5 lrelease
  PATHS /usr/lib/qt5/bin /usr/lib/x86_64-linux-gnu/qt5/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_executable(Qt5::lrelease IMPORTED GLOBAL)
set_target_properties(Qt5::lrelease PROPERTIES IMPORTED_LOCATION ${TONVALE_HOST_LRELEASE})

# Where the SDK's libraries and the GCC runtime are, for the programs run under
# Wine at build or test time (WINEPATH) and for the stage step.
if(NOT TONVALE_SDK_PREFIX)
  get_filename_component(TONVALE_SDK_PREFIX "${Qt5Core_DIR}/../../.." ABSOLUTE)
endif()
set(TONVALE_MINGW_RUNTIME_DIRS /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)

# tonvale_windows_program(<target> <description> <execution level>): the
# program's manifest (asInvoker or requireAdministrator) and version resource.
function(tonvale_windows_program target description level)
  get_target_property(TONVALE_RC_NAME ${target} OUTPUT_NAME)
  if(NOT TONVALE_RC_NAME)
    set(TONVALE_RC_NAME ${target})
  endif()
  set(TONVALE_RC_DESCRIPTION "${description}")
  set(TONVALE_RC_LEVEL ${level})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/windows-resources)
  set(TONVALE_RC_MANIFEST ${dir}/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.manifest.in ${TONVALE_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${TONVALE_RC_MANIFEST})
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
endfunction()
