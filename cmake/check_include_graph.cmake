# Which part of the source tree may include which: run as `cmake -DROOT=<source dir> -P
# check_include_graph.cmake` (the CTest entry include_graph; include_graph_holes runs it on
# scratch trees that break each rule).
#
# Every #include of every source under kestrova_qnf/, tools/, fuzz/, testsupport/ and bench/ is
# read as the compiler reads it: in either form, with any spacing, with comments before or inside
# the directive, "%:" for "#", and in any file a scanned file includes whatever its ending. It
# is resolved as the compiler finds it: a quoted name beside the including file first, then on
# the include path (the source root, and tools/ where the host program's header is offered). A
# name found nowhere is a system or generated header unless it names a part of the tree or climbs
# with "..". An #include the guard cannot read (a macro, a directive continued on the next line
# by a backslash or by an open comment) is refused.
#
# Rooms of kestrova_qnf/ and the test floors (testsupport/ and its numeric check) follow
# cmake/rooms.cmake, the list their libraries are linked by: each sees itself and what it builds
# on, directly or not. A room's test files (and only they) may add
# testsupport/ and the room's test dependencies; no product file includes a test file.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/rooms.cmake)

if(NOT DEFINED ROOT OR ROOT STREQUAL "")
  message(FATAL_ERROR "Include guard: ROOT (the source directory) is not set")
endif()
# A relative ROOT is taken from the working directory.
file(REAL_PATH "${ROOT}" ROOT)
if(NOT IS_DIRECTORY "${ROOT}/kestrova_qnf")
  message(FATAL_ERROR "Include guard: ${ROOT} holds no kestrova_qnf/ folder")
endif()

# The parts outside kestrova_qnf/: a file's unit is the first pattern its path from the source
# root matches. They follow the targets of tools/, fuzz/, testsupport/ and bench/; the test
# floors come from cmake/rooms.cmake, the highest first (a floor's folder may lie inside a lower
# floor's).
set(floor_units "")
foreach(floor IN LISTS KQ_FLOORS)
  list(PREPEND floor_units "^${KQ_FLOOR_FOLDER_${floor}}/" ${floor})
endforeach()
set(outside_units
  "^tools/(qnf_convert_(cli|main)|output_destination)\\.[a-z]+$" host  # the host program qnf-convert
  "^tools/" tools                                    # end-to-end tests and model makers
  "^fuzz/(seeds[a-z_]*|make_seeds)\\.[a-z]+$" fuzz_seeds
  "^fuzz/" fuzz                                      # one fuzz target per reader
  ${floor_units}                                     # model builders, the test evaluator, the numeric check
  "^bench/" bench)
kq_room_closure(allowed_host driver model_writer)
list(APPEND allowed_host host)
set(allowed_tools ${KQ_ROOMS} host tools ${KQ_FLOORS})
# A fuzz target is built without testsupport/ (make fuzz).
set(allowed_fuzz ${KQ_ROOMS} fuzz)
set(allowed_fuzz_seeds ${KQ_ROOMS} fuzz fuzz_seeds testsupport)
foreach(floor IN LISTS KQ_FLOORS)
  kq_floor_closure(allowed_${floor} ${floor})
endforeach()
set(allowed_bench ${KQ_ROOMS} testsupport)
foreach(room IN LISTS KQ_ROOMS)
  kq_room_closure(allowed_${room} ${room})
  kq_room_closure(test_allowed_${room} ${KQ_ROOM_TEST_DEPS_${room}})
  list(APPEND test_allowed_${room} testsupport)
endforeach()

set(test_file_pattern "(_test\\.cpp|[_/]test_[a-z_]*\\.hpp)$")

# unit_of(<path from ROOT> <out>): the unit a file belongs to, or "" when no rule covers it.
function(unit_of path out)
  set(unit "")
  if(path MATCHES "^kestrova_qnf/([^/]+)/")
    if(CMAKE_MATCH_1 IN_LIST KQ_ROOMS)
      set(unit ${CMAKE_MATCH_1})
    endif()
  else()
    set(rows ${outside_units})
    while(rows)
      list(POP_FRONT rows pattern name)
      if(path MATCHES "${pattern}")
        set(unit ${name})
        break()
      endif()
    endwhile()
  endif()
  set(${out} "${unit}" PARENT_SCOPE)
endfunction()

