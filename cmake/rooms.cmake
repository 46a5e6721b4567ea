# The rooms of kestrova_qnf/ and what each builds on: the one list from which each room's
# library is linked (kq_deliverable, KestrovaHelpers.cmake) and the include guard draws its rule
# (check_include_graph.cmake: a room may include itself and every room it builds on, directly or
# through another). Usable from a build and from a script (cmake -P).
#
# KQ_ROOMS                    every room, in build order
# KQ_ROOM_DEPS_<room>         the rooms it links directly (PUBLIC: what they build on comes along)
# KQ_ROOM_TEST_DEPS_<room>    what only the room's tests link besides
set(KQ_ROOMS core conversion_rules shape_rules tflite_schema_tables model_writer tflite_reader
    onnx_reader qnf_reader zidud_reader nnef_reader passes driver)

set(KQ_ROOM_DEPS_core "")
set(KQ_ROOM_DEPS_conversion_rules core)
set(KQ_ROOM_DEPS_shape_rules core)
set(KQ_ROOM_DEPS_tflite_schema_tables core)
# The writer sees the driver only through DriverInterface (core/model_graph.hpp).
set(KQ_ROOM_DEPS_model_writer core)
set(KQ_ROOM_DEPS_tflite_reader conversion_rules)
set(KQ_ROOM_DEPS_onnx_reader conversion_rules)
set(KQ_ROOM_DEPS_qnf_reader conversion_rules)
set(KQ_ROOM_DEPS_zidud_reader conversion_rules)
set(KQ_ROOM_DEPS_nnef_reader conversion_rules)
set(KQ_ROOM_DEPS_passes conversion_rules)
# The ONNX and ZIdud readers are loaded by the driver on first use through the entry points of
# core/reader_api.hpp: the driver neither links nor includes them.
set(KQ_ROOM_DEPS_driver passes tflite_reader qnf_reader nnef_reader)

# The QNF reader's tests write the files they read back.
set(KQ_ROOM_TEST_DEPS_qnf_reader model_writer)

# The test side's floors outside kestrova_qnf/ (part of no deliverable), lowest first, and what
# each builds on: rooms, lower floors, and "host" (the host program, tools/qnf_convert_cli). A
# floor's library kq_<floor> links them (kq_floor_links) and the include guard lets the floor's
# files include them and what they build on. A floor's folder may lie inside a lower floor's.
#
# KQ_FLOORS                   every floor, lowest first
# KQ_FLOOR_FOLDER_<floor>     its folder, from the source root
# KQ_FLOOR_DEPS_<floor>       what it builds on
set(KQ_FLOORS testsupport numeric_check)
# Model builders, example models, the test evaluator, seeded values.
set(KQ_FLOOR_FOLDER_testsupport testsupport)
set(KQ_FLOOR_DEPS_testsupport core)
# The numeric check converts models in this process through the host program's own steps.
set(KQ_FLOOR_FOLDER_numeric_check testsupport/numeric)
set(KQ_FLOOR_DEPS_numeric_check testsupport driver model_writer host)

# kq_room_closure(<out> <room>...): the given rooms and every room they build on.
function(kq_room_closure out)
  set(result ${ARGN})
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue room)
    foreach(dep IN LISTS KQ_ROOM_DEPS_${room})
      if(NOT dep IN_LIST result)
        list(APPEND result ${dep})
        list(APPEND queue ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kq_floor_closure(<out> <floor>): the floor and every room, floor and part it builds on.
function(kq_floor_closure out floor)
  set(result ${floor})
  foreach(dep IN LISTS KQ_FLOOR_DEPS_${floor})
    if(dep IN_LIST KQ_FLOORS)
      kq_floor_closure(below ${dep})
    elseif(dep IN_LIST KQ_ROOMS)
      kq_room_closure(below ${dep})
    else()
      set(below ${dep})
    endif()
    list(APPEND result ${below})
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kq_floor_links(<out> <floor>): the libraries of what the floor builds on.
function(kq_floor_links out floor)
  set(result "")
  foreach(dep IN LISTS KQ_FLOOR_DEPS_${floor})
    if(dep IN_LIST KQ_FLOORS)
      list(APPEND result kq_${dep})
    elseif(dep IN_LIST KQ_ROOMS)
      list(APPEND result kestrova_qnf_${dep})
    elseif(dep STREQUAL "host")
      list(APPEND result qnf_convert_cli)
    else()
      message(FATAL_ERROR "The floor ${floor} builds on ${dep}, which is no room, floor or part")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
