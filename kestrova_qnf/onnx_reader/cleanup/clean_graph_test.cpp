/*
 * Runs the whole clean-up on graphs of one node and checks the refusals that follow its steps: an
 * output that names no node, then a tensor of a type or shape that the file format cannot hold.
 * Messages are compared in full, so a change of wording has to be made here too.
 */
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

using namespace onnx_reader_test;

TEST(CleanGraph, AModelOutputThatNamesNoNodeIsRefusedByName) {
  Steps s;
  s.add("in", Record{{"op", "external"}, {"format", "none"}, {"output_shape", IntList{1, 4}}});
  // The valid name stands first, so the check has to pass it and go on to report `ghost`.
  s.reader.output_names = {"in", "ghost"};
  try {
    s.reader.clean_graph();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Model output 'ghost' is no tensor of the converted graph");
  }

}

// What is left must be a tensor a QNF file holds: 16-bit floats, booleans and strings, and
// computed tensors without elements, are refused by name.
TEST(CleanGraph, TensorsAQnfFileCannotHoldAreRefusedByName) {
  struct Case {
    const char* what;
    Record record;
    std::string message;
  };
  // The bool case is a constant because element types are checked on constants too, while the
  // extent check skips them. The empty case has an accepted type, so it gets as far as its extent
  // of 0.
  const std::vector<Case> cases = {
      {"float16",
       Record{{"op", "cast"}, {"datatype", dtypes::float16}, {"output_shape", IntList{1, 4}}},
       "Tensor 't' (cast node) holds float16 values, which a QNF file cannot hold"},
      {"bool", Record{{"op", "constant"}, {"datatype", dtypes::bool_}, {"output_shape", IntList{2}}},
       "Tensor 't' (constant node) holds bool values, which a QNF file cannot hold"},
      {"empty",
       Record{{"op", "slice"}, {"datatype", dtypes::float32}, {"output_shape", IntList{1, 0, 3}}},
       "Tensor 't' (slice node) of shape [1, 0, 3] holds no element; a converted model computes "
       "tensors of at least one element along every axis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Steps s;
    s.add("t", c.record);
    // Nothing reads `t`, so it is made an output to keep it in the graph until the check.
    s.reader.output_names = {"t"};
    try {
      s.reader.clean_graph();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
