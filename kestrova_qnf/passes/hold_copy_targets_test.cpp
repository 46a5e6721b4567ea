// The copy targets are the model's state before the first row of the pipeline: no pass folds
// them into their readers, nor gives one reader a copy of its own.
#include <gtest/gtest.h>

#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/test_graph_builder.hpp"

namespace kestrova_qnf {
namespace {

struct Builder : optimizer_test::GraphBuilderBase<Builder> {};

NdArray row(std::vector<float> v) { return NdArray::from_vector(v, Shape{1, 3}); }

// in [1, 3]; b, c constants [1, 3]; z = b + c (constants alone), m = in * c; and a filter W
// that two convs share.
std::unique_ptr<GraphPasses> driver(const std::vector<TextList>& copy_layers) {
  Builder g;
  g.input("in", {1, 3}).input("image", {1, 4, 4, 2});
  g.constant("b", row({0.5f, -1.f, 2.f})).constant("c", row({0.25f, 0.75f, -0.5f}));
  g.node("z", Record{{"op", "add"}, {"x", "b"}, {"y", "c"}, {"output_shape", IntList{1, 3}}});
  g.node("m", Record{{"op", "mul"}, {"x", "in"}, {"y", "c"}, {"output_shape", IntList{1, 3}}});
  g.constant("W", NdArray::ones(dtypes::float32, {1, 1, 2, 3}));
  for (const char* conv : {"conv1", "conv2"}) {
    g.node(conv, Record{{"op", "conv"}, {"input", "image"}, {"filter", "W"}, {"bias", 0.0},
                        {"groups", 1}, {"output_shape", IntList{1, 4, 4, 3}}});
  }
  ReaderResult result{std::move(g.graph), {"in", "image"}, {"z", "m", "conv1", "conv2"}, {}, {}};
  auto d = std::make_unique<GraphPasses>(GraphPasses::FromReaderResult{}, std::move(result));
  d->layers_asked.copy_layers = copy_layers;
  return d;
}

TEST(HoldCopyTargets, ACopyTargetIsAVariableThatNoPassFoldsOrSplits) {
  {
    SCOPED_TRACE("no copy");
    auto d = driver({});
    d->optimize();
    EXPECT_EQ(d->kx_nx_graph.node("z").at("op"), Value("constant"));
    EXPECT_NE(d->kx_nx_graph.node("conv2").at("filter"), Value("W"));
  }
  auto d = driver({{"m", "c"}, {"in", "W"}});
  d->optimize();
  const Graph& g = d->kx_nx_graph;
  EXPECT_EQ(g.node("z").at("op"), Value("add"));
  EXPECT_EQ(g.predecessors("z"), (std::vector<std::string>{"b", "c"}));
  for (const char* state : {"c", "W"}) {
    SCOPED_TRACE(state);
    EXPECT_EQ(g.node(state).at("op"), Value("variable"));
    EXPECT_EQ(g.node(state).at("constant_state"), Value(true));
    EXPECT_TRUE(d->tensor_dict.contains(state));  // the model's values, until the writer zeroes them
  }
  for (const char* conv : {"conv1", "conv2"}) EXPECT_EQ(g.node(conv).at("filter"), Value("W")) << conv;
  EXPECT_EQ(g.successors("W"), (std::vector<std::string>{"conv1", "conv2"}));
}

}  // namespace
}  // namespace kestrova_qnf
