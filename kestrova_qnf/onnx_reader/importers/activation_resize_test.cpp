// LeakyRelu, Softmax, ReduceMean, Resize and the hard-swish pattern, on models run through
// the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

// Builds a model of one node, x to y, for operators with a single input. The operator set is a
// parameter because Softmax changes its default axis and its meaning at 13, the default here.
ModelBytes unary_model(const std::string& op, const IntList& shape,
                       std::vector<onnx::AttributeProto> attrs, std::int64_t opset = 13,
                       int type = TP::FLOAT) {
  ONNXModelBuilder b;
  b.input("x", type, dims_of(shape));
  b.node(op, {"x"}, {"y"}, attrs);
  b.output("y");
  // Overwrites the version in the entry the builder has already made, so it must come before
  // finish() turns the model into bytes.
  b.model().mutable_opset_import(0)->set_version(opset);
  return b.finish();
}

TEST(ONNXLeakyRelu, AlphaIsTheFloat32AttributeWidened) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    double alpha;
  };
  onnx::AttributeProto ints_only = attribute("alpha", 3);  // stored in `i`: the float reads 0
  // The importer starts from 0.01 and takes the last attribute called alpha, reading its float
  // field whatever kind was stored. The integer 3 therefore gives 0.0 and not the default: the
  // name matched, but the field that is read was not set.
  const std::vector<Case> cases = {
      {"default", {}, 0.01},
      {"0.2", {attribute("alpha", 0.2f)}, static_cast<double>(0.2f)},
      {"the last one wins",
       {attribute("alpha", 0.1f), attribute("alpha", 0.3f)},
       static_cast<double>(0.3f)},
      {"no float value", {ints_only}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first extent is 2, so the five-dimension rule does not hold this tensor as four, and the
    // expected record has no base_shape.
    AsImported m(unary_model("LeakyRelu", {2, 1, 3, 4, 5}, c.attrs));
    // Five dimensions are copied as they are, unlike the element-wise builders' rule.
    EXPECT_EQ(m.node("y"), (Record{{"op", "leaky_relu"},
                                   {"x", "x"},
                                   {"alpha", c.alpha},
                                   {"datatype", dtypes::float32},
                                   {"format", "none"},
                                   {"output_shape", IntList{2, 1, 3, 4, 5}}}));
  }
  // Keeps the 0.2 case meaningful: 0.2f widens to about 0.200000003, so an alpha that came out as
  // the double 0.2 would not match.
  EXPECT_NE(static_cast<double>(0.2f), 0.2);
}

TEST(ONNXSoftmax, AxesArePositions) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    std::int64_t opset;
    IntList shape;
    std::optional<std::int64_t> axis;  // none: refused
  };
  // With four dimensions an axis must lie in [-4, 4), so -2 becomes 4 - 2 = 2 and 4 is refused.
  // Below operator set 13 a refusal also follows when an extent after the axis is not 1: axis 1 of
  // [1, 10, 1, 1] passes, axis 1 of [1, 3, 4, 5] fails on the 4, and axis 3 has nothing after it.
  const std::vector<Case> cases = {
      {"no axis: the last", {}, 13, {1, 3, 4, 5}, 3},
      {"-1", {attribute("axis", -1)}, 13, {1, 3, 4, 5}, 3},
      {"-2", {attribute("axis", -2)}, 13, {1, 3, 4, 5}, 2},
      {"1", {attribute("axis", 1)}, 13, {1, 3, 4, 5}, 1},
      {"outside the dimensions", {attribute("axis", 4)}, 13, {1, 3, 4, 5}, std::nullopt},
      {"opset 11, no axis on [N, C]: axis 1", {}, 11, {1, 1000}, 1},
      {"opset 11, axis 1 over trailing ones", {}, 11, {1, 10, 1, 1}, 1},
      {"opset 11, axis 1 over [C, H, W] flattened", {}, 11, {1, 3, 4, 5}, std::nullopt},
      {"opset 11, the last axis", {attribute("axis", -1)}, 11, {1, 3, 4, 5}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelBytes model = unary_model("Softmax", c.shape, c.attrs, c.opset);
    if (!c.axis) {
      import_error<ValueError>(model);
      continue;
    }
    AsImported m(model, nchw());
    // The format is copied from x, so it is nchw for a four-dimensional input and none for [1,
    // 1000]. The axis is stored unshifted because x has no base_shape.
    EXPECT_EQ(m.node("y"), (Record{{"op", "softmax"},
                                   {"x", "x"},
                                   {"axes", IntList{*c.axis}},
                                   {"datatype", dtypes::float32},
                                   {"format", c.shape.size() == 4 ? "nchw" : "none"},
                                   {"output_shape", c.shape}}));
  }
}

