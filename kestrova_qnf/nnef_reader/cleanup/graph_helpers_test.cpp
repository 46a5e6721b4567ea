// The reader's two graph helpers that the import does not call: input and output
// relabelling, and the transpose in front of a reshape that feeds a matmul.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/nnef_test_support.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

// The graph is the chain a, b, c, d, and each case declares different ends of it. A single name
// becomes plain "input" or "output", several are numbered from 1 in the order declared, and the
// last case, which declares none, gets two empty maps and keeps its four nodes.
TEST(NNEFRelabel, InputsAndOutputsGetShortNames) {
  const struct {
    TextList inputs, outputs;
    TextList nodes_after;
    // Warnings come only with more than one output, so the two inputs of the second case print
    // nothing.
    std::string printed;
  } cases[] = {
      {{"a"}, {"d"}, {"b", "c", "input", "output"}, ""},
      {{"a", "b"}, {"d"}, {"c", "input1", "input2", "output"}, ""},
      {{"a"}, {"b", "c", "d"}, {"input", "output1", "output2", "output3"},
       "WARNING: Output node 'b' relabelled to 'output1'\nWARNING: Output node 'c' relabelled to 'output2'\n"
       "WARNING: Output node 'd' relabelled to 'output3'\n"},
      {{}, {}, {"a", "b", "c", "d"}, ""},
  };
  for (const auto& c : cases) {
    NNEFImporter r = bare_reader("nhwc", c.outputs);
    r.graph.inputs = c.inputs;
    build(r.nxgraph,
          {{"a", Record{{"op", "external"}}}, {"b", Record{{"op", "relu"}, {"x", "a"}}},
           {"c", Record{{"op", "relu"}, {"x", "b"}}}, {"d", Record{{"op", "relu"}, {"x", "c"}}}},
          {{"a", "b"}, {"b", "c"}, {"c", "d"}});
    ConsoleCapture printed;
    const auto [in, out] = r.relabel_input_output();
    EXPECT_EQ(printed.warnings_text(), c.printed);
    TextList nodes = r.nxgraph.nodes();
    // nodes_after is written in sorted order, which keeps the graph's node order after a relabel
    // out of the comparison.
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, c.nodes_after);
    EXPECT_EQ(in.size(), c.inputs.size());
    EXPECT_EQ(out.size(), c.outputs.size());
    EXPECT_EQ(r.nxgraph.number_of_edges(), 3u) << "edges move with their nodes";
  }
}

TEST(NNEFRelabel, OnlyNodeNamesChangeAndNoNodeIsMergedAway) {
  NNEFImporter r = bare_reader("nhwc", {"y"});
  r.graph.inputs = {"x"};
  build(r.nxgraph, {{"x", Record{{"op", "external"}}}, {"y", Record{{"op", "relu"}, {"x", "x"}}}}, {{"x", "y"}});
  const auto [in, out] = r.relabel_input_output();
  EXPECT_EQ(in, (Graph::NameMap{{"x", "input"}}));
  EXPECT_EQ(out, (Graph::NameMap{{"y", "output"}}));
  EXPECT_EQ(r.nxgraph.node("output").at("x"), Value("x")) << "the caller translates with the maps";
  EXPECT_TRUE(r.nxgraph.has_edge("input", "output"));

  // Here "input" is held by a node that the map does not rename away, so the check refuses x
  // before graph.relabel runs, and the relu node is still in place afterwards.
  NNEFImporter clash = bare_reader("nhwc", {"y"});
  clash.graph.inputs = {"x"};
  build(clash.nxgraph, {{"x", Record{{"op", "external"}}}, {"input", Record{{"op", "relu"}}}, {"y", Record{{"op", "relu"}}}}, {});
  EXPECT_THROW(clash.relabel_input_output(), ValueError);
  EXPECT_EQ(clash.nxgraph.node("input").at("op"), Value("relu"));

  // A tensor declared as an input and as an output.
  NNEFImporter both = bare_reader("nhwc", {"x"});
  // x becomes "input" first. The key x of the output map is then rewritten to "input" before the
  // map is applied, so the second relabel finds the node and names it "output".
  both.graph.inputs = {"x"};
  build(both.nxgraph, {{"x", Record{{"op", "external"}}}}, {});
  both.relabel_input_output();
  EXPECT_EQ(both.nxgraph.nodes(), TextList{"output"});
}

TEST(NNEFMatmulTranspose, AFourDimensionalInputGetsATransposeToNchw) {
  NNEFImporter r = bare_reader();
  build(r.nxgraph,
        {{"f", Record{{"op", "relu"}, {"output_shape", IntList{1, 7, 7, 512}}}},
         {"r", Record{{"op", "reshape"}, {"input", "f"}, {"shape", IntList{1, 25088}}, {"output_shape", IntList{1, 25088}}}},
         {"v", Record{{"op", "relu"}, {"output_shape", IntList{1, 2048}}}},
         {"r2", Record{{"op", "reshape"}, {"input", "v"}, {"shape", IntList{2048}}, {"output_shape", IntList{2048}}}}},
        {{"f", "r"}, {"v", "r2"}});
  // With f at [1, 7, 7, 512] the new node takes entries 0, 3, 1, 2 of that shape, giving [1, 512,
  // 7, 7]. The element count stays 25088, so the reshape keeps its target shape and only the order
  // in which it flattens changes.
  r.matmul_transpose(r.nxgraph.node("r"), "r");
  EXPECT_EQ(r.nxgraph.node("r_tr"), (Record{{"op", "transpose"}, {"input", "f"}, {"axes", IntList{0, 3, 1, 2}},
                                            {"output_shape", IntList{1, 512, 7, 7}}}));
  EXPECT_EQ(r.nxgraph.node("r").at("input"), Value("r_tr"));
  EXPECT_FALSE(r.nxgraph.has_edge("f", "r"));
  EXPECT_TRUE(r.nxgraph.has_edge("f", "r_tr"));
  EXPECT_TRUE(r.nxgraph.has_edge("r_tr", "r"));

  // v has two dimensions, so the method returns before it asks for a name or touches an edge.
  const std::size_t before = r.nxgraph.number_of_nodes();
  r.matmul_transpose(r.nxgraph.node("r2"), "r2");
  EXPECT_EQ(r.nxgraph.number_of_nodes(), before);
  EXPECT_EQ(r.nxgraph.node("r2").at("input"), Value("v"));

  // A name already taken, now or by a tensor of the graph, is not reused.
  NNEFImporter taken = bare_reader();
  // The name is only in the tensor table, with no node behind it, so the result "r_tr_1" shows
  // that the table counts as well as the graph.
  taken.graph.tensors["r_tr"].dtype = "scalar";
  build(taken.nxgraph,
        {{"f", Record{{"op", "relu"}, {"output_shape", IntList{1, 2, 2, 3}}}},
         {"r", Record{{"op", "reshape"}, {"input", "f"}, {"output_shape", IntList{1, 12}}}}},
        {{"f", "r"}});
  taken.matmul_transpose(taken.nxgraph.node("r"), "r");
  EXPECT_EQ(taken.nxgraph.node("r").at("input"), Value("r_tr_1"));
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
