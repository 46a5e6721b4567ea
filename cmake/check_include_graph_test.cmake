# The include guard's own test (the CTest entry include_graph_holes): run as `cmake
# -DGUARD=<check_include_graph.cmake> -DWORK=<scratch dir> -P check_include_graph_test.cmake`.
# Each case copies a small tree that follows the layout, adds one file, runs the guard on it and
# expects it to pass, or to fail naming the file that breaks the layout.
cmake_minimum_required(VERSION 3.25)
foreach(required IN ITEMS GUARD WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")

# The tree every case starts from: a room and its test, the driver, the host program, a tools
# test, a fuzz target, a test-support header and the numeric check, each including what it may.
set(clean_tree
  kestrova_qnf/core/errors.hpp [=[#include <vector>]=]
  kestrova_qnf/driver/readers.hpp [=[#include "kestrova_qnf/core/errors.hpp"]=]
  kestrova_qnf/passes/pass.cpp [=[#include "kestrova_qnf/core/errors.hpp"
#include "pass.hpp"]=]
  kestrova_qnf/passes/pass.hpp [=[#include <string>]=]
  kestrova_qnf/passes/test_graph_builder.hpp [=[#include "testsupport/temp_dir.hpp"]=]
  kestrova_qnf/passes/pass_test.cpp [=[#include <gtest/gtest.h>
#include "kestrova_qnf/passes/test_graph_builder.hpp"
#include "testsupport/temp_dir.hpp"]=]
  testsupport/temp_dir.hpp [=[#include "kestrova_qnf/core/errors.hpp"]=]
  testsupport/numeric/numeric_check.hpp [=[#include "testsupport/temp_dir.hpp"]=]
  testsupport/numeric/numeric_check.cpp [=[#include "numeric_check.hpp"
#include "qnf_convert_cli.hpp"
#include "kestrova_qnf/driver/readers.hpp"
#include "testsupport/temp_dir.hpp"]=]
  tools/qnf_convert_cli.hpp [=[#include "kestrova_qnf/driver/readers.hpp"]=]
  tools/end_to_end_test.cpp [=[#include "qnf_convert_cli.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/temp_dir.hpp"]=]
  fuzz/fuzz_support.hpp [=[#include "kestrova_qnf/driver/readers.hpp"]=])

# name | the file a case adds | its text | the text the guard's refusal must hold ("" = passes)
set(cases
  clean "" "" ""
  angle_brackets kestrova_qnf/passes/angle.cpp
    [=[#include <kestrova_qnf/driver/readers.hpp>]=]
    "kestrova_qnf/passes/angle.cpp (passes) includes kestrova_qnf/driver/readers.hpp (driver)"
  relative_path kestrova_qnf/passes/relative.cpp [=[#include "../driver/readers.hpp"]=]
    "kestrova_qnf/passes/relative.cpp (passes) includes kestrova_qnf/driver/readers.hpp"
  spaced_directive kestrova_qnf/passes/spaced.cpp [=[  #  include	"kestrova_qnf/driver/readers.hpp"]=]
    "kestrova_qnf/passes/spaced.cpp (passes) includes kestrova_qnf/driver/readers.hpp"
  missing_header_by_path kestrova_qnf/core/missing.cpp [=[#include "kestrova_qnf/driver/gone.hpp"]=]
    "kestrova_qnf/core/missing.cpp (core) includes kestrova_qnf/driver/gone.hpp"
  product_uses_testsupport kestrova_qnf/passes/support.cpp [=[#include "testsupport/temp_dir.hpp"]=]
    "kestrova_qnf/passes/support.cpp (passes) includes testsupport/temp_dir.hpp (testsupport)"
  product_uses_test_header kestrova_qnf/passes/builder.cpp [=[#include "test_graph_builder.hpp"]=]
    "kestrova_qnf/passes/builder.cpp includes kestrova_qnf/passes/test_graph_builder.hpp, a test file"
  host_uses_testsupport tools/qnf_convert_cli.cpp [=[#include "testsupport/temp_dir.hpp"]=]
    "tools/qnf_convert_cli.cpp (host) includes testsupport/temp_dir.hpp"
  fuzz_target_uses_testsupport fuzz/onnx_fuzz.cpp [=[#include "testsupport/temp_dir.hpp"]=]
    "fuzz/onnx_fuzz.cpp (fuzz) includes testsupport/temp_dir.hpp"
  testsupport_uses_fuzz testsupport/builder.cpp [=[#include "fuzz/fuzz_support.hpp"]=]
    "testsupport/builder.cpp (testsupport) includes fuzz/fuzz_support.hpp (fuzz)"
  testsupport_uses_a_reader testsupport/builder.cpp [=[#include "kestrova_qnf/zidud_reader/weights_file.hpp"]=]
    "testsupport/builder.cpp (testsupport) includes kestrova_qnf/zidud_reader/weights_file.hpp (zidud_reader)"
  testsupport_uses_the_host testsupport/builder.cpp [=[#include "qnf_convert_cli.hpp"]=]
    "testsupport/builder.cpp (testsupport) includes tools/qnf_convert_cli.hpp (host)"
  testsupport_uses_numeric_check testsupport/evaluator.cpp [=[#include "numeric/numeric_check.hpp"]=]
    "testsupport/evaluator.cpp (testsupport) includes testsupport/numeric/numeric_check.hpp (numeric_check)"
  comment_inside_directive kestrova_qnf/passes/commented.cpp
    [=[#include/**/"kestrova_qnf/driver/readers.hpp"]=]
    "kestrova_qnf/passes/commented.cpp (passes) includes kestrova_qnf/driver/readers.hpp"
  comment_after_hash kestrova_qnf/passes/hash_comment.cpp
    [=[#/* a note */include "kestrova_qnf/driver/readers.hpp"]=]
    "kestrova_qnf/passes/hash_comment.cpp (passes) includes kestrova_qnf/driver/readers.hpp"
  comment_before_hash kestrova_qnf/passes/lead_comment.cpp
    [=[/* a note
   on two lines */ #include "kestrova_qnf/driver/readers.hpp"]=]
    "kestrova_qnf/passes/lead_comment.cpp (passes) includes kestrova_qnf/driver/readers.hpp"
  digraph_hash kestrova_qnf/passes/digraph.cpp
    [=[%:include "kestrova_qnf/driver/readers.hpp"]=]
    "kestrova_qnf/passes/digraph.cpp (passes) includes kestrova_qnf/driver/readers.hpp"
  cxx_source kestrova_qnf/passes/other.cxx [=[#include "kestrova_qnf/driver/readers.hpp"]=]
    "kestrova_qnf/passes/other.cxx (passes) includes kestrova_qnf/driver/readers.hpp"
  tpp_template kestrova_qnf/passes/impl.tpp [=[#include "kestrova_qnf/driver/readers.hpp"]=]
    "kestrova_qnf/passes/impl.tpp (passes) includes kestrova_qnf/driver/readers.hpp"
  continued_directive kestrova_qnf/passes/continued.cpp [=[#inc\
lude "kestrova_qnf/driver/readers.hpp"]=]
    "kestrova_qnf/passes/continued.cpp: an include the guard cannot read"
  comment_across_lines kestrova_qnf/passes/open_comment.cpp [=[#include /*
*/ "kestrova_qnf/driver/readers.hpp"]=]
    "kestrova_qnf/passes/open_comment.cpp: an include the guard cannot read"
  macro_include kestrova_qnf/core/macro.cpp [=[#include KQ_HEADER]=]
    "kestrova_qnf/core/macro.cpp: an include the guard cannot read"
  folder_without_rule kestrova_qnf/optimizer/old.cpp [=[#include <map>]=]
    "kestrova_qnf/optimizer/old.cpp: no rule covers its folder"
  climbs_out_of_tree kestrova_qnf/core/outside.cpp [=[#include "../../../elsewhere.hpp"]=]
    "kestrova_qnf/core/outside.cpp includes ../../../elsewhere.hpp, outside the source tree")

set(failures "")
# run_guard(<case> <tree> <ROOT as given> <working dir> <expected>)
function(run_guard name tree root dir expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${GUARD}
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The guard's message is wrapped at word breaks; compare on single spaces.
  string(REGEX REPLACE "[ \t\n]+" " " err "${err}")
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      string(APPEND failures "  ${name}: the guard refused a tree that follows the layout: ${err}\n")
    endif()
  elseif(status EQUAL 0)
    string(APPEND failures "  ${name}: the guard passed ${tree}\n")
  else()
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failures "  ${name}: the refusal does not say '${expected}': ${err}\n")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

function(write_tree tree)
  set(rows ${clean_tree} ${ARGN})
  while(rows)
    list(POP_FRONT rows path text)
    if(NOT path STREQUAL "")
      file(WRITE "${tree}/${path}" "${text}\n")
    endif()
  endwhile()
endfunction()

while(cases)
  list(POP_FRONT cases name path text expected)
  set(tree "${WORK}/${name}")
  write_tree("${tree}" "${path}" "${text}")
  run_guard(${name} "${tree}" "${tree}" "${WORK}" "${expected}")
endwhile()

# A file of any ending that a scanned file includes is read too.
write_tree("${WORK}/any_ending"
  kestrova_qnf/passes/uses_impl.cpp [=[#include "impl.body"]=]
  kestrova_qnf/passes/impl.body [=[#include "kestrova_qnf/driver/readers.hpp"]=])
run_guard(included_file_of_any_ending "${WORK}/any_ending" "${WORK}/any_ending" "${WORK}"
          "kestrova_qnf/passes/impl.body (passes) includes kestrova_qnf/driver/readers.hpp")

# A ROOT given relative to the working directory is the same tree, not an empty one.
run_guard(relative_root_clean "${WORK}/clean" "clean" "${WORK}" "")
run_guard(relative_root_broken "${WORK}/relative_path" "relative_path" "${WORK}"
          "kestrova_qnf/passes/relative.cpp (passes)")
# A tree without sources is refused rather than passed.
file(MAKE_DIRECTORY "${WORK}/empty/kestrova_qnf/core")
run_guard(no_sources "${WORK}/empty" "${WORK}/empty" "${WORK}" "no source found")
run_guard(no_tree "${WORK}/nothing" "${WORK}/nothing" "${WORK}" "holds no kestrova_qnf/ folder")

if(failures)
  message(FATAL_ERROR "The include guard let a break of the layout through:\n${failures}")
endif()
message(STATUS "Include guard: every scratch tree judged as expected")
