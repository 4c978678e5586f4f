# Fails when a header of the player's user interface reaches the HTTP client
# library (httplib.h) through the includes it pulls in: a window is compiled
# against what it shows, not against the network stack. Run by the tests:
#   cmake -DSOURCE_DIR=<repo> -P cmake/CheckUiHeaders.cmake
cmake_minimum_required(VERSION 3.16)

set(player ${SOURCE_DIR}/player)

# Every header of ours that file includes, directly or through others.
function(collect file)
  if(file IN_LIST seen)
    return()
  endif()
  list(APPEND seen ${file})
  get_filename_component(dir ${file} DIRECTORY)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" inc "${line}")
    if(inc STREQUAL "httplib.h")
      set(reaches_http TRUE)
    elseif(EXISTS ${dir}/${inc} AND NOT IS_DIRECTORY ${dir}/${inc})
      get_filename_component(target ${dir}/${inc} ABSOLUTE)
      collect(${target})
    elseif(EXISTS ${player}/${inc} AND NOT IS_DIRECTORY ${player}/${inc})
      collect(${player}/${inc})
    endif()
  endforeach()
  set(seen ${seen} PARENT_SCOPE)
  set(reaches_http ${reaches_http} PARENT_SCOPE)
endfunction()

set(violations "")
file(GLOB_RECURSE headers ${player}/UI/*.h)
foreach(header IN LISTS headers)
  set(seen "")
  set(reaches_http FALSE)
  collect(${header})
  if(reaches_http)
    list(APPEND violations ${header})
  endif()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "User interface headers that reach httplib.h:\n  ${text}")
endif()
