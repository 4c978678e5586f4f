# Fails when an include runs against the player's layers. Run at every build:
#   cmake -DSOURCE_DIR=<repo> -P cmake/CheckLayers.cmake
#
# Layers, lowest first; a folder may include its own files and those of lower
# layers only, never a folder of its own layer or above:
#   0 Util            depends on nothing of ours
#   1 Settings
#   2 PlayContorller HttpInterface WebSocketContorller   (records, audio, network)
#   3 DownloadContorller TaskDocuments                    (use the play records)
#   4 App             the owner of the services and the task flow (no widgets)
#   5 UI              windows, pages, dialogs
#   6 player/ itself  the window, the start-up and main
# No product or tool source includes a header from tests/.
cmake_minimum_required(VERSION 3.16)

set(rank_Util 0)
set(rank_Settings 1)
set(rank_PlayContorller 2)
set(rank_HttpInterface 2)
set(rank_WebSocketContorller 2)
set(rank_DownloadContorller 3)
set(rank_TaskDocuments 3)
set(rank_App 4)
set(rank_UI 5)
set(rank_ROOT 6)

set(player ${SOURCE_DIR}/player)
set(violations "")

# The folder (layer name) of a file under player/.
function(layer_of path out)
  file(RELATIVE_PATH rel ${player} ${path})
  string(FIND "${rel}" "/" slash)
  if(slash EQUAL -1)
    set(${out} ROOT PARENT_SCOPE)
  else()
    string(SUBSTRING "${rel}" 0 ${slash} top)
    set(${out} ${top} PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE test_headers ${SOURCE_DIR}/tests/*.h)
set(test_header_names "")
foreach(h IN LISTS test_headers)
  get_filename_component(n ${h} NAME)
  list(APPEND test_header_names ${n})
endforeach()

file(GLOB_RECURSE sources ${player}/*.h ${player}/*.cpp)
foreach(src IN LISTS sources)
  layer_of(${src} own)
  if(NOT DEFINED rank_${own})
    list(APPEND violations "${src}: folder ${own} has no layer")
    continue()
  endif()
  get_filename_component(dir ${src} DIRECTORY)
  file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    if(EXISTS ${dir}/${inc})
      get_filename_component(target ${dir}/${inc} ABSOLUTE)
    elseif(EXISTS ${player}/${inc})
      set(target ${player}/${inc})
    else()
      # Generated (forms, version) or a library's.
      get_filename_component(n ${inc} NAME)
      if(n IN_LIST test_header_names)
        list(APPEND violations "${src}: includes ${inc} from tests/")
      endif()
      continue()
    endif()
    string(FIND "${target}" "${player}/" inside)
    if(NOT inside EQUAL 0)
      list(APPEND violations "${src}: includes ${inc} from outside player/")
      continue()
    endif()
    layer_of(${target} theirs)
    if(theirs STREQUAL own)
      continue()
    endif()
    if(NOT rank_${theirs} LESS rank_${own})
      list(APPEND violations "${src}: ${own} (layer ${rank_${own}}) includes ${inc} of ${theirs} (layer ${rank_${theirs}})")
    endif()
  endforeach()
endforeach()

# Tools and the other programs never reach into the tests.
file(GLOB_RECURSE others ${SOURCE_DIR}/tools/*.h ${SOURCE_DIR}/tools/*.cpp
  ${SOURCE_DIR}/launcher/*.h ${SOURCE_DIR}/launcher/*.cpp ${SOURCE_DIR}/Update/*.h ${SOURCE_DIR}/Update/*.cpp)
foreach(src IN LISTS others)
  get_filename_component(dir ${src} DIRECTORY)
  file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    get_filename_component(n ${inc} NAME)
    if(NOT EXISTS ${dir}/${inc} AND NOT EXISTS ${player}/${inc} AND n IN_LIST test_header_names)
      list(APPEND violations "${src}: includes ${inc} from tests/")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes against the layers:\n  ${text}")
endif()
