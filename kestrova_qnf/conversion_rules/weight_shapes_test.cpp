/*
 * Checks that a layer whose channel counts agree with its weights is accepted, that a disagreement
 * is reported in a usable message, and that one dimension of a shape can be read by index. Two
 * tables drive the layer check: the rows of one must pass without an exception, and the other
 * pairs a layer with text that its ValueError must contain.
 */
#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf::weight_shapes {
namespace {

TEST(WeightShapes, ConsistentCountsPassAndUnknownOnesAreNotCompared) {
  // In the grouped row, 4 groups of 2 weight inputs make up the 8 input channels. A bias is
  // counted by its values, so {1, 10} matches 10 outputs.
  const LayerChannels cases[] = {
      {.op = "Conv", .node = "c", .weights_out = 8, .weights_in = 3, .data_in = 3,
       .bias = Shape{8}},
      {.op = "Conv", .node = "grouped", .weights_out = 8, .weights_in = 2, .groups = 4,
       .data_in = 8, .bias = Shape{8}},
      {.op = "TRANSPOSE_CONV", .node = "t", .weights_out = 4, .weights_in = 6, .data_in = 6,
       .bias = Shape{4}, .recorded_out = 4},
      {.op = "Gemm", .node = "bias as a row", .weights_out = 10, .bias = Shape{1, 10}},
      {.op = "Conv", .node = "dynamic", .weights_out = 8, .weights_in = 3, .data_in = -1,
       .bias = Shape{-1}, .recorded_out = -1},
      {.op = "Conv", .node = "no bias", .weights_out = 8},
  };
  for (const auto& c : cases) EXPECT_NO_THROW(check_layer_channels(c)) << c.node;
}

TEST(WeightShapes, DisagreementsNameTheOperatorAndTheNode) {
  // The expected texts as plain character arrays: a table whose rows also hold a
  // std::string made GCC 12 see the bias's optional as maybe uninitialised when the table
  // is destroyed (-Wmaybe-uninitialized, Release builds).
  const struct {
    // The bias {2, 10} must fail although its last dimension is 10, since it holds 20 values.
    // INT64_MAX times 2 groups does not fit 64 bits and must end as an error, not as a wrapped
    // count.
    LayerChannels layer;
    const char* text;
  } cases[] = {
      {{.op = "TRANSPOSE_CONV", .node = "up", .weights_out = 4, .recorded_out = 5},
       "TRANSPOSE_CONV 'up': the output shape gives 5 channels, but the weights hold 4 output "
       "channels"},
      {{.op = "TRANSPOSE_CONV", .node = "up", .weights_out = 4, .recorded_out = 0x20000004},
       "gives 536870916 channels"},
      {{.op = "CONV_2D", .node = "c", .weights_out = 8, .bias = Shape{9}},
       "CONV_2D 'c': the bias holds 9 values, but the layer has 8 output channels"},
      {{.op = "FULLY_CONNECTED", .node = "fc", .weights_out = 10, .bias = Shape{2, 10}},
       "the bias holds 20 values"},
      {{.op = "CONV_2D", .node = "c", .weights_out = 8, .weights_in = 3, .data_in = 4},
       "CONV_2D 'c': the input has 4 channels, but the weights expect 3"},
      {{.op = "DEPTHWISE_CONV_2D", .node = "d", .weights_out = 8, .weights_in = 1, .groups = 4,
        .data_in = 8},
       "the input has 8 channels, but the weights expect 4 (4 groups of 1)"},
      {{.op = "Conv", .node = "huge", .weights_out = 8, .weights_in = INT64_MAX, .groups = 2,
        .data_in = 8},
       "overflows"},
  };
  for (const auto& c : cases) {
    try {
      check_layer_channels(c.layer);
      // Reached only when nothing was thrown; the failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// A negative index counts from the end, so -1 on {2, 3, 4} gives 4. An index outside the shape
// gives -1.
TEST(WeightShapes, DimOrUnknown) {
  EXPECT_EQ(dim_or_unknown({2, 3, 4}, 1), 3);
  EXPECT_EQ(dim_or_unknown({2, 3, 4}, -1), 4);
  EXPECT_EQ(dim_or_unknown({2, 3, 4}, 3), -1);
  EXPECT_EQ(dim_or_unknown({}, -1), -1);
}

}  // namespace
}  // namespace kestrova_qnf::weight_shapes
