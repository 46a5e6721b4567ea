# Which folder of kestrova_qnf/ may include which: run as `cmake -DROOT=<source dir> -P
# check_include_graph.cmake` (the CTest entry include_graph). The platform layer (core) sees
# only itself; the shared conversion rules see core; readers, the writer and the passes see
# core and the rules, never the driver or one another; the driver sees everything. Test files
# follow the same rule and may in addition include testsupport/.
set(platform core)
set(rules core conversion_rules shape_rules)
set(allowed_core ${platform})
set(allowed_conversion_rules ${rules})
set(allowed_shape_rules ${rules})
set(allowed_tflite_schema_tables core tflite_schema_tables)
set(allowed_model_writer ${rules} model_writer)
set(allowed_tflite_reader ${rules} tflite_schema_tables tflite_reader)
set(allowed_onnx_reader ${rules} onnx_reader)
set(allowed_qnf_reader ${rules} qnf_reader)
set(allowed_zidud_reader ${rules} zidud_reader)
set(allowed_nnef_reader ${rules} nnef_reader)
set(allowed_passes ${rules} passes)
set(allowed_driver ${rules} tflite_schema_tables model_writer tflite_reader onnx_reader
    qnf_reader zidud_reader nnef_reader passes driver)
# What only a test of a folder may include besides: the writer's tests and the QNF reader's
# write files to read back.
set(test_allowed_qnf_reader model_writer)

file(GLOB_RECURSE sources RELATIVE ${ROOT}/kestrova_qnf
     ${ROOT}/kestrova_qnf/*.cpp ${ROOT}/kestrova_qnf/*.hpp)
set(violations "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT DEFINED allowed_${folder})
    string(APPEND violations "  ${source}: folder '${folder}' has no rule\n")
    continue()
  endif()
  set(allowed ${allowed_${folder}})
  if(source MATCHES "(_test\\.cpp|_test_support\\.hpp|test_[a-z_]*\\.hpp)$")
    list(APPEND allowed ${test_allowed_${folder}})
  endif()
  file(STRINGS ${ROOT}/kestrova_qnf/${source} includes REGEX "^#include \"kestrova_qnf/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"kestrova_qnf/([^/\"]+)/.*" "\\1" target "${line}")
    list(FIND allowed "${target}" at)
    if(at EQUAL -1)
      string(APPEND violations "  ${source} includes kestrova_qnf/${target}/\n")
    endif()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "Includes across rooms that the layout does not allow:\n${violations}")
endif()