TEST(ONNXReduceMean, AxesKeepDimsAndShapes) {
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    Ints axes_input;  // a constant second input when not empty
    IntList axes;
    bool keep;
    IntList shape;
  };
  // Worked on [1, 64, 7, 7]: axes -1 and 1 become 3 and 1, are sorted to 1, 3 and then erased from
  // the back, which leaves [1, 7]; erasing 1 first would move dimension 3 to position 2. A
  // keepdims other than 0 counts as true, so 2 keeps. Without axes the four dimensions are reduced
  // and the shape is empty, while the noop flag leaves the axes empty and still adds a mean_reduce
  // node with the input's shape.
  const std::vector<Case> cases = {
      {"axes 2, 3", {attribute("axes", Ints{2, 3})}, {}, {2, 3}, true, {1, 64, 1, 1}},
      {"negative, unsorted, dropped",
       {attribute("axes", Ints{-1, 1}), attribute("keepdims", 0)},
       {},
       {1, 3},
       false,
       {1, 7}},
      {"keepdims 2 keeps",
       {attribute("axes", Ints{1}), attribute("keepdims", 2)},
       {},
       {1},
       true,
       {1, 1, 7, 7}},
      {"no axes: all", {attribute("keepdims", 0)}, {}, {0, 1, 2, 3}, false, {}},
      {"no axes and noop", {attribute("noop_with_empty_axes", 1)}, {}, {}, true, {1, 64, 7, 7}},
      {"axes input", {}, {-2, -1}, {2, 3}, true, {1, 64, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 64, 7, 7});
    std::vector<std::string> inputs{"x"};
    // An empty list means no second input, which is how the attribute cases run. The tensor's
    // extent is fixed at 2, so an axes input in the table must have two entries.
    if (!c.axes_input.empty()) {
      b.initializer(tensor<std::int64_t>("axes", {2}, c.axes_input));
      inputs.push_back("axes");
    }
    b.node("ReduceMean", inputs, {"y"}, c.attrs);
    b.output("y");
    AsImported m(b.finish(), nchw());
    // The input's format survives when the result keeps its four dimensions. With dimensions
    // dropped the letters of nchw no longer fit, so the importer writes none.
    EXPECT_EQ(m.node("y"), (Record{{"op", "mean_reduce"},
                                   {"input", "x"},
                                   {"axes", c.axes},
                                   {"keep_dims", c.keep},
                                   {"datatype", dtypes::float32},
                                   {"format", c.keep ? "nchw" : "none"},
                                   {"output_shape", c.shape}}));
    // The axes constant is read into the record during the import, so it must not appear as an
    // operand of the mean.
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
    // The importer holds a reference to the live shape of x. It has to copy that shape before
    // setting or erasing extents, or x itself would change here.
    EXPECT_EQ(m.node("x").at("output_shape").as_int_list(), (IntList{1, 64, 7, 7}));
  }
  // Axis -3 of four dimensions is 4 - 3 = 1, so [1, -3] names one dimension twice; 4 lies just
  // past the last position, 3.
  for (const Ints& axes : {Ints{1, -3}, Ints{4}}) {
    import_error<ValueError>(unary_model("ReduceMean", {1, 64, 7, 7}, {attribute("axes", axes)}));
  }
}

