# Collects the sources of a folder tree. Files ending in _win.cpp are Windows
# implementations of a platform seam and _linux.cpp their Linux counterparts;
# only the one for the target system is built.
function(tonvale_glob_sources out_var)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.h ${dir}/*.ui ${dir}/*.qrc)
    list(APPEND files ${found})
  endforeach()
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_win\\.cpp$")
  endif()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

# tonvale_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [SERIAL] [ISOLATED]
#                  [WINDOWS] [TIMEOUT s] [ENVIRONMENT ...])
# One QtTest executable registered with CTest. Widget tests get the offscreen
# platform unless ENVIRONMENT overrides QT_QPA_PLATFORM.
# ISOLATED: the test and every process it starts run in an IPC namespace and a
# temporary folder of their own (scripts/isolated-test.sh), for tests that start
# the launcher or the player: their segment, lock and socket are machine-wide
# otherwise. Such tests run in parallel with everything else.
# WINDOWS: the test is also built by the Windows build, and run there under Wine
# (scripts/wine-test.sh: a Wine prefix of its own, an X display, the QT_*
# variables through the prefix's registry); the others are Linux tests only.
function(tonvale_add_test name)
  cmake_parse_arguments(T "SERIAL;ISOLATED;WINDOWS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(WIN32 AND NOT T_WINDOWS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  # Under Wine the build's folders are on drive Z: (a path without a drive
  # would be on the current one, which a test may change).
  set(drive)
  if(WIN32)
    set(drive Z:)
  endif()
  target_compile_definitions(${name} PRIVATE
    TONVALE_BIN_DIR="${drive}${CMAKE_BINARY_DIR}/bin"
    TONVALE_TEST_BIN_DIR="${drive}${CMAKE_BINARY_DIR}/tests/bin"
    TONVALE_SOURCE_DIR="${drive}${CMAKE_SOURCE_DIR}"
    TONVALE_TEST_DATA_DIR="${drive}${CMAKE_CURRENT_SOURCE_DIR}")
  if(T_ISOLATED AND NOT WIN32)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/isolated-test.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env QT_QPA_PLATFORM=offscreen ${T_ENVIRONMENT})
  if(WIN32)
    # Wine starts the test through the wrapper; it finds the SDK's DLLs and the
    # GCC runtime through WINEPATH, made of TONVALE_WINE_DLL_DIRS.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-test.sh)
    string(REPLACE ";" ":" dll_dirs "${TONVALE_SDK_PREFIX}/bin;${TONVALE_MINGW_RUNTIME_DIRS}")
    list(APPEND env "TONVALE_WINE_DLL_DIRS=${dll_dirs}" "QT_PLUGIN_PATH=Z:${TONVALE_SDK_PREFIX}/plugins")
    list(APPEND T_LABELS windows)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
