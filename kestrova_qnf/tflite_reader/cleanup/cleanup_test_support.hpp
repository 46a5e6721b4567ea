/*
 * Helpers write node records and edges straight into a reader's graph, which a clean-up step then
 * rewrites in place. A test adds its nodes first, passes the step to captured(), and checks the
 * result through g_ and the returned text.
 */
#pragma once
// The clean-up steps' tests run each step on a graph filled by hand in a reader made from a
// one-tensor model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {

// Each element holds its own flat index, so a wrong transpose shows: shape {2, 3} holds 0 to 5.
inline NdArray iota(const Shape& shape) {
  std::vector<float> v(static_cast<std::size_t>(checked_numel(shape)));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return NdArray::from_vector(v, shape);
}

// A reader whose graph the tests fill by hand.
class CleanGraphTest : public ::testing::Test {
 public:
  CleanGraphTest() : reader_(minimal()), g_(reader_.nxgraph) {}
  static ModelBytes minimal() {
    TFLiteModelBuilder b;
    b.output(b.input("x", TensorType::FLOAT32, {1}));
    return b.finish();
  }
  // Edges come only from `from`; operand names inside the record add none, so callers must keep
  // both in step.
  void node(const std::string& name, Record r, const std::vector<std::string>& from = {}) {
    g_.add_node(name, r);
    for (const auto& f : from) g_.add_edge(f, name);
  }
  void constant(const std::string& name, const NdArray& a) {
    node(name, Record{{"op", "constant"},
                      {"datatype", a.dtype()},
                      {"output_shape", IntList(a.shape())},
                      {"np_tensor", a}});
  }
  // The filter name is fixed: convs built here all read "w".
  static Record conv(const std::string& input, IntList head = {0, 1, 1, 0},
                     IntList tail = {0, 1, 1, 0}) {
    return Record{{"op", "conv"}, {"input", input}, {"filter", "w"},
                  {"head", head}, {"tail", tail},   {"activation", "linear"}};
  }
  static Record pad(const std::string& input, IntList head, IntList tail, Value value = 0) {
    return Record{
        {"op", "pad"}, {"input", input}, {"head", head}, {"tail", tail}, {"value", value}};
  }
  std::string captured(void (TFLiteImporter::*pass)()) {
    // Must exist before the step runs, to catch its output.
    ConsoleCapture capture;
    (reader_.*pass)();
    return capture.text() + capture.warnings_text();
  }

  TFLiteImporter reader_;
  // Bound to reader_.nxgraph, so reader_ must stay declared first: members initialise in
  // declaration order.
  Graph& g_;
};

}  // namespace kestrova_qnf::tflite_reader_test