// A mean over a tensor of five dimensions held as four (a stack along axis 1): the axes
// count every dimension; the node reduces the held ones and records the result's shape.
TEST(ONNXReduceMean, OverATensorHeldUnderTheFiveDimensionRule) {
  struct Case {
    const char* what;
    Ints axes;
    bool keep;
    std::string op;
    IntList held_axes, shape;
  };
  // The model's shape is [1, 2, 3, 4, 5], held as [2, 3, 4, 5], so a model axis a > 0 is held axis
  // a - 1: 3, 4 become 2, 3. Dropping the stack axis gives the four-dimensional [1, 3, 4, 5];
  // keeping it gives [1, 1, 3, 4, 5], which is held as the same four numbers. Axis 0 has no held
  // counterpart, so a mean over its single entry becomes a reshape.
  const std::vector<Case> cases = {
      {"the stack axis, dropped", {1}, false, "mean_reduce", {0}, {1, 3, 4, 5}},
      {"the stack axis, kept", {1}, true, "mean_reduce", {0}, {1, 3, 4, 5}},
      {"the last two axes, dropped", {3, 4}, false, "mean_reduce", {2, 3}, {1, 2, 3}},
      {"only the leading 1", {0}, false, "reshape", {}, {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("a", TP::FLOAT, {1, 3, 4, 5});
    b.input("b", TP::FLOAT, {1, 3, 4, 5});
    b.initializer(tensor<std::int64_t>("axes", {1}, {1}));
    // Unsqueeze at axis 1 makes [1, 1, 3, 4, 5] of both inputs, and the Concat joins them there
    // into [1, 2, 3, 4, 5]. This gives the reduction a computed input that is held as four and
    // whose held first extent is not 1.
    b.node("Unsqueeze", {"a", "axes"}, {"a5"});
    b.node("Unsqueeze", {"b", "axes"}, {"b5"});
    b.node("Concat", {"a5", "b5"}, {"stacked"}, {attribute("axis", 1)});
    b.node("ReduceMean", {"stacked"}, {"y"},
           {attribute("axes", c.axes), attribute("keepdims", c.keep ? 1 : 0)});
    b.output("y");
    AsImported m(b.finish());
    EXPECT_EQ(m.node("stacked").at("output_shape").as_int_list(), (IntList{2, 3, 4, 5}));
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), c.op);
    // The reshape record carries no axes key, so the key is read for reductions alone.
    if (c.op == "mean_reduce") {
      EXPECT_EQ(y.at("axes").as_int_list(), c.held_axes);
    }
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.shape);
  }
}

// A tensor held under the five-dimension rule (an Unsqueeze to 5-D) stays held through
// LeakyRelu and Softmax, whose axis counts every dimension: a Reshape behind them still sees
// the full shape.
TEST(ONNXSoftmax, ATensorHeldUnderTheFiveDimensionRuleStaysHeld) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 4, 5});
  b.initializer(tensor<std::int64_t>("axes", {1}, {1}));
  // In an ONNX Reshape a 0 copies the input's extent at the same position. Against the full shape
  // [1, 1, 3, 4, 5] this gives [1, 1, 3, 20], 60 values as in the input. Against the held [1, 3,
  // 4, 5] it would give [1, 3, 3, 20], 180 values, so the last check tells which shape the Reshape
  // read.
  b.initializer(tensor<std::int64_t>("shape", {4}, {0, 0, 3, 20}));
  b.node("Unsqueeze", {"x", "axes"}, {"x5"});
  b.node("LeakyRelu", {"x5"}, {"leaky"});
  b.node("Softmax", {"leaky"}, {"soft"}, {attribute("axis", 2)});
  b.node("Reshape", {"soft", "shape"}, {"y"});
  b.output("y");
  AsImported m(b.finish());
  for (const char* name : {"x5", "leaky", "soft"}) {
    EXPECT_EQ(m.node(name).at("base_shape").as_int_list(), (IntList{1, 1, 3, 4, 5})) << name;
    EXPECT_EQ(m.node(name).at("output_shape").as_int_list(), (IntList{1, 3, 4, 5})) << name;
  }
  // Model axis 2, of extent 3, is position 1 once the leading 1 is gone.
  EXPECT_EQ(m.node("soft").at("axes").as_int_list(), (IntList{1}));
  EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), (IntList{1, 1, 3, 20}));
}