# resolve_include(<including file> <form> <name> <out>): the included file's path from ROOT,
# "" for a system or generated header, or the absolute path when it lies outside ROOT.
function(resolve_include source form name out)
  get_filename_component(source_dir "${ROOT}/${source}" DIRECTORY)
  set(candidates "${ROOT}/${name}" "${ROOT}/tools/${name}")
  if(form STREQUAL "\"")
    list(PREPEND candidates "${source_dir}/${name}")
  endif()
  set(found "")
  foreach(candidate IN LISTS candidates)
    if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
      set(found "${candidate}")
      break()
    endif()
  endforeach()
  if(found STREQUAL "")
    if(name MATCHES "^(kestrova_qnf|tools|fuzz|testsupport|bench)/")
      set(found "${ROOT}/${name}")
    elseif(name MATCHES "(^|/)\\.\\.(/|$)")
      set(found "${source_dir}/${name}")
    else()
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
  endif()
  cmake_path(NORMAL_PATH found)
  cmake_path(IS_PREFIX ROOT "${found}" NORMALIZE inside)
  if(inside)
    cmake_path(RELATIVE_PATH found BASE_DIRECTORY "${ROOT}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(areas kestrova_qnf tools fuzz testsupport bench)
set(globs "")
foreach(area IN LISTS areas)
  foreach(ext IN ITEMS cpp cc cxx c++ c hpp hh hxx h++ h inc ipp tpp txx ixx)
    list(APPEND globs "${ROOT}/${area}/*.${ext}")
  endforeach()
endforeach()
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${ROOT}" ${globs})
list(SORT sources)
set(room_sources ${sources})
list(FILTER room_sources INCLUDE REGEX "^kestrova_qnf/")
if(NOT room_sources)
  message(FATAL_ERROR "Include guard: no source found under ${ROOT}/kestrova_qnf")
endif()

set(violations "")
set(checked 0)
# Files are read from a queue: the sources found above, then any file of the tree one of them
# includes that no pattern above found (a .tpp, a header without an ending).
set(queue ${sources})
set(seen ${sources})
# The text of a directive once comments (which the compiler reads as a space) are removed.
set(block_comment "/\\*([^*]|\\*+[^*/])*\\*+/")
set(directive "^[ \t]*(#|%:)[ \t]*include(_next)?[ \t]*([<\"])([^>\"]+)[>\"]")
while(queue)
  list(POP_FRONT queue source)
  unit_of("${source}" unit)
  if(unit STREQUAL "")
    string(APPEND violations "  ${source}: no rule covers its folder\n")
    continue()
  endif()
  set(source_is_test OFF)
  set(allowed ${allowed_${unit}})
  if(source MATCHES "${test_file_pattern}")
    set(source_is_test ON)
    list(APPEND allowed ${test_allowed_${unit}})
  endif()
  file(STRINGS "${ROOT}/${source}" lines REGEX "#|%:")
  foreach(raw IN LISTS lines)
    string(REGEX REPLACE "${block_comment}" " " line "${raw}")
    # A directive right after the end of a comment that began on an earlier line.
    if(NOT line MATCHES "/\\*" AND line MATCHES "\\*/(.*)$")
      set(after_comment "${CMAKE_MATCH_1}")
      if(after_comment MATCHES "^[ \t]*(#|%:)")
        set(line "${after_comment}")
      endif()
    endif()
    if(NOT line MATCHES "^[ \t]*(#|%:)")
      continue()
    endif()
    if(NOT line MATCHES "${directive}")
      if(line MATCHES "^[ \t]*(#|%:)[ \t]*include(_next)?([ \t/]|$)"
         OR line MATCHES "^[ \t]*(#|%:)[ \t]*(i|in|inc|incl|inclu|includ|include.*)?\\\\$"
         OR line MATCHES "^[ \t]*(#|%:)[ \t]*(include(_next)?[ \t]*)?/\\*")
        string(APPEND violations "  ${source}: an include the guard cannot read: ${raw}\n")
      endif()
      continue()
    endif()
    set(form "${CMAKE_MATCH_3}")
    set(name "${CMAKE_MATCH_4}")
    math(EXPR checked "${checked} + 1")
    resolve_include("${source}" "${form}" "${name}" target)
    if(target STREQUAL "")
      continue()
    endif()
    if(IS_ABSOLUTE "${target}")
      string(APPEND violations "  ${source} includes ${name}, outside the source tree\n")
      continue()
    endif()
    unit_of("${target}" target_unit)
    if(target_unit STREQUAL "")
      string(APPEND violations "  ${source} includes ${target}, which no rule covers\n")
    elseif(NOT target_unit IN_LIST allowed)
      string(APPEND violations "  ${source} (${unit}) includes ${target} (${target_unit})\n")
    elseif(NOT source_is_test AND target MATCHES "^kestrova_qnf/.*${test_file_pattern}")
      string(APPEND violations "  ${source} includes ${target}, a test file\n")
    endif()
    if(NOT target IN_LIST seen AND EXISTS "${ROOT}/${target}"
       AND NOT IS_DIRECTORY "${ROOT}/${target}")
      list(APPEND seen "${target}")
      list(APPEND queue "${target}")
    endif()
  endforeach()
endwhile()
if(violations)
  message(FATAL_ERROR "Includes across rooms that the layout does not allow:\n${violations}")
endif()
list(LENGTH seen files)
message(STATUS "Include guard: ${checked} includes of ${files} files follow the layout")
