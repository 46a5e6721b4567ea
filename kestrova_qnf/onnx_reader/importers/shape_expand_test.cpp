// Expand, on models run through the reader.
#include <gtest/gtest.h>

#include <cmath>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// Imports one Expand per case and checks the pair of nodes it turns into: a float32 constant
// y_ks_ones filled with ones, and a mul named y that broadcasts x against it. The second half
// covers targets that must be refused.
TEST(ONNXExpand, MultipliesByOnesOfTheTargetShape) {
  struct Case {
    const char* what;
    IntList input;
    Ints target;
    IntList shape;
  };
  // The result is the broadcast of both shapes, not the target itself: {1, 3, 1, 1} with {1, 1, 4,
  // 4} gives {1, 3, 4, 4}, and {2, 3, 4} with {3, 1} stays {2, 3, 4}.
  const std::vector<Case> cases = {
      {"to a larger shape", {1, 3, 1, 1}, {1, 3, 8, 8}, {1, 3, 8, 8}},
      {"both ways", {1, 3, 1, 1}, {1, 1, 4, 4}, {1, 3, 4, 4}},
      {"fewer target dimensions", {2, 3, 4}, {3, 1}, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, dims_of(c.input));
    b.initializer(
        tensor<std::int64_t>("shape", {static_cast<std::int64_t>(c.target.size())}, c.target));
    b.node("Expand", {"x", "shape"}, {"y"});
    b.output("y");
    AsImported m(b.finish(), nchw());
    const Record& ones = m.node("y_ks_ones");
    EXPECT_EQ(ones.at("op").as_text(), "constant");
    EXPECT_EQ(ones.at("format").as_text(), "none");
    // The ones keep the target as written, so {3, 1} is not padded to the rank of x.
    EXPECT_EQ(ones.at("output_shape").as_int_list(), IntList(c.target));
    const NdArray& a = ones.at("np_tensor").as_array();
    EXPECT_EQ(a.dtype(), dtypes::float32);
    EXPECT_EQ(a.shape(), Shape(c.target));
    EXPECT_EQ(a.to_doubles(), std::vector<double>(a.size(), 1.0));
    EXPECT_EQ(m.node("y"), (Record{{"op", "mul"},
                                   {"x", "x"},
                                   {"y", "y_ks_ones"},
                                   {"datatype", dtypes::float32},
                                   {"format", c.input.size() == 4 ? "nchw" : "none"},
                                   {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x", "y_ks_ones"}));
  }

  struct Bad {
    const char* what;
    Ints target;
    // When false, the target list is ignored and shape becomes a graph input.
    bool constant;
  };
  // In the first entry, extents 3 and 2 differ and neither is 1; the third would need 2^60 ones.
  for (const auto& c :
       std::vector<Bad>{{"not broadcastable", {1, 2, 4, 4}, true},
                        {"negative", {1, 3, -1, 4}, true},
                        {"larger than any array", {1 << 20, 1 << 20, 1 << 20}, true},
                        {"not a constant", {}, false}}) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 1, 1});
    if (c.constant) {
      b.initializer(
          tensor<std::int64_t>("shape", {static_cast<std::int64_t>(c.target.size())}, c.target));
    } else {
      b.input("shape", TP::INT64, {4});
    }
    b.node("Expand", {"x", "shape"}, {"y"});
    b.output("y");
    const std::string error = import_error<ValueError>(b.finish());
    // Only the computed target has its exact message pinned; the other cases need just a
    // ValueError.
    if (!c.constant) {
      EXPECT_EQ(error, "Expand node 'y_node' (output 'y'): its target shape 'shape' is computed by the model, not a constant");
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