// The resize layer's rule that samples as ONNX does, or a refusal naming the node. The
// input is [1, 3, 10, 5]; scales [1, 1, 2, 2] (or sizes [1, 3, 20, 10]) unless a case says
// otherwise.
TEST(ONNXResize, TheLayersRuleThatSamplesAsONNXDoes) {
  struct Case {
    const char* what;
    std::int64_t opset;
    std::vector<std::string> inputs;  // after "x"
    std::vector<onnx::AttributeProto> attrs;
    IntList shape;
    std::int64_t mode;
    bool align_corners, half_pixel_centers;
  };
  const auto ctm = [](const char* mode) { return attribute("coordinate_transformation_mode", mode); };
  // Rows go from 10 to 20 and columns from 5 to 10, and several ONNX settings coincide at these
  // sizes. pytorch_half_pixel differs from half_pixel only for an output of length 1. Under
  // asymmetric sampling entry o reads o / 2, and a tie such as 1.5 rounded down is its floor. With
  // align_corners the positions o * 9 / 19 and o * 4 / 9 never fall on a half, so the direction
  // for ties has no effect. Operator set 10 has no roi input, so scales comes directly after x
  // there.
  const std::vector<Case> cases = {
      {"default: half_pixel, round_prefer_floor", 13, {"roi", "scales"}, {}, {1, 3, 20, 10}, 0, false, true},
      {"scales given as float64", 13, {"", "scales64"}, {}, {1, 3, 20, 10}, 0, false, true},
      {"sizes after an omitted scales", 13, {"", "", "sizes"}, {}, {1, 3, 20, 10}, 0, false, true},
      {"asymmetric, floor", 13, {"", "scales"},
       {ctm("asymmetric"), attribute("nearest_mode", "floor")}, {1, 3, 20, 10}, 0, false, false},
      {"asymmetric, round_prefer_floor (ties go down: floor of o / 2)", 13, {"", "scales"},
       {ctm("asymmetric")}, {1, 3, 20, 10}, 0, false, false},
      {"align_corners, round_prefer_ceil", 13, {"", "", "sizes"},
       {ctm("align_corners"), attribute("nearest_mode", "round_prefer_ceil")}, {1, 3, 20, 10}, 0,
       true, false},
      {"linear, half_pixel", 13, {"", "scales"}, {attribute("mode", "linear")}, {1, 3, 20, 10}, 1,
       false, true},
      {"linear, pytorch_half_pixel", 13, {"", "", "sizes"},
       {attribute("mode", "linear"), ctm("pytorch_half_pixel")}, {1, 3, 20, 10}, 1, false, true},
      {"linear, align_corners", 13, {"", "scales"},
       {attribute("mode", "linear"), ctm("align_corners")}, {1, 3, 20, 10}, 1, true, false},
      {"linear, asymmetric", 13, {"", "scales"}, {attribute("mode", "linear"), ctm("asymmetric")},
       {1, 3, 20, 10}, 1, false, false},
      {"opset 10: (x, scales), asymmetric", 10, {"scales"}, {}, {1, 3, 20, 10}, 0, false, false},
      {"opset 10, linear", 10, {"scales"}, {attribute("mode", "linear")}, {1, 3, 20, 10}, 1, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 10, 5});
    b.initializer(tensor<float>("roi", {0}, {}));
    // The model holds the constants for the whole table; a case picks its own by name through its
    // inputs, and an empty name leaves out an optional one.
    b.initializer(tensor<float>("scales", {4}, {1.0f, 1.0f, 2.0f, 2.0f}));
    b.initializer(tensor<double>("scales64", {4}, {1.0, 1.0, 2.0, 2.0}));
    b.initializer(tensor<std::int64_t>("sizes", {4}, {1, 3, 20, 10}));
    std::vector<std::string> inputs{"x"};
    inputs.insert(inputs.end(), c.inputs.begin(), c.inputs.end());
    b.node("Resize", inputs, {"y"}, c.attrs);
    b.output("y");
    b.model().mutable_opset_import(0)->set_version(c.opset);
    // No layout is passed here, yet the record is expected to say nchw: a four-dimensional input
    // without a declared layout takes that one when it reaches an operator whose layout row asks
    // for it.
    AsImported m(b.finish());
    EXPECT_EQ(m.node("y"), (Record{{"op", "resize"},
                                   {"input", "x"},
                                   {"mode", c.mode},
                                   {"align_corners", c.align_corners},
                                   {"half_pixel_centers", c.half_pixel_centers},
                                   {"datatype", dtypes::float32},
                                   {"format", "nchw"},
                                   {"output_shape", c.shape}}));
    // Scales or sizes go into output_shape during the import, so x stays the sole operand.
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(m.messages().empty());
  }
}

// What the layer cannot compute is refused naming the node and the cause, never written as
// something else.
TEST(ONNXResize, WhatTheLayerCannotComputeIsRefusedByName) {
  struct Case {
    const char* what;
    IntList input;
    std::vector<std::string> inputs;  // after "x"
    std::vector<onnx::AttributeProto> attrs;
    std::string cause;
  };
  const auto ctm = [](const char* mode) { return attribute("coordinate_transformation_mode", mode); };
  // The numbers behind "reads other source entries": 5 * 1.5 = 7.5 gives 7 columns, a ratio of 1.4
  // where ONNX steps by 1.5. tf_half_pixel_for_nn puts output 1 at 1.5 / 2 = 0.75, which rounds to
  // entry 1, where half_pixel has 0.25 and entry 0. With align_corners, 4 * 0.6 = 2.4 gives 2
  // columns; ONNX puts the second at 3 / 1.4, about 2.14, and aligned corners over 2 columns at 3.
  // For one output row pytorch_half_pixel reads position 0, half_pixel 0.5 * 10 - 0.5 = 4.5.
  const std::vector<Case> cases = {
      {"cubic sampling", {1, 3, 10, 5}, {"", "scales"}, {attribute("mode", "cubic")}, "mode \"cubic\""},
      {"crop and resize", {1, 3, 10, 5}, {"roi", "scales"}, {ctm("tf_crop_and_resize")},
       "\"tf_crop_and_resize\""},
      {"an unknown coordinate rule", {1, 3, 10, 5}, {"", "scales"}, {ctm("half_pixel_symmetric")},
       "\"half_pixel_symmetric\""},
      {"computed sizes", {1, 3, 10, 5}, {"", "", "dynamic_sizes"}, {}, "are computed by the model"},
      {"a fractional scale whose extent rounds (1.5 of 5 is 7)", {1, 3, 10, 5}, {"", "fractional"},
       {attribute("mode", "linear")}, "reads other source entries"},
      {"tf_half_pixel_for_nn, rounding", {1, 3, 10, 5}, {"", "scales"}, {ctm("tf_half_pixel_for_nn")},
       "reads other source entries"},
      {"align_corners of given scales: ONNX divides by the unrounded length (2.4, not 2)",
       {1, 3, 2, 4}, {"", "shrink"}, {attribute("mode", "linear"), ctm("align_corners")},
       "reads other source entries"},
      {"pytorch_half_pixel to one row", {1, 3, 10, 5}, {"", "", "to_one_row"},
       {attribute("mode", "linear"), ctm("pytorch_half_pixel")}, "reads other source entries"},
      {"the channels resized", {1, 3, 10, 5}, {"", "channels"}, {}, "the batch or channel axis"},
      {"a 3-D input", {1, 3, 10}, {"", "scales3"}, {}, "has 3 dimensions"},
      {"a shrinking antialias filter", {1, 3, 10, 5}, {"", "half"},
       {attribute("mode", "linear"), attribute("antialias", 1)}, "\"antialias\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, dims_of(c.input));
    // A model input and not an initializer, so it has no values while the model is being imported;
    // that is what makes the sizes computed.
    b.input("dynamic_sizes", TP::INT64, {4});
    b.initializer(tensor<float>("roi", {0}, {}));
    b.initializer(tensor<float>("scales", {4}, {1.0f, 1.0f, 2.0f, 2.0f}));
    b.initializer(tensor<float>("scales3", {3}, {1.0f, 1.0f, 2.0f}));
    b.initializer(tensor<float>("fractional", {4}, {1.0f, 1.0f, 1.5f, 1.5f}));
    b.initializer(tensor<float>("half", {4}, {1.0f, 1.0f, 0.5f, 0.5f}));
    b.initializer(tensor<float>("shrink", {4}, {1.0f, 1.0f, 0.6f, 0.6f}));
    b.initializer(tensor<float>("channels", {4}, {1.0f, 2.0f, 1.0f, 1.0f}));
    b.initializer(tensor<std::int64_t>("to_one_row", {4}, {1, 3, 1, 10}));
    std::vector<std::string> inputs{"x"};
    inputs.insert(inputs.end(), c.inputs.begin(), c.inputs.end());
    b.node("Resize", inputs, {"y"}, c.attrs);
    b.output("y");
    const std::string error = import_error<ValueError>(b.finish());
    // rfind with position 0 can match at the very start only, so this checks the prefix. The label
    // is the short form because the node's name and its output are both y.
    EXPECT_EQ(error.rfind("Resize node 'y': ", 0), 0u) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
}

TEST(ONNXResize, ScalesAndSizesThatGiveNoShapeAreRefused) {
  struct Case {
    const char* what;
    IntList input;
    onnx::TensorProto values;
    bool sizes;
  };
  // An extent is the product rounded down: 10 * 0.05 = 0.5 gives 0, an empty dimension. 10 * 1e30
  // is far beyond the 64-bit range of an extent, and twice an open batch has no number to store.
  const std::vector<Case> cases = {
      {"three scales for four dimensions",
       {1, 3, 10, 5},
       tensor<float>("v", {3}, {1.0f, 2.0f, 2.0f}),
       false},
      {"a negative scale", {1, 3, 10, 5}, tensor<float>("v", {4}, {1.0f, 1.0f, -2.0f, 1.0f}), false},
      {"a scale that empties a dimension",
       {1, 3, 10, 5},
       tensor<float>("v", {4}, {1.0f, 1.0f, 0.05f, 1.0f}),
       false},
      {"a huge scale", {1, 3, 10, 5}, tensor<float>("v", {4}, {1.0f, 1.0f, 1e30f, 1.0f}), false},
      {"a scaled open dimension",
       {-1, 3, 10, 5},
       tensor<float>("v", {4}, {2.0f, 1.0f, 1.0f, 1.0f}),
       false},
      {"a size of 0", {1, 3, 10, 5}, tensor<std::int64_t>("v", {4}, {1, 3, 0, 5}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, dims_of(c.input));
    b.initializer(c.values);
    // Position 2 is scales and position 3 is sizes, so the omitted inputs before them are written
    // as empty names to keep the places.
    b.node("Resize", c.sizes ? std::vector<std::string>{"x", "", "", "v"} : std::vector<std::string>{"x", "", "v"},
           {"y"});
    b.output("y");
    // The cause is left open here; the error has to be a ValueError that names the node.
    EXPECT_NE(import_error<ValueError>(b.finish()).find("Resize node 'y'"), std::string::npos);
  }
  // An open dimension with scale 1 stays open (and is closed by the batch size at the end).
  ONNXModelBuilder open;
  // Scale 1 needs no arithmetic on the unknown N. The extents 10 and 5 double, and batch 4 then
  // fills the open place.
  open.input("x", TP::FLOAT, {"N", 3, 10, 5});
  open.initializer(tensor<float>("v", {4}, {1.0f, 1.0f, 2.0f, 2.0f}));
  open.node("Resize", {"x", "", "v"}, {"y"});
  open.output("y");
  ReaderOptions batch4;
  batch4.batch = 4;
  AsImported m(open.finish(), batch4);
  EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), (IntList{4, 3, 20, 10}));
}

TEST(ONNXHardSwish, FloatPatternAndSwishNode) {
  // For float32 the importer writes x * relu6(x + 3) / 6 as separate nodes. At x = 1 that is 1 * 4
  // / 6, about 0.67; from x = 3 up the factor is 6 / 6 and the result is x; at -3 and below it is
  // 0.
  AsImported f(unary_model("TFL_HARD_SWISH", {1, 16, 112, 112}, {}), nchw());
  const std::vector<std::string> names = {"y_ks_3", "y_ks_plus_3", "y_ks_relu6",
                                          "y_ks_6", "y_ks_div6",   "y"};
  const std::vector<std::string> ops = {"constant", "add", "relu6", "constant", "div", "mul"};
  std::vector<std::string> nodes = f.graph().nodes();
  // The names are compared in the order in which the importer adds the nodes, which puts a
  // constant ahead of the node that reads it. x comes first and is not part of the pattern.
  nodes.erase(nodes.begin());  // x
  EXPECT_EQ(nodes, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Record& n = f.node(names[i]);
    EXPECT_EQ(n.at("op").as_text(), ops[i]) << names[i];
    // The constants hold one value in shape [1] without a layout, while the other nodes take shape
    // and format from x.
    const bool constant = ops[i] == "constant";
    EXPECT_EQ(n.at("format").as_text(), constant ? "none" : "nchw") << names[i];
    EXPECT_EQ(n.at("output_shape").as_int_list(),
              (constant ? IntList{1} : IntList{1, 16, 112, 112}))
        << names[i];
  }
  EXPECT_EQ(f.node("y_ks_3").at("np_tensor").as_array().to_doubles(), (std::vector<double>{3}));
  EXPECT_EQ(f.node("y_ks_6").at("np_tensor").as_array().to_doubles(), (std::vector<double>{6}));
  using Names = std::vector<std::string>;
  // Two edges each for add, div and mul and one for relu6. x is the source of two of them, as it
  // feeds both the add and the final mul.
  EXPECT_EQ(f.graph().number_of_edges(), 7u);
  EXPECT_EQ(f.graph().predecessors("y_ks_plus_3"), (Names{"x", "y_ks_3"}));
  EXPECT_EQ(f.graph().predecessors("y_ks_relu6"), (Names{"y_ks_plus_3"}));
  // Order matters for the division: the clipped value comes first and the 6 second, or the
  // quotient would be turned upside down.
  EXPECT_EQ(f.graph().predecessors("y_ks_div6"), (Names{"y_ks_relu6", "y_ks_6"}));
  EXPECT_EQ(f.graph().predecessors("y"), (Names{"x", "y_ks_div6"}));
  EXPECT_EQ(f.node("y").at("x").as_text(), "x");
  EXPECT_EQ(f.node("y").at("y").as_text(), "y_ks_div6");

  // For the 8-bit types the graph has two nodes, x and one swish with hard set. The importer
  // returns before it makes a constant, so none of the helper nodes above appear.
  for (const int type : {TP::INT8, TP::UINT8}) {
    SCOPED_TRACE(type);
    AsImported q(unary_model("TFL_HARD_SWISH", {1, 16, 8, 8}, {}, 13, type), nchw());
    EXPECT_EQ(q.graph().number_of_nodes(), 2u);
    const Record& y = q.node("y");
    EXPECT_EQ(y.at("op").as_text(), "swish");
    EXPECT_EQ(y.at("hard").as_int(), 1);
    EXPECT_EQ(y.at("beta").as_int(), 1);
    EXPECT_EQ(y.at("output_shape").as_int_list(), (IntList{1, 16, 8, 8}));
    EXPECT_EQ(q.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
