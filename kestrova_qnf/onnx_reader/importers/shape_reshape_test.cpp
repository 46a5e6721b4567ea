// Reshape, Flatten, Squeeze and Unsqueeze, on models run through the reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

// Graph input x of `shape` (or, with `constant`, an initializer holding 0, 1, 2, ...) through
// one node of `op_type`; `second` is an int64 initializer given as input 1 when not empty.
ModelBytes one_node(const std::string& op_type, const Ints& shape, bool constant,
                    std::optional<Ints> second, std::vector<onnx::AttributeProto> attrs = {}) {
  ONNXModelBuilder b;
  if (constant) {
    b.initializer(counting("x", shape));
  } else {
    b.input("x", TP::FLOAT, dims_of(shape));
  }
  std::vector<std::string> inputs{"x"};
  if (second) {
    b.initializer(int64s("k", *second));
    inputs.push_back("k");
  }
  b.node(op_type, inputs, {"y"}, std::move(attrs));
  b.output("y");
  return b.finish();
}

TEST(ONNXReshape, TargetResolution) {
  struct Case {
    Ints in, target, out;
  };
  const std::vector<Case> cases = {
      {{1, 3, 4, 4}, {1, -1}, {1, 48}},
      {{2, 3, 4}, {0, -1}, {2, 12}},
      {{2, 3, 4}, {0, 3, -1}, {2, 3, 4}},
      // The batch size (1) closes an open batch before the Reshape reads it.
      {{-1, 3, 4}, {0, -1}, {1, 12}},
      {{-1, 3, 4}, {-1, 12}, {1, 12}},
      {{-1, 3, 4}, {2, -1}, {2, 6}},
      {{2, 3, 4}, {4, 6}, {4, 6}},
      {{5}, {0}, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " to " + ::testing::PrintToString(c.target));
    AsImported m(one_node("Reshape", c.in, false, c.target));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "reshape");
    EXPECT_EQ(y.at("input").as_text(), "x");
    EXPECT_EQ(y.at("format").as_text(), "none");
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    // The shape operand is read, not consumed.
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
}

TEST(ONNXReshape, ImproperTargets) {
  // Refused naming the node, its input and both shapes (an open batch is closed first).
  const std::vector<std::tuple<Ints, Ints, std::string>> cases = {
      {{2, 3, 4}, {5, -1}, "[2, 3, 4] to [5, -1]"},    // 24 is no multiple of 5
      {{2, 3, 4}, {2, 2, 2}, "[2, 3, 4] to [2, 2, 2]"},  // 8 elements for 24
      {{2, 3, 4}, {-2, 12}, "[2, 3, 4] to [-2, 12]"},   // a negative size
      {{-1, 3, 4}, {5, -1}, "[1, 3, 4] to [5, -1]"},
  };
  for (const auto& [in, target, shapes] : cases) {
    SCOPED_TRACE(::testing::PrintToString(target));
    EXPECT_EQ(import_error<ValueError>(one_node("Reshape", in, false, target)),
              "Reshape node 'y_node' (output 'y'): Improper Reshape of its input 'x' of shape " + shapes +
                  "; the model file is inconsistent");
  }
  // A 0 entry beyond the input's dimensions.
  import_error<IndexError>(one_node("Reshape", {12}, false, Ints{0, 0}));
  // ONNX infers one entry at most: a second -1 would be left open.
  EXPECT_EQ(import_error<ValueError>(one_node("Reshape", {-1, 3, 4}, false, Ints{-1, -1})),
            "Reshape node 'y': the target shape [-1, -1] holds more than one -1 (ONNX infers one entry of a target "
            "at most)");
  EXPECT_EQ(import_error<ValueError>(one_node("Reshape", {2, 3, 4}, false, Ints{2, -1, -1})),
            "Reshape node 'y': the target shape [2, -1, -1] holds more than one -1 (ONNX infers one entry of a "
            "target at most)");
}

TEST(ONNXReshape, FiveDimensionsAndFolds) {
  {
    AsImported m(one_node("Reshape", {120}, false, Ints{1, 2, 3, 4, 5}));
    EXPECT_EQ(m.node("y").at("base_shape").as_int_list(), (Ints{1, 2, 3, 4, 5}));
    EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), (Ints{2, 3, 4, 5}));
  }
  EXPECT_EQ(import_error<ValueError>(one_node("Reshape", {120}, false, Ints{2, 3, 4, 5, 1})),
            "Unable to handle, 5-dim layer y, please trim the model before this node.");
  {
    // 0 entries copy from the full shape of an operand held without its leading 1.
    ONNXModelBuilder b;
    b.initializer(counting("x", {1, 2, 3, 4, 5}));
    b.initializer(int64s("k", {0, 0, -1}));
    b.node("Reshape", {"x", "k"}, {"y"});
    b.output("y");
    AsImported m(b.finish());
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("output_shape").as_int_list(), (Ints{1, 2, 60}));
    const NdArray& folded = y.at("np_tensor").as_array();
    EXPECT_EQ(folded.shape(), (Shape{1, 2, 60}));
    EXPECT_EQ(folded.get_double(119), 119);
  }
  {
    // A folded payload takes the node's shape, under the five-dimension rule too.
    AsImported m(one_node("Reshape", {24}, true, Ints{1, 2, 3, 4, 1}));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("base_shape").as_int_list(), (Ints{1, 2, 3, 4, 1}));
    const NdArray& folded = y.at("np_tensor").as_array();
    EXPECT_EQ(folded.shape(), (Shape{2, 3, 4, 1}));
    EXPECT_EQ(folded.dtype(), dtypes::float32);
    std::vector<double> expected(24);
    std::iota(expected.begin(), expected.end(), 0.0);
    EXPECT_EQ(folded.to_doubles(), expected);
  }
}

