// The clean-up steps that have no file of their own under cleanup/: filter layout and
// pruning, on hand-made graphs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/cleanup/cleanup_test_support.hpp"
#include "testsupport/error_text.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

// The expected axis is the position of the old one in the order {1, 2, 3, 0}: 0 moves to 3, 3 to 2
// and 1 to 0. The third case has no axis and must not gain one.
TEST_F(CleanGraphTest, CleanFiltersLaysFiltersOutHeightWidthInOut) {
  struct Case {
    const char* op;
    Shape shape;
    std::optional<std::int64_t> axis;
    Shape laid_out;
    std::optional<std::int64_t> new_axis;
  };
  const std::vector<Case> cases = {
      {"conv", {8, 3, 3, 4}, 0, {3, 3, 4, 8}, 3},
      {"conv", {1, 3, 3, 32}, 3, {3, 3, 32, 1}, 2},
      {"transpose_conv", {16, 2, 2, 8}, std::nullopt, {2, 2, 8, 16}, std::nullopt},
      {"conv", {2, 1, 1, 2}, 1, {1, 1, 2, 2}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string w = "w" + std::to_string(i);
    constant(w, iota(c.shape));
    if (c.axis) g_.node(w).set("quant_axis", *c.axis);
    // Sized by the first dimension and expected back unchanged: the layout renumbers the axis but
    // leaves these values alone.
    g_.node(w).set("quant_scale", iota({c.shape[0]}));
    node("layer" + std::to_string(i), Record{{"op", c.op}, {"filter", w}}, {w});
  }
  // The empty text requires that laying out constant filters prints nothing.
  EXPECT_EQ(captured(&TFLiteImporter::clean_filters), "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Record& w = g_.node("w" + std::to_string(i));
    const NdArray& a = w.at("np_tensor").as_array();
    EXPECT_EQ(a.shape(), c.laid_out);
    EXPECT_EQ(w.at("output_shape"), Value(IntList(c.laid_out)));
    EXPECT_EQ(w.contains("quant_axis"), c.new_axis.has_value());
    if (c.new_axis) {
      EXPECT_EQ(w.at("quant_axis"), Value(*c.new_axis));
    }
    EXPECT_EQ(w.at("quant_scale").as_array().to_doubles(), iota({c.shape[0]}).to_doubles());
    // Element (h, w, i, o) of the result is element (o, h, w, i) of the imported filter.
    const std::int64_t o = c.shape[0] - 1, h = c.shape[1] - 1, wi = c.shape[2] - 1, in = 0;
    // Both lines flatten a four-part index in row-major order, one per layout. For {8, 3, 3, 4}
    // the element is o = 7, h = 2, wi = 2, in = 0, which is 284 in the imported filter and 263 in
    // the result. The last output channel is used because an untouched buffer under a new shape
    // would hold 263 there, not 284.
    const auto src = ((o * c.shape[1] + h) * c.shape[2] + wi) * c.shape[3] + in;
    const auto dst = ((h * c.laid_out[1] + wi) * c.laid_out[2] + in) * c.laid_out[3] + o;
    EXPECT_EQ(a.get_double(dst), static_cast<double>(src));
  }
}

// Both layers read w purely as a filter, so it is laid out in place. A second pass for the second
// layer would turn {1, 1, 2, 4} into {1, 2, 4, 1}, which the shape check would catch.
TEST_F(CleanGraphTest, CleanFiltersHandlesASharedFilterOnceAndRefusesNonConstants) {
  constant("w", iota({4, 1, 1, 2}));
  node("c1", Record{{"op", "conv"}, {"filter", "w"}}, {"w"});
  node("t1", Record{{"op", "transpose_conv"}, {"filter", "w"}}, {"w"});
  reader_.clean_filters();
  EXPECT_EQ(g_.node("w").at("output_shape"), Value(IntList{1, 1, 2, 4}));
  // A filter the model computes would reach the layer in TFLite's order.
  node("f", Record{{"op", "external"}, {"output_shape", IntList{4, 1, 1, 2}}});
  node("c2", Record{{"op", "conv"}, {"filter", "f"}}, {"f"});
  // The whole message is compared, so the layer, the filter and the cause found for it are all
  // fixed by this test.
  EXPECT_EQ(testsupport::error_text<ValueError>([&] { reader_.clean_filters(); }),
            "The conv layer 'c2' reads the filter 'f', which is not a constant: it is a model "
            "input; the converter lays out only constant filters from TFLite's [output "
            "channels, height, width, input channels] into the layer's [height, width, input "
            "channels, output channels]");
  // The refusal comes before any layout work on f, so its shape must be as it was.
  EXPECT_EQ(g_.node("f").at("output_shape"), Value(IntList{4, 1, 1, 2}));
}

// A filter with three dimensions cannot follow a four-entry order, and an axis of 4 has no
// position in {1, 2, 3, 0}; both must raise ValueError.
TEST_F(CleanGraphTest, CleanFiltersRefusesWhatItCannotLayOut) {
  constant("w3", iota({2, 2, 2}));
  node("c", Record{{"op", "conv"}, {"filter", "w3"}}, {"w3"});
  EXPECT_THROW(reader_.clean_filters(), ValueError);
  // Removes the layer that reads w3, so that the second ValueError can come only from the axis of
  // w.
  g_.remove_node("c");
  constant("w", iota({2, 2, 2, 2}));
  g_.node("w").set("quant_axis", 4);
  node("c", Record{{"op", "conv"}, {"filter", "w"}}, {"w"});
  EXPECT_THROW(reader_.clean_filters(), ValueError);
}

// A model input that nothing the outputs need reads stays in the graph: the file keeps the
// model's inputs.
TEST_F(CleanGraphTest, PruneGraphKeepsWhatTheOutputsNeedAndTheModelInputs) {
  node("x", Record{{"op", "external"}});
  node("unused_input", Record{{"op", "external"}});
  node("w", Record{{"op", "constant"}});
  node("y", Record{{"op", "add"}}, {"x", "w"});
  node("side", Record{{"op", "relu"}}, {"x"});
  reader_.input_names = {"x", "unused_input"};
  // "gone" names no node in the graph, and pruning is expected to go on with the outputs that do
  // exist.
  reader_.output_names = {"y", "gone"};
  reader_.prune_graph();
  // side reads x but no output needs it, so it goes; w stays as an operand of y.
  EXPECT_EQ(g_.nodes(), (std::vector<std::string>{"x", "unused_input", "w", "y"}));
  EXPECT_EQ(reader_.input_names, (std::vector<std::string>{"x", "unused_input"}));

  // Works on the graph already pruned above: with x as the only output, y and its constant w are
  // no longer needed.
  reader_.output_names = {"x"};
  reader_.prune_graph();
  EXPECT_EQ(g_.nodes(), (std::vector<std::string>{"x", "unused_input"}));
  reader_.input_names = {"x"};
  // Without outputs only the listed inputs hold nodes in the graph. unused_input has left that
  // list, so it is dropped although its op is still external.
  reader_.output_names.clear();
  reader_.prune_graph();
  EXPECT_EQ(g_.nodes(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
