// QLinearAveragePool and QLinearGlobalAveragePool, on models run through the reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/importers/layout_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using namespace layout_test;

ModelBytes qlinear_pool(const std::string& op_type, const Ints& x,
                        std::vector<onnx::AttributeProto> attrs) {
  ONNXModelBuilder b;
  b.input("x", TP::UINT8, dims_of(x));
  quantization<std::uint8_t>(b, "x", 0.5f, 128);
  quantization<std::uint8_t>(b, "y", 0.25f, 100);
  b.node(op_type, {"x", "x_scale", "x_zp", "y_scale", "y_zp"}, {"y"}, std::move(attrs));
  b.output("y");
  return b.finish();
}

TEST(ONNXQLinearPooling, Windows) {
  struct Case {
    const char* what;
    const char* op_type;
    Ints x;
    std::vector<onnx::AttributeProto> attrs;
    Ints size, stride, head, tail, out;
  };
  const std::vector<Case> cases = {
      {"3x3 stride 2 pads 1",
       "QLinearAveragePool",
       {1, 32, 8, 8},
       {attribute("kernel_shape", Ints{3, 3}), attribute("strides", Ints{2, 2}),
        attribute("pads", Ints{1, 1, 1, 1})},
       {3, 3},
       {2, 2},
       {1, 1},
       {1, 1},
       {1, 32, 4, 4}},
      {"7x7 whole",
       "QLinearAveragePool",
       {1, 1024, 7, 7},
       {attribute("kernel_shape", Ints{7, 7})},
       {7, 7},
       {1, 1},
       {0, 0},
       {0, 0},
       {1, 1024, 1, 1}},
      {"pads split",
       "QLinearAveragePool",
       {1, 4, 8, 8},
       {attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{0, 1, 2, 3})},
       {3, 3},
       {1, 1},
       {0, 1},
       {2, 3},
       {1, 4, 8, 10}},
      {"SAME_UPPER",
       "QLinearAveragePool",
       {1, 4, 7, 7},
       {attribute("kernel_shape", Ints{2, 2}), attribute("strides", Ints{2, 2}),
        attribute("auto_pad", "SAME_UPPER")},
       {2, 2},
       {2, 2},
       {0, 0},
       {1, 1},
       {1, 4, 4, 4}},
      {"global",
       "QLinearGlobalAveragePool",
       {1, 1280, 7, 7},
       {},
       {7, 7},
       {1, 1},
       {0, 0},
       {0, 0},
       {1, 1280, 1, 1}},
      {"global, channels last",
       "QLinearGlobalAveragePool",
       {1, 7, 7, 1280},
       {attribute("channels_last", 1)},
       {7, 7},
       {1, 1},
       {0, 0},
       {0, 0},
       {1, 1, 1, 1280}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsImported m(qlinear_pool(c.op_type, c.x, c.attrs), nchw());
    EXPECT_TRUE(m.messages().empty());
    const Record& y = m.node("y");
    EXPECT_EQ(y.at("op").as_text(), "avg_pool");
    EXPECT_EQ(y.at("size").as_int_list(), c.size);
    EXPECT_EQ(y.at("stride").as_int_list(), c.stride);
    EXPECT_EQ(y.at("head").as_int_list(), c.head);
    EXPECT_EQ(y.at("tail").as_int_list(), c.tail);
    EXPECT_EQ(y.at("output_shape").as_int_list(), c.out);
    // An NCHW pool is a layout source; a channels-last one pools axes 1 and 2 as they stand.
    const bool channels_last = std::string(c.what).find("channels last") != std::string::npos;
    EXPECT_EQ(y.at("format").as_text(), channels_last ? "nhwc" : "nchw");
    EXPECT_EQ(y.at("zero_point").as_array().to_doubles(), (std::vector<double>{100}));
    EXPECT_EQ(m.node("x").at("zero_point").as_array().to_doubles(), (std::vector<double>{128}));
    EXPECT_EQ(m.node("x").at("quant_axis").as_int(), 0);
  }
}

TEST(ONNXQLinearPooling, Refusals) {
  // Rounding up to another extent, a count that includes padding, a channels-last window, a
  // stride of 0, and an input that is not 4-D.
  const std::vector<std::pair<Ints, std::vector<onnx::AttributeProto>>> cases = {
      {{1, 4, 7, 7},
       {attribute("kernel_shape", Ints{2, 2}), attribute("strides", Ints{2, 2}),
        attribute("ceil_mode", 1)}},
      {{1, 4, 7, 7},
       {attribute("kernel_shape", Ints{3, 3}), attribute("pads", Ints{1, 1, 1, 1}),
        attribute("count_include_pad", 1)}},
      {{1, 7, 7, 4}, {attribute("kernel_shape", Ints{3, 3}), attribute("channels_last", 1)}},
      {{1, 4, 7, 7}, {attribute("kernel_shape", Ints{3, 3}), attribute("strides", Ints{0, 1})}},
  };
  for (const auto& [x, attrs] : cases)
    import_error<ValueError>(qlinear_pool("QLinearAveragePool", x, attrs), nchw());
  import_error<ValueError>(
      qlinear_pool("QLinearAveragePool", {4, 7}, {attribute("kernel_shape", Ints{3, 3})}));
  import_error<ValueError>(qlinear_pool("QLinearGlobalAveragePool", {1, 4, 7}, {}));
  // A global window covers the extents it pools: an open batch, closed by the batch size (1)
  // where the input is read, moved by a Transpose onto the height (NCHW) or onto axis 1
  // (channels last) is one of them.
  for (const auto& [perm, channels_last, out] :
       std::vector<std::tuple<Ints, int, Ints>>{{{1, 2, 0, 3}, 0, {4, 7, 1, 1}}, {{1, 0, 2, 3}, 1, {4, 1, 1, 7}}}) {
    ONNXModelBuilder b;
    b.input("x", TP::UINT8, dims_of({-1, 4, 7, 7}));
    quantization<std::uint8_t>(b, "t", 0.5f, 128);
    quantization<std::uint8_t>(b, "y", 0.25f, 100);
    b.node("Transpose", {"x"}, {"t"}, {attribute("perm", perm)});
    b.node("QLinearGlobalAveragePool", {"t", "t_scale", "t_zp", "y_scale", "y_zp"}, {"y"},
           {attribute("channels_last", channels_last)});
    b.output("y");
    AsImported m(b.finish(), nchw());
    EXPECT_EQ(m.node("y").at("size").as_int_list(), (Ints{1, 7}));
    EXPECT_EQ(m.node("y").at("output_shape").as_int_list(), out);
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
