// LeakyRelu, Softmax, ReduceMean, Resize and the hard-swish pattern, on models run through
// the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

ModelBytes unary_model(const std::string& op, const IntList& shape,
                       std::vector<onnx::AttributeProto> attrs, std::int64_t opset = 13,
                       int type = TP::FLOAT) {
  ONNXModelBuilder b;
  b.input("x", type, dims_of(shape));
  b.node(op, {"x"}, {"y"}, attrs);
  b.output("y");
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
    AsImported m(unary_model("LeakyRelu", {2, 1, 3, 4, 5}, c.attrs));
    // Five dimensions are copied as they are, unlike the element-wise builders' rule.
    EXPECT_EQ(m.node("y"), (Record{{"op", "leaky_relu"},
                                   {"x", "x"},
                                   {"alpha", c.alpha},
                                   {"datatype", dtypes::float32},
                                   {"format", "none"},
                                   {"output_shape", IntList{2, 1, 3, 4, 5}}}));
  }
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
    if (!c.axes_input.empty()) {
      b.initializer(tensor<std::int64_t>("axes", {2}, c.axes_input));
      inputs.push_back("axes");
    }
    b.node("ReduceMean", inputs, {"y"}, c.attrs);
    b.output("y");
    AsImported m(b.finish(), nchw());
    EXPECT_EQ(m.node("y"), (Record{{"op", "mean_reduce"},
                                   {"input", "x"},
                                   {"axes", c.axes},
                                   {"keep_dims", c.keep},
                                   {"datatype", dtypes::float32},
                                   {"format", c.keep ? "nchw" : "none"},
                                   {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(m.node("x").at("output_shape").as_int_list(), (IntList{1, 64, 7, 7}));
  }
  for (const Ints& axes : {Ints{1, -3}, Ints{4}}) {
    import_error<ValueError>(unary_model("ReduceMean", {1, 64, 7, 7}, {attribute("axes", axes)}));
  }
}

const std::string kGap(17, ' ');

TEST(ONNXResize, ShapesModesAndWarnings) {
  struct Case {
    const char* what;
    std::vector<std::string> inputs;  // after "x" [1, 3, 10, 5]
    std::vector<onnx::AttributeProto> attrs;
    IntList shape;  // empty: no node
    std::int64_t mode;
    bool align_corners, half_pixel_centers;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"scales only", {"scales"}, {}, {1, 3, 20, 7}, 0, false, true, {}},
      {"roi, scales", {"roi", "scales"}, {}, {1, 3, 20, 7}, 0, false, true, {}},
      {"sizes after an omitted scales", {"roi", "", "sizes"}, {}, {1, 3, 7, 9}, 0, false, true, {}},
      {"float64 scales are scales", {"roi", "scales64"}, {}, {1, 3, 20, 7}, 0, false, true, {}},
      {"linear, align_corners",
       {"scales"},
       {attribute("mode", "linear"), attribute("coordinate_transformation_mode", "align_corners")},
       {1, 3, 20, 7},
       1,
       true,
       false,
       {}},
      {"asymmetric",
       {"scales"},
       {attribute("coordinate_transformation_mode", "asymmetric")},
       {1, 3, 20, 7},
       0,
       false,
       false,
       {}},
      {"pytorch_half_pixel",
       {"scales"},
       {attribute("coordinate_transformation_mode", "pytorch_half_pixel")},
       {1, 3, 20, 7},
       0,
       false,
       true,
       {}},
      {"tf_half_pixel_for_nn",
       {"scales"},
       {attribute("coordinate_transformation_mode", "tf_half_pixel_for_nn")},
       {1, 3, 20, 7},
       0,
       false,
       true,
       {}},
      {"unknown transformation",
       {"scales"},
       {attribute("coordinate_transformation_mode", "half_pixel_symmetric")},
       {1, 3, 20, 7},
       0,
       false,
       false,
       {"WARNING: Coordinate transformation mode half_pixel_symmetric is unsupported, "
        "defaulting to asymmetric"}},
      {"cubic",
       {"scales"},
       {attribute("mode", "cubic"), attribute("cubic_coeff_a", -0.5f)},
       {1, 3, 20, 7},
       0,
       false,
       true,
       {"WARNING: Mode cubic is unsupported," + kGap + "defaulting to NEAREST"}},
      {"crop and resize",
       {"roi", "scales"},
       {attribute("coordinate_transformation_mode", "tf_crop_and_resize")},
       {},
       0,
       false,
       false,
       {"WARNING: We do not currently support" + kGap + "crop and resize."}},
      {"sizes that are no constant",
       {"roi", "", "dynamic_sizes"},
       {},
       {},
       0,
       false,
       false,
       {"WARNING: Unable to determine sizes tensor. Please contact support."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 3, 10, 5});
    b.input("dynamic_sizes", TP::INT64, {4});
    b.initializer(tensor<float>("roi", {0}, {}));
    b.initializer(tensor<float>("scales", {4}, {1.0f, 1.0f, 2.0f, 1.5f}));
    b.initializer(tensor<double>("scales64", {4}, {1.0, 1.0, 2.0, 1.5}));
    b.initializer(tensor<std::int64_t>("sizes", {4}, {1, 3, 7, 9}));
    std::vector<std::string> inputs{"x"};
    inputs.insert(inputs.end(), c.inputs.begin(), c.inputs.end());
    b.node("Resize", inputs, {"y"}, c.attrs);
    b.node("Relu", {"x"}, {"r"});  // a second output, so that the model has one without y
    b.output("y");
    b.output("r");
    AsImported m(b.finish(), nchw());
    EXPECT_EQ(m.messages(), c.printed);
    if (c.shape.empty()) {
      EXPECT_FALSE(m.graph().has_node("y"));
      continue;
    }
    EXPECT_EQ(m.node("y"), (Record{{"op", "resize"},
                                   {"input", "x"},
                                   {"mode", c.mode},
                                   {"align_corners", c.align_corners},
                                   {"half_pixel_centers", c.half_pixel_centers},
                                   {"cubic_coeff_a", std::string(c.what) == "cubic" ? -0.5 : -0.75},
                                   {"exclude_outside", 0},
                                   {"extrap_value", 0.0},
                                   {"nearest_mode", "round_prefer_floor"},
                                   {"datatype", dtypes::float32},
                                   {"format", "nchw"},
                                   {"output_shape", c.shape}}));
    EXPECT_EQ(m.graph().predecessors("y"), (std::vector<std::string>{"x"}));
  }
}

TEST(ONNXResize, ScalesAndSizesThatGiveNoShapeAreRefused) {
  struct Case {
    const char* what;
    IntList input;
    onnx::TensorProto values;
  };
  const std::vector<Case> cases = {
      {"three scales for four dimensions",
       {1, 3, 10, 5},
       tensor<float>("v", {3}, {1.0f, 2.0f, 2.0f})},
      {"a negative scale", {1, 3, 10, 5}, tensor<float>("v", {4}, {1.0f, 1.0f, -2.0f, 1.0f})},
      {"a scale that empties a dimension",
       {1, 3, 10, 5},
       tensor<float>("v", {4}, {1.0f, 1.0f, 0.05f, 1.0f})},
      {"a huge scale", {1, 3, 10, 5}, tensor<float>("v", {4}, {1.0f, 1.0f, 1e30f, 1.0f})},
      {"a scaled open dimension",
       {-1, 3, 10, 5},
       tensor<float>("v", {4}, {2.0f, 1.0f, 1.0f, 1.0f})},
      {"a size of 0", {1, 3, 10, 5}, tensor<std::int64_t>("v", {4}, {1, 3, 0, 5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, dims_of(c.input));
    b.initializer(c.values);
    b.node("Resize", {"x", "v"}, {"y"});
    b.output("y");
    import_error<ValueError>(b.finish());
  }
  // An open dimension with scale 1 stays open (and is closed by the batch size at the end).
  ONNXModelBuilder open;
  open.input("x", TP::FLOAT, {"N", 3, 10, 5});
  open.initializer(tensor<float>("v", {4}, {1.0f, 1.0f, 2.0f, 2.0f}));
  open.node("Resize", {"x", "v"}, {"y"});
  open.output("y");
  ReaderOptions batch4;
  batch4.batch = 4;
  AsImported m(open.finish(), batch4);
  EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), (IntList{4, 3, 20, 10}));
}

TEST(ONNXHardSwish, FloatPatternAndSwishNode) {
  AsImported f(unary_model("TFL_HARD_SWISH", {1, 16, 112, 112}, {}), nchw());
  const std::vector<std::string> names = {"y_ks_3", "y_ks_plus_3", "y_ks_relu6",
                                          "y_ks_6", "y_ks_div6",   "y"};
  const std::vector<std::string> ops = {"constant", "add", "relu6", "constant", "div", "mul"};
  std::vector<std::string> nodes = f.graph().nodes();
  nodes.erase(nodes.begin());  // x
  EXPECT_EQ(nodes, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Record& n = f.node(names[i]);
    EXPECT_EQ(n.at("op").as_text(), ops[i]) << names[i];
    const bool constant = ops[i] == "constant";
    EXPECT_EQ(n.at("format").as_text(), constant ? "none" : "nchw") << names[i];
    EXPECT_EQ(n.at("output_shape").as_int_list(),
              (constant ? IntList{1} : IntList{1, 16, 112, 112}))
        << names[i];
  }
  EXPECT_EQ(f.node("y_ks_3").at("np_tensor").as_array().to_doubles(), (std::vector<double>{3}));
  EXPECT_EQ(f.node("y_ks_6").at("np_tensor").as_array().to_doubles(), (std::vector<double>{6}));
  using Names = std::vector<std::string>;
  EXPECT_EQ(f.graph().number_of_edges(), 7u);
  EXPECT_EQ(f.graph().predecessors("y_ks_plus_3"), (Names{"x", "y_ks_3"}));
  EXPECT_EQ(f.graph().predecessors("y_ks_relu6"), (Names{"y_ks_plus_3"}));
  EXPECT_EQ(f.graph().predecessors("y_ks_div6"), (Names{"y_ks_relu6", "y_ks_6"}));
  EXPECT_EQ(f.graph().predecessors("y"), (Names{"x", "y_ks_div6"}));
  EXPECT_EQ(f.node("y").at("x").as_text(), "x");
  EXPECT_EQ(f.node("y").at("y").as_text(), "y_ks_div6");

  for (const int type : {TP::INT8, TP::UINT8, TP::FLOAT16}) {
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