TEST(ONNXFlatten, Axes) {
  struct Case {
    Ints in;
    std::optional<std::int64_t> axis;
    Ints out;
  };
  const std::vector<Case> cases = {
      {{1, 3, 4, 5}, std::nullopt, {1, 60}},
      {{1, 3, 4, 5}, 0, {1, 60}},
      {{1, 3, 4, 5}, 2, {3, 20}},
      {{1, 3, 4, 5}, -1, {12, 5}},
      {{1, 3, 4, 5}, 4, {60, 1}},
      // The batch size (1) closes an open batch before the Flatten reads it.
      {{-1, 3, 4}, 1, {1, 12}},
      {{-1, 3, 4}, 2, {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::vector<onnx::AttributeProto> attrs;
    if (c.axis) attrs.push_back(attribute("axis", *c.axis));
    AsImported m(one_node("Flatten", c.in, false, std::nullopt, attrs));
    EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), c.out);
  }
  import_error<ValueError>(
      one_node("Flatten", {2, 3}, false, std::nullopt, {attribute("axis", 3)}));
}

TEST(ONNXSqueezeAndUnsqueeze, Shapes) {
  struct Case {
    const char* op;
    Ints in;
    std::optional<Ints> axes;
    bool axes_as_input;
    Ints out;
    Ints held = {};  // a result of five or more dimensions whose first extent is 1, as held
  };
  const std::vector<Case> cases = {
      {"Squeeze", {1, 3, 1, 5}, std::nullopt, false, {3, 5}},
      {"Squeeze", {1, 3, 1, 5}, Ints{-2}, false, {1, 3, 5}},
      {"Squeeze", {1, 3, 1, 5}, Ints{2, 0}, true, {3, 5}},
      {"Squeeze", {1, 3, 1, 5}, Ints{}, true, {1, 3, 1, 5}},  // an empty list removes nothing
      {"Unsqueeze", {3, 4}, Ints{0}, false, {1, 3, 4}},
      {"Unsqueeze", {3, 4}, Ints{3, 0}, true, {1, 3, 4, 1}},
      {"Unsqueeze", {3, 4}, Ints{-1}, false, {3, 4, 1}},
      {"Unsqueeze", {3, 4}, std::nullopt, false, {3, 4}},
      {"Unsqueeze", {7}, Ints{0}, false, {1, 7}},
      {"Unsqueeze", {7}, Ints{1}, false, {7, 1}},
      {"Unsqueeze", {7}, Ints{0, 1}, false, {1, 1, 7}},
      {"Unsqueeze", {1}, Ints{0}, false, {1, 1}},  // one entry, given as [1]
      {"Unsqueeze", {}, Ints{0}, false, {1}},      // a scalar (a constant one held as [1])
      {"Unsqueeze", {}, Ints{1, 0}, true, {1, 1}},
      {"Unsqueeze", {1, 3, 4, 5}, Ints{3, 5}, true, {1, 3, 4, 1, 5, 1}, {3, 4, 1, 5, 1}},
      {"Squeeze", {1, 1, 3, 4, 1, 5}, Ints{4}, false, {1, 1, 3, 4, 5}, {1, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + ::testing::PrintToString(c.axes));
    for (const bool constant : {false, true}) {
      std::vector<onnx::AttributeProto> attrs;
      if (c.axes && !c.axes_as_input) attrs.push_back(attribute("axes", *c.axes));
      AsImported m(one_node(c.op, c.in, constant, c.axes_as_input ? c.axes : std::nullopt, attrs));
      const Record& y = m.node("y");
      EXPECT_EQ(y.at("op").as_text(), "reshape");
      const Ints& held = c.held.empty() ? c.out : c.held;
      EXPECT_EQ(y.at("output_shape").as_int_list(), held);
      EXPECT_EQ(y.contains("base_shape"), !c.held.empty());
      if (!c.held.empty()) {
        EXPECT_EQ(y.at("base_shape").as_int_list(), c.out);
      }
      if (constant) {
        const NdArray& folded = y.at("np_tensor").as_array();
        EXPECT_EQ(folded.shape(), held);
        EXPECT_EQ(folded.get_double(folded.size() - 1), static_cast<double>(count_of(c.in) - 1));
      }
    }
  }
}

TEST(ONNXSqueezeAndUnsqueeze, Refusals) {
  // Removing an axis whose size is not 1, an axis outside the shape, an axis listed twice.
  import_error<ValueError>(one_node("Squeeze", {1, 3, 1, 5}, false, Ints{1}));
  import_error<ValueError>(one_node("Squeeze", {1, 3}, false, Ints{2}));
  import_error<ValueError>(one_node("Squeeze", {1, 1, 3}, false, Ints{0, -3}));
  import_error<ValueError>(one_node("Unsqueeze", {3}, false, Ints{0, 0}));
  import_error<ValueError>(one_node("Unsqueeze", {3}, false, Ints{3}));
  // A result of five or more dimensions whose first extent is not 1.
  EXPECT_EQ(import_error<ValueError>(one_node("Unsqueeze", {2, 3, 4, 5}, false, Ints{3, 5})),
            "Unable to handle, 5-dim layer y, please trim the model before this node.");
}

// Reshape, Flatten, Squeeze and Unsqueeze carry the quantisation parameters of their operand
// (the very arrays; one scale keeps the axis as it was).
TEST(ONNXReshapeFamily, QuantisationPassThrough) {
  for (const char* op : {"Reshape", "Flatten", "Squeeze", "Unsqueeze"}) {
    SCOPED_TRACE(op);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4, 1, 1});
    quantization<std::int8_t>(b, "q", 0.5f, 3);
    b.node("QuantizeLinear", {"x", "q_scale", "q_zp"}, {"xq"});
    std::vector<std::string> inputs{"xq"};
    if (std::string(op) == "Reshape") {
      b.initializer(int64s("k", {1, 4}));
      inputs.push_back("k");
    }
    std::vector<onnx::AttributeProto> attrs;
    if (std::string(op) == "Squeeze") attrs.push_back(attribute("axes", Ints{2}));
    if (std::string(op) == "Unsqueeze") attrs.push_back(attribute("axes", Ints{0}));
    b.node(op, inputs, {"y"}, attrs);
    b.output("y");
    AsImported m(b.finish());
    const Record& xq = m.node("xq");
    const Record& y = m.node("y");
    ASSERT_TRUE(y.contains("quant_scale"));
    EXPECT_TRUE(y.contains("zero_point"));
    EXPECT_TRUE(y.contains("quant_axis"));
    EXPECT_TRUE(y.at("quant_scale").as_array().shares_storage_with(xq.at("quant_scale").as_array()));
    EXPECT_TRUE(y.at("zero_point").as_array().shares_storage_with(xq.at("zero_point").as_array()));
    EXPECT_EQ(y.at("quant_axis").as_int(), 1);
    EXPECT_EQ(y.at("datatype").as_dtype(), dtypes::int8);
  }
}

