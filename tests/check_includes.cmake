# SPDX-License-Identifier: MIT
# Includes run one way: the list, encoding and cache modules include each
# other and the shared records layer of driver/ (the records, the export
# macro, the area table, the result codes and the small helpers on records),
# never the driver object, its locks or its entry points. Sources include
# from the project root, never with "../".
#
#   cmake -DROOT=<source folder> -P check_includes.cmake
cmake_minimum_required(VERSION 3.16)
set(shared records.h export.h areas.h result_codes.h int_range.h record_copy.h hash.h
    bit_runs.h open_addressing_table.h prefetch.h)
set(problems "")
foreach(folder lists encoding cache)
  file(GLOB files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(file ${files})
    file(STRINGS "${file}" includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" path "${line}")
      if(path MATCHES "^\\.\\./")
        list(APPEND problems "${file}: ${path} (relative include)")
      elseif(path MATCHES "^driver/(.+)$")
        if(NOT CMAKE_MATCH_1 IN_LIST shared)
          list(APPEND problems "${file}: ${path} (back into the driver)")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR "Includes against the module order:\n  ${text}")
endif()

# The host's parts, each allowed to include only the parts before it; the
# program's own files (main.cpp, options, config file) at the top may include
# them all. Host headers are named with their folder.
set(host_parts input line simulated output capture run mqtt)
set(host_problems "")
set(earlier "")
foreach(part ${host_parts})
  file(GLOB files "${ROOT}/host/${part}/*.h" "${ROOT}/host/${part}/*.cpp")
  foreach(file ${files})
    file(STRINGS "${file}" includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" path "${line}")
      if(path MATCHES "^([a-z_]+)/" AND CMAKE_MATCH_1 IN_LIST host_parts)
        set(target ${CMAKE_MATCH_1})
        if(NOT target STREQUAL part AND NOT target IN_LIST earlier)
          list(APPEND host_problems "${file}: ${path} (${part} may not include ${target})")
        endif()
      elseif(EXISTS "${ROOT}/host/${path}" AND NOT path MATCHES "/")
        list(APPEND host_problems "${file}: ${path} (the program's files are on top)")
      endif()
    endforeach()
  endforeach()
  list(APPEND earlier ${part})
endforeach()
if(host_problems)
  string(REPLACE ";" "\n  " text "${host_problems}")
  message(FATAL_ERROR "Host includes against the order of its parts:\n  ${text}")
endif()
