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
