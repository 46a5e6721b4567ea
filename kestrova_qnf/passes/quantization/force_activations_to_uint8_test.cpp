// force_activations_to_uint8: int8 layers with an activation move to uint8.

#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

// Runs force_activations_to_uint8 on small graphs and checks the records it leaves or the
// exception it throws. The tests cover layers that move, nodes that the pass skips, and int8
// layers that it refuses. In a moved layer only the datatype, the data format and the zero point
// change. A zero point of -3 becomes 125, so a value once stored as 7 is now stored as 135, and
// both lie 10 steps above zero.
TEST(ForceActivationsToUint8, Int8LayersWithAnActivationMoveTo128) {
  struct Case {
    const char* activation;
    std::vector<std::int64_t> zero;
    std::vector<double> moved;
  };
  // The zero points -128 and 127 are the ends of int8 and land on 0 and 255, the ends of uint8.
  // With three entries, each one shifts on its own.
  for (const Case& c : std::vector<Case>{{"relu", {-128}, {0}},
                                         {"linear", {0, -3, 127}, {128, 125, 255}}}) {
    SCOPED_TRACE(c.activation);
    GraphBuilder b;
    b.node("conv", {{"op", "conv"}, {"activation", c.activation}, {"datatype", dtypes::int8},
                    {"quant_scale", f32({0.5f})}, {"zero_point", NdArray::from_ints(dtypes::int64, c.zero)},
                    {"quant_axis", 0}});
    auto d = make_driver(std::move(b));
    d->force_activations_to_uint8();
    const Record& n = d->kx_nx_graph.node("conv");
    EXPECT_EQ(n.at("datatype"), Value(dtypes::uint8));
    EXPECT_EQ(n.at("data_format"), Value("UINT8"));
    expect_array(n.at("zero_point"), dtypes::uint8, c.moved);
    expect_array(n.at("quant_scale"), dtypes::float32, {0.5});
    EXPECT_EQ(n.at("quant_axis"), Value(0));
  }
}

TEST(ForceActivationsToUint8, OtherNodesStay) {
  const NdArray z = NdArray::from_ints(dtypes::int64, {0});
  GraphBuilder b;
  // Each node misses one condition: "add" has no activation, "u" is already uint8, "f" is float32
  // and "n" has no datatype. None has a scale, so the skip must come before the grid check, which
  // would throw.
  b.node("add", {{"op", "add"}, {"datatype", dtypes::int8}, {"zero_point", z}});
  b.node("u", {{"op", "conv"}, {"activation", "relu"}, {"datatype", dtypes::uint8}, {"zero_point", z}});
  b.node("f", {{"op", "conv"}, {"activation", "relu"}, {"datatype", dtypes::float32}});
  b.node("n", {{"op", "conv"}, {"activation", "relu"}});
  auto d = make_driver(std::move(b));
  const Graph before = d->kx_nx_graph;
  d->force_activations_to_uint8();
  expect_same_graph(d->kx_nx_graph, before);
}

// An int8 layer without a grid holds plain integers: there is no zero point to move, and
// uint8 cannot hold its negative values.
TEST(ForceActivationsToUint8, Int8LayerWithoutAGridIsRefusedByName) {
  // Neither an empty record nor a scale alone makes a grid; the zero point is needed as well.
  for (const Record& grid : {Record{}, Record{{"quant_scale", f32({0.5f})}}}) {
    SCOPED_TRACE(grid.repr());
    Record conv{{"op", "conv"}, {"activation", "relu"}, {"datatype", dtypes::int8}};
    conv.update(grid);
    GraphBuilder b;
    b.node("c1", conv);
    auto d = make_driver(std::move(b));
    try {
      d->force_activations_to_uint8();
      ADD_FAILURE() << "no refusal";
    } catch (const ValueError& e) {
      // rfind from position 0 can match only at the start, so this compares a prefix and leaves
      // the rest of the message open.
      EXPECT_EQ(std::string(e.what()).rfind("activation_datatype (--activation-datatype uint8) cannot move the "
                                            "int8 conv layer 'c1' to uint8: it carries no quantisation grid",
                                            0),
                0u)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
