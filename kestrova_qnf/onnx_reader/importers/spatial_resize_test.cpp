// Resize, on models run through the reader.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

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
    b.initializer(tensor<float>("scales", {4}, {1.0f, 1.0f, 2.0f, 2.0f}));
    b.initializer(tensor<double>("scales64", {4}, {1.0, 1.0, 2.0, 2.0}));
    b.initializer(tensor<std::int64_t>("sizes", {4}, {1, 3, 20, 10}));
    std::vector<std::string> inputs{"x"};
    inputs.insert(inputs.end(), c.inputs.begin(), c.inputs.end());
    b.node("Resize", inputs, {"y"}, c.attrs);
    b.output("y");
    b.model().mutable_opset_import(0)->set_version(c.opset);
    AsImported m(b.finish());
    EXPECT_EQ(m.node("y"), (Record{{"op", "resize"},
                                   {"input", "x"},
                                   {"mode", c.mode},
                                   {"align_corners", c.align_corners},
                                   {"half_pixel_centers", c.half_pixel_centers},
                                   {"datatype", dtypes::float32},
                                   {"format", "nchw"},
                                   {"output_shape", c.shape}}));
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
    EXPECT_EQ(error.rfind("Resize node 'y_node' (output 'y'): ", 0), 0u) << error;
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
    b.node("Resize", c.sizes ? std::vector<std::string>{"x", "", "", "v"} : std::vector<std::string>{"x", "", "v"},
           {"y"});
    b.output("y");
    EXPECT_NE(import_error<ValueError>(b.finish()).find("Resize node 'y_node' (output 'y')"), std::string::npos);
  }
  // An open dimension with scale 1 stays open (and is closed by the batch size at the end).
  ONNXModelBuilder open;
  open.input("x", TP::FLOAT, {"N", 3, 10, 5});
  open.initializer(tensor<float>("v", {4}, {1.0f, 1.0f, 2.0f, 2.0f}));
  open.node("Resize", {"x", "", "v"}, {"y"});
  open.output("y");
  ReaderOptions batch4;
  batch4.batch = 4;
  AsImported m(open.finish(), batch4);
  EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), (IntList{4, 3, 20, 10}));
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
