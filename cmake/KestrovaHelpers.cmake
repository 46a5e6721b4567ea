# Build helpers shared by every deliverable folder.
include(${CMAKE_CURRENT_LIST_DIR}/rooms.cmake)

# kq_deliverable(<folder> [DEPS <targets>...] [TEST_DEPS <targets>...])
#   Builds kestrova_qnf/<folder> into the shared library kestrova_qnf_<folder> from every
#   *.cpp in the folder tree except *_test.cpp, and (with tests on) one test executable
#   kestrova_qnf_<folder>_tests from every *_test.cpp, registered with CTest.
#   The rooms it links come from cmake/rooms.cmake (the list the include guard reads); DEPS and
#   TEST_DEPS name the other targets (schemas, outside libraries, test support).
#   New source files are picked up on the next build without editing any CMake file.
function(kq_deliverable folder)
  cmake_parse_arguments(KQ "" "" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT folder IN_LIST KQ_ROOMS)
    message(FATAL_ERROR "kestrova_qnf/${folder} has no entry in cmake/rooms.cmake")
  endif()
  set(room_deps ${KQ_ROOM_DEPS_${folder}})
  list(TRANSFORM room_deps PREPEND kestrova_qnf_)
  set(room_test_deps ${KQ_ROOM_TEST_DEPS_${folder}})
  list(TRANSFORM room_test_deps PREPEND kestrova_qnf_)
  set(KQ_DEPS ${room_deps} ${KQ_DEPS})
  set(KQ_TEST_DEPS ${room_test_deps} ${KQ_TEST_DEPS})
  set(target kestrova_qnf_${folder})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(NOT lib_sources)
    # A deliverable whose first source has not been written yet.
    return()
  endif()
  add_library(${target} SHARED ${lib_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${KQ_DEPS})
  if(KQ_BUILD_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${KQ_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${folder} COMMAND ${target}_tests --gtest_brief=1)
    set_tests_properties(${folder} PROPERTIES
      ENVIRONMENT "KQ_TESTDATA=${PROJECT_SOURCE_DIR}/testdata;KQ_BUILD_TESTDATA=${PROJECT_BINARY_DIR}/testdata")
  endif()
endfunction()

# kq_flatbuffers_schema(<fbs file>)
#   Compiles one schema with flatc at build time into <stem>_generated.h and offers it
#   through the interface target kq_schema_<stem> (include "<stem>_generated.h").
#   flatc's naming-style warnings are off: field names follow the formats as published.
function(kq_flatbuffers_schema fbs)
  get_filename_component(stem ${fbs} NAME_WE)
  set(out_dir ${PROJECT_BINARY_DIR}/generated)
  set(header ${out_dir}/${stem}_generated.h)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${FLATC} --no-warnings --cpp --cpp-std c++17 --scoped-enums --gen-object-api
            --gen-compare --reflect-names -o ${out_dir} ${fbs}
    DEPENDS ${fbs} ${FLATC}
    COMMENT "flatc ${stem}.fbs"
    VERBATIM)
  add_custom_target(kq_schema_${stem}_gen DEPENDS ${header})
  add_library(kq_schema_${stem} INTERFACE)
  add_dependencies(kq_schema_${stem} kq_schema_${stem}_gen)
  target_include_directories(kq_schema_${stem} INTERFACE ${out_dir})
  target_link_libraries(kq_schema_${stem} INTERFACE flatbuffers::flatbuffers_shared)
endfunction()

# kq_protobuf_schema(<proto file>)
#   Compiles one schema with protoc at build time into <stem>.pb.h and <stem>.pb.cc under
#   the build's generated/ folder. The interface target kq_schema_<stem> offers the header
#   (include "<stem>.pb.h") and libprotobuf; the generated classes register themselves with
#   libprotobuf when loaded, so exactly one shared library compiles <stem>.pb.cc in: its
#   folder calls kq_protobuf_sources(<target> <stem>), and everything else links that
#   library.
function(kq_protobuf_schema proto)
  get_filename_component(stem ${proto} NAME_WE)
  get_filename_component(proto_dir ${proto} DIRECTORY)
  set(out_dir ${PROJECT_BINARY_DIR}/generated)
  set(outputs ${out_dir}/${stem}.pb.h ${out_dir}/${stem}.pb.cc)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${PROTOC} --proto_path=${proto_dir} --cpp_out=${out_dir} ${proto}
    DEPENDS ${proto} ${PROTOC}
    COMMENT "protoc ${stem}.proto"
    VERBATIM)
  add_custom_target(kq_schema_${stem}_gen DEPENDS ${outputs})
  add_library(kq_schema_${stem} INTERFACE)
  add_dependencies(kq_schema_${stem} kq_schema_${stem}_gen)
  target_include_directories(kq_schema_${stem} INTERFACE ${out_dir})
  target_link_libraries(kq_schema_${stem} INTERFACE protobuf::libprotobuf)
endfunction()

# kq_protobuf_sources(<target> <stem>)
#   Compiles the generated <stem>.pb.cc into <target> (see kq_protobuf_schema).
function(kq_protobuf_sources target stem)
  set(source ${PROJECT_BINARY_DIR}/generated/${stem}.pb.cc)
  set_source_files_properties(${source} PROPERTIES GENERATED TRUE)
  target_sources(${target} PRIVATE ${source})
  target_link_libraries(${target} PUBLIC kq_schema_${stem})
  add_dependencies(${target} kq_schema_${stem}_gen)
endfunction()