// A grid of one scale per channel (axis 1 of [1, 3, 4, 4]) goes with its axis, to the axis of
// the result that holds the same entries (of a result held as four, the axis of the held
// shape); where the node merges or splits that axis it has no place, and the node is refused
// naming its input, the axis and both shapes.
TEST(ONNXReshapeFamily, PerAxisGridGoesWithItsAxis) {
  struct Case {
    const char* op;
    Ints arg;  // Reshape's target, or Squeeze's and Unsqueeze's axes
    std::int64_t axis;  // -1: refused
  };
  const Case cases[] = {
      {"Reshape", {3, 16}, 0},        {"Reshape", {1, 1, 3, 16}, 2}, {"Reshape", {1, 3, 2, 8}, 1},
      {"Reshape", {-1, 3, 16}, 1},    {"Squeeze", {0}, 0},           {"Unsqueeze", {0}, 1},
      {"Unsqueeze", {4}, 0},          {"Flatten", {}, -1},           {"Reshape", {1, 48}, -1},
      {"Reshape", {1, 1, 3, 4, 4}, 1}, {"Reshape", {3, 2, 8}, 0},     {"Reshape", {6, 8}, -1},
      {"Unsqueeze", {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + Value(IntList(c.arg.begin(), c.arg.end())).repr());
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 4, 4});
    b.initializer(tensor<float>("s", {3}, {0.5f, 0.25f, 0.125f}));
    b.initializer(tensor<std::int8_t>("z", {3}, {0, 1, 2}));
    b.node("QuantizeLinear", {"x", "s", "z"}, {"xq"}, {attribute("axis", std::int64_t{1})});
    std::vector<std::string> inputs{"xq"};
    if (std::string(c.op) != "Flatten") {
      b.initializer(int64s("k", c.arg));
      inputs.push_back("k");
    }
    b.node(c.op, inputs, {"y"});
    b.output("y");
    if (c.axis < 0) {
      EXPECT_THAT(import_error<ValueError>(b.finish()),
                  ::testing::HasSubstr("its input 'xq' is stored on a grid of 3 scales along axis 1 of [1, 3, 4, 4], "
                                       "which the result"));
      continue;
    }
    AsImported m(b.finish());
    EXPECT_EQ(m.node("y").at("quant_axis").as_int(), c.axis);
    EXPECT_EQ(m.node("y").at("quant_scale").as_array().to_doubles(), (std::vector<double>{0.5, 0.25, 0.125}));
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
