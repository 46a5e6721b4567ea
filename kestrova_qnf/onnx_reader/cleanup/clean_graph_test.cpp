#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_test_support.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_cleanup_test {
namespace {

using namespace onnx_reader_test;

TEST(CleanGraph, AModelOutputThatNamesNoNodeIsAKeyError) {
  Steps s;
  s.add("in", Record{{"op", "external"}, {"format", "none"}, {"output_shape", IntList{1, 4}}});
  s.reader.output_names = {"in", "ghost"};
  try {
    s.reader.clean_graph();
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "ghost");
  }

  // The same through the reader: the operator that makes the output has no importer.
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  b.node("NoSuchOperator", {"x"}, {"y"});
  b.output("y");
  EXPECT_EQ(import_error<KeyError>(b.finish()), "'y'");
}

}  // namespace
}  // namespace kestrova_qnf::onnx_cleanup_test
