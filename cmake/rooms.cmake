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
