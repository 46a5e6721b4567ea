// The window helpers shared by the convolution and pooling importers: the attribute walk,
// the "pads" split and what they refuse. The extent rules and automatic padding are tested
// through the importers (spatial_conv_test.cpp, spatial_pool_test.cpp).
#include "kestrova_qnf/onnx_reader/importers/spatial_window.hpp"

#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::onnx_reader {
namespace {

using testsupport::attribute;

onnx::NodeProto make_node(const std::string& op_type, std::vector<onnx::AttributeProto> attrs) {
  onnx::NodeProto n;
  n.set_op_type(op_type);
  n.add_input(std::string("x"));
  n.add_output(std::string("y"));
  for (auto& a : attrs) *n.add_attribute() = std::move(a);
  return n;
}

using Ints = std::vector<std::int64_t>;

TEST(ONNXWindow, AttributesAreReadOverTheDefaultsAndTheLastRepeatWins) {
  const auto w = read_window(
      make_node("MaxPool", {attribute("kernel_shape", Ints{3, 1}), attribute("strides", Ints{2, 2}),
                            attribute("pads", Ints{1, 2, 3, 4}), attribute("strides", Ints{3, 2}),
                            attribute("pads", Ints{5, 2, 3, 4}), attribute("auto_pad", "VALID")}),
      WindowKind::pooling);
  EXPECT_EQ(w.size, (IntList{3, 1}));
  EXPECT_EQ(w.stride, (IntList{3, 2}));
  EXPECT_EQ(w.dilation, (IntList{1, 1}));
  EXPECT_EQ(w.head, (IntList{5, 2}));
  EXPECT_EQ(w.tail, (IntList{3, 4}));
  EXPECT_EQ(w.auto_pad, "VALID");

  // A convolution takes its kernel from the filter, never from "kernel_shape".
  const auto c = read_window(make_node("Conv", {attribute("kernel_shape", Ints{5, 5})}),
                             WindowKind::convolution);
  EXPECT_EQ(c.size, (IntList{1, 1}));
  EXPECT_EQ(c.auto_pad, "NOTSET");
}

TEST(ONNXWindow, MalformedAttributesAreRefused) {
  // Lists of another length than two per spatial axis describe a window over other axes
  // than height and width (a 1-D or 3-D operator): refused by name, like the values that
  // describe no window.
  struct Case {
    const char* what;
    onnx::AttributeProto attribute;
  };
  const std::vector<Case> cases = {
      {"three strides (a 3-D window)", attribute("strides", Ints{1, 1, 1})},
      {"one kernel extent (a 1-D window)", attribute("kernel_shape", Ints{3})},
      {"five pads", attribute("pads", Ints{0, 0, 0, 0, 0})},
      {"stride 0", attribute("strides", Ints{1, 0})},
      {"negative dilation", attribute("dilations", Ints{-1, 1})},
      {"kernel 0", attribute("kernel_shape", Ints{0, 3})},
      {"negative pad", attribute("pads", Ints{0, 0, -1, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node = make_node("AveragePool", {c.attribute});
    try {
      read_window(node, WindowKind::pooling);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("AveragePool node with output 'y'"), std::string::npos);
    }
  }
}

TEST(ONNXWindow, RoundingUpAndRefusedShapes) {
  const auto pool = make_node(
      "MaxPool", {attribute("kernel_shape", Ints{2, 2}), attribute("strides", Ints{2, 2})});
  const Window p = read_window(pool, WindowKind::pooling);
  EXPECT_EQ(pool_output_extents(pool, p, {7, 8}, /*ceil=*/false), (IntList{3, 4}));
  EXPECT_EQ(pool_output_extents(pool, p, {7, 8}, /*ceil=*/true), (IntList{4, 4}));
  // A window that does not fit: (2 - 5) / 2 + 1 rounds down to -1.
  const auto wide = make_node(
      "AveragePool", {attribute("kernel_shape", Ints{5, 1}), attribute("strides", Ints{2, 1})});
  EXPECT_THROW(pool_output_extents(wide, read_window(wide, WindowKind::pooling), {2, 2}),
               ValueError);

  IntList out;
  const auto conv = make_node("Conv", {});
  EXPECT_THROW(conv_window(conv, {1, 3, 8}, {4, 3, 3, 3}, out), ValueError);     // 1-D input
  EXPECT_THROW(conv_window(conv, {1, 3, 8, 8}, {4, 3, 3}, out), ValueError);     // 1-D filter
  EXPECT_THROW(conv_window(conv, {1, 3, 4, 8, 8}, {4, 3, 3, 3}, out), ValueError);  // 3-D input
  EXPECT_THROW(conv_window(conv, {1, 3, 2, 8}, {4, 3, 3, 3}, out), ValueError);  // extent 0
  const auto same = make_node("Conv", {attribute("auto_pad", "SAME_UPPER")});
  EXPECT_THROW(conv_window(same, {1, 3, -1, 8}, {4, 3, 3, 3}, out), ValueError);
  // Sizes from the file cannot overflow the arithmetic.
  const auto huge = make_node("Conv", {attribute("dilations", Ints{INT64_MAX / 2, 1})});
  EXPECT_THROW(conv_window(huge, {1, 3, 8, 8}, {4, 3, 5, 1}, out), ValueError);
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader
