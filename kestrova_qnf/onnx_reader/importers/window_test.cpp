// The window helpers shared by the convolution and pooling importers: the attribute walk,
// the "pads" split, automatic padding totals and the two output-extent rules.
#include "kestrova_qnf/onnx_reader/importers/window.hpp"

#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importer_template.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::onnx_reader {
namespace {

using testsupport::attribute;

onnx::NodeProto make_node(const std::string& op_type, std::vector<onnx::AttributeProto> attrs) {
  onnx::NodeProto n;
  n.set_op_type(op_type);
  n.add_input("x");
  n.add_output("y");
  for (auto& a : attrs) *n.add_attribute() = std::move(a);
  return n;
}

using Ints = std::vector<std::int64_t>;

TEST(ONNXWindow, AttributesAreCopiedOverTheDefaultsAndTheLastRepeatWins) {
  const auto w = read_window(
      make_node("MaxPool", {attribute("kernel_shape", Ints{3}), attribute("strides", Ints{2, 2}),
                            attribute("pads", Ints{1, 2, 3, 4}), attribute("strides", Ints{3}),
                            attribute("pads", Ints{5}), attribute("auto_pad", "VALID")}),
      WindowKind::pooling);
  EXPECT_EQ(w.size, (IntList{3, 1}));
  EXPECT_EQ(w.stride, (IntList{3, 2}));  // the second "strides" covers the height only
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
  struct Case {
    const char* what;
    onnx::AttributeProto attribute;
    bool index_error;
  };
  const std::vector<Case> cases = {
      {"three strides (a 3-D window)", attribute("strides", Ints{1, 1, 1}), true},
      {"five pads", attribute("pads", Ints{0, 0, 0, 0, 0}), true},
      {"stride 0", attribute("strides", Ints{1, 0}), false},
      {"negative dilation", attribute("dilations", Ints{-1, 1}), false},
      {"kernel 0", attribute("kernel_shape", Ints{0, 3}), false},
      {"negative pad", attribute("pads", Ints{0, 0, -1, 0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node = make_node("AveragePool", {c.attribute});
    if (c.index_error) {
      EXPECT_THROW(read_window(node, WindowKind::pooling), IndexError);
    } else {
      try {
        read_window(node, WindowKind::pooling);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("AveragePool node 'y'"), std::string::npos);
      }
    }
  }
}

// One axis at a time (the height); the width has extent 8, kernel 1 and stride 1 throughout.
TEST(ONNXWindow, ExtentsAndAutomaticPadding) {
  struct Case {
    const char* what;
    std::int64_t in, kernel, stride, dilation;
    Ints pads;             // [top, bottom] of the "pads" attribute (left and right 0)
    const char* auto_pad;  // nullptr: none
    bool pads_first;       // "pads" before "auto_pad" in the node
    std::int64_t head, tail, conv_out, pool_out;  // pool_out 0: refused
  };
  const std::vector<Case> cases = {
      {"plain", 32, 3, 1, 1, {}, nullptr, true, 0, 0, 30, 30},
      {"pads", 10, 3, 1, 1, {1, 2}, nullptr, true, 1, 2, 11, 11},
      {"trunc against floor", 7, 2, 2, 1, {}, nullptr, true, 0, 0, 3, 3},
      {"window one wider than the input", 2, 3, 2, 1, {}, nullptr, true, 0, 0, 1, 0},
      {"SAME_UPPER, odd total", 224, 3, 2, 1, {}, "SAME_UPPER", true, 0, 1, 112, 112},
      {"SAME_LOWER, odd total", 224, 3, 2, 1, {}, "SAME_LOWER", true, 1, 0, 112, 112},
      {"SAME_UPPER, dilated", 16, 3, 1, 2, {}, "SAME_UPPER", true, 2, 2, 16, 16},
      {"SAME replaces pads (pads first)", 8, 3, 1, 1, {3, 3}, "SAME_UPPER", true, 1, 1, 8, 8},
      {"SAME replaces pads (pads after)", 8, 3, 1, 1, {3, 3}, "SAME_UPPER", false, 1, 1, 8, 8},
      {"total 0 keeps pads", 8, 1, 1, 1, {3, 3}, "SAME_UPPER", false, 3, 3, 14, 14},
      {"negative total keeps pads", 224, 1, 2, 1, {}, "SAME_LOWER", true, 0, 0, 112, 112},
      {"VALID keeps pads", 10, 3, 1, 1, {1, 1}, "VALID", true, 1, 1, 10, 10},
      {"open extent", -1, 3, 2, 1, {1, 1}, nullptr, true, 1, 1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<onnx::AttributeProto> attrs = {attribute("strides", Ints{c.stride, 1}),
                                               attribute("dilations", Ints{c.dilation, 1})};
    const auto pads = [&] { attrs.push_back(attribute("pads", Ints{c.pads[0], 0, c.pads[1], 0})); };
    if (!c.pads.empty() && c.pads_first) pads();
    if (c.auto_pad) attrs.push_back(attribute("auto_pad", c.auto_pad));
    if (!c.pads.empty() && !c.pads_first) pads();

    IntList out;
    const auto conv = make_node("Conv", attrs);
    const Window w = conv_window(conv, {1, 3, c.in, 8}, {4, 3, c.kernel, 1}, out);
    EXPECT_EQ(w.head, (IntList{c.head, 0}));
    EXPECT_EQ(w.tail, (IntList{c.tail, 0}));
    EXPECT_EQ(out, (IntList{c.conv_out, 8}));

    attrs.push_back(attribute("kernel_shape", Ints{c.kernel, 1}));
    const auto pool = make_node("MaxPool", attrs);
    Window p = read_window(pool, WindowKind::pooling);
    apply_same_padding(pool, p, {c.in, 8}, p.size);
    EXPECT_EQ(p.head, w.head);
    EXPECT_EQ(p.tail, w.tail);
    if (c.pool_out == 0) {
      EXPECT_THROW(pool_output_extents(pool, p, {c.in, 8}), ValueError);
    } else {
      EXPECT_EQ(pool_output_extents(pool, p, {c.in, 8}), (IntList{c.pool_out, 8}));
    }
  }
}

TEST(ONNXWindow, RoundingUpAndRefusedShapes) {
  const auto pool = make_node("MaxPool", {attribute("kernel_shape", Ints{2, 2}),
                                          attribute("strides", Ints{2, 2})});
  const Window p = read_window(pool, WindowKind::pooling);
  EXPECT_EQ(pool_output_extents(pool, p, {7, 8}, /*ceil=*/false), (IntList{3, 4}));
  EXPECT_EQ(pool_output_extents(pool, p, {7, 8}, /*ceil=*/true), (IntList{4, 4}));
  // A window that does not fit: (2 - 5) / 2 + 1 rounds down to -1.
  const auto wide = make_node("AveragePool", {attribute("kernel_shape", Ints{5, 1}),
                                              attribute("strides", Ints{2, 1})});
  EXPECT_THROW(pool_output_extents(wide, read_window(wide, WindowKind::pooling), {2, 2}),
               ValueError);

  IntList out;
  const auto conv = make_node("Conv", {});
  EXPECT_THROW(conv_window(conv, {1, 3, 8}, {4, 3, 3, 3}, out), IndexError);  // 1-D input
  EXPECT_THROW(conv_window(conv, {1, 3, 8, 8}, {4, 3, 3}, out), IndexError);  // 1-D filter
  EXPECT_THROW(conv_window(conv, {1, 3, 2, 8}, {4, 3, 3, 3}, out), ValueError);  // extent 0
  const auto same = make_node("Conv", {attribute("auto_pad", "SAME_UPPER")});
  EXPECT_THROW(conv_window(same, {1, 3, -1, 8}, {4, 3, 3, 3}, out), ValueError);
  // Sizes from the file cannot overflow the arithmetic.
  const auto huge = make_node("Conv", {attribute("dilations", Ints{INT64_MAX / 2, 1})});
  EXPECT_THROW(conv_window(huge, {1, 3, 8, 8}, {4, 3, 5, 1}, out), ValueError);
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader
