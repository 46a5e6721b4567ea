// expand_activations: fused activations split off every node but a conv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

// One chain, in -> A -> M -> C -> T -> P, so a single call meets a float node, a node with a grid,
// a conv, a linear activation and a model output.
TEST_F(CleanGraphTest, ExpandActivationsSplitsFusedActivationsOffEveryNodeButConv) {
  node("in", Record{{"op", "external"}});
  node("A",
       Record{{"op", "add"},
              {"x", "in"},
              {"y", "in"},
              {"activation", "relu"},
              {"datatype", dtypes::float32},
              {"output_shape", IntList{1, 4}}},
       {"in"});
  // M reads A and is split as well, so its operand must go on naming A, which is the relu node by
  // then. It also carries a grid, which its activation node has to carry too.
  node("M",
       Record{{"op", "mul"},
              {"x", "A"},
              {"y", "in"},
              {"activation", "relu6"},
              {"datatype", dtypes::int8},
              {"output_shape", IntList{1, 4}},
              {"quant_scale", iota({1})},
              {"zero_point", iota({1})},
              {"quant_axis", 0}},
       {"A", "in"});
  node("C", Record{{"op", "conv"}, {"input", "M"}, {"activation", "relu"}}, {"M"});
  node("T", Record{{"op", "transpose_conv"}, {"input", "C"}, {"activation", "linear"}}, {"C"});
  node("P",
       Record{{"op", "avg_pool"},
              {"input", "T"},
              {"activation", "tanh"},
              {"datatype", dtypes::float32},
              {"output_shape", IntList{1, 2}}},
       {"T"});
  // P is both a model output and a node to split, so its name has to end up on the activation
  // node, or the model would deliver the value before tanh.
  reader_.output_names = {"P"};
  EXPECT_EQ(captured(&TFLiteImporter::expand_activations), "");

  // The computation moves to the new name with its activation reset to linear; left at relu, the
  // activation would apply twice.
  EXPECT_EQ(g_.node("A_preact_ks").at("op"), Value("add"));
  EXPECT_EQ(g_.node("A_preact_ks").at("activation"), Value("linear"));
  // Comparing the whole record also shows that the relu of a float node gets no quant keys and
  // none of the add's other operands.
  EXPECT_EQ(g_.node("A"), (Record{{"op", "relu"},
                                  {"x", "A_preact_ks"},
                                  {"datatype", dtypes::float32},
                                  {"output_shape", IntList{1, 4}}}));
  // The chain: A_preact_ks -> A -> M_preact_ks -> M -> C; M_preact_ks still names A.
  EXPECT_THAT(g_.successors("A_preact_ks"), ElementsAre("A"));
  // The consumer's edge now leaves the relu node. Had it stayed on A_preact_ks, the edges would
  // disagree with M's operand, which names A.
  EXPECT_THAT(g_.successors("A"), ElementsAre("M_preact_ks"));
  EXPECT_EQ(g_.node("M_preact_ks").at("x"), Value("A"));
  EXPECT_THAT(g_.successors("M_preact_ks"), ElementsAre("M"));
  EXPECT_THAT(g_.successors("M"), ElementsAre("C"));
  const Record& m = g_.node("M");
  EXPECT_EQ(m.at("op"), Value("relu6"));
  EXPECT_EQ(m.at("quant_axis"), Value(0));
  EXPECT_TRUE(m.contains("quant_scale"));
  EXPECT_FALSE(g_.node("P").contains("quant_scale"));
  EXPECT_EQ(g_.node("P").at("op"), Value("tanh"));
  // Conv keeps its fused activation; a linear one adds nothing.
  EXPECT_EQ(g_.node("C").at("activation"), Value("relu"));
  EXPECT_FALSE(g_.has_node("C_preact_ks"));
  EXPECT_FALSE(g_.has_node("T_preact_ks"));
  EXPECT_EQ(reader_.output_names, std::vector<std::string>{"P"});
}

TEST_F(CleanGraphTest, ExpandActivationsNeverRenamesOntoAnExistingNode) {
  node("in", Record{{"op", "external"}});
  // Kept as a separate record, so the node can be compared in full after the pass.
  const Record existing{{"op", "relu"}, {"x", "in"}};
  node("A_preact_ks", existing, {"in"});
  node("A", Record{{"op", "add"}, {"x", "in"}, {"y", "in"}, {"activation", "relu"},
                   {"datatype", dtypes::float32}, {"output_shape", IntList{1, 4}}},
       {"in"});
  reader_.expand_activations();
  EXPECT_EQ(g_.node("A_preact_ks"), existing);
  // "A_preact_ks" is in use, so the add takes the next free name, "A_preact_ks_1", and the relu
  // under the name A has to read that one.
  EXPECT_EQ(g_.node("A_preact_ks_1").at("op"), Value("add"));
  EXPECT_EQ(g_.node("A").at("x"), Value("A_preact_ks_1"));
  EXPECT_THAT(g_.successors("A_preact_ks_1"), ElementsAre("A"));
}


// A TANH fused into a quantised node would read the node's result clamped to the output's
// grid (made for tanh's range): the node computes in float instead, on dequantised operands,
// and a quant stores the float tanh on the output's grid under the node's name. A quantised
// linear or transpose_conv keeps it, as a conv does: its layer applies it before storing.
TEST_F(CleanGraphTest, ExpandActivationsComputesATanhOfAQuantisedNodeInFloat) {
  // One-element arrays with the scale held as float32. The expected records below are built by the
  // same helper, so they compare equal without rounding differences.
  const auto grid = [](double scale, std::int64_t zero) {
    return Record{{"quant_scale", NdArray::from_vector(std::vector<float>{static_cast<float>(scale)})},
                  {"zero_point", NdArray::from_ints(dtypes::int64, {zero})},
                  {"quant_axis", 0}};
  };
  // Takes the record by value and adds the three grid keys to that copy.
  const auto quantised = [&](Record r, double scale, std::int64_t zero) {
    r.update(grid(scale, zero));
    return r;
  };
  node("in", quantised(Record{{"op", "external"}, {"datatype", dtypes::int8}, {"output_shape", IntList{1, 4}}}, 0.05, 3),
       {});
  node("k", quantised(Record{{"op", "constant"}, {"datatype", dtypes::int8}, {"output_shape", IntList{4}}}, 0.1, 0));
  // With scale 1/128 and zero point 0, int8 covers -1 to 127/128. `in` alone reaches (127 - 3) *
  // 0.05 = 6.2, so a sum of 2 stored on this grid would be clamped to 127/128, and its tanh would
  // be about 0.76 instead of 0.96.
  node("A",
       quantised(Record{{"op", "add"},
                        {"x", "in"},
                        {"y", "k"},
                        {"activation", "tanh"},
                        {"datatype", dtypes::int8},
                        {"output_shape", IntList{1, 4}}},
                 1.0 / 128, 0),
       {"in", "k"});
  // The operand list names A twice while the graph has one edge from A, so the pass must repoint
  // list entries and edges separately. The 12 in the shape is three operands of 4 along axis 1.
  node("C",
       quantised(Record{{"op", "concat"},
                        {"values", TextList{"A", "A", "in"}},
                        {"axis", 1},
                        {"activation", "tanh"},
                        {"datatype", dtypes::int8},
                        {"output_shape", IntList{1, 12}}},
                 1.0 / 128, 0),
       {"A", "in"});
  // The key "A" here is the linear's operand slot, not the node A; the node it reads is C.
  node("L",
       quantised(Record{{"op", "linear"}, {"A", "C"}, {"activation", "tanh"}, {"datatype", dtypes::int8}}, 0.5, 1),
       {"C"});
  node("T", quantised(Record{{"op", "transpose_conv"}, {"input", "L"}, {"activation", "tanh"}, {"datatype", dtypes::int8}},
                      0.5, 1),
       {"L"});
  reader_.output_names = {"T"};
  EXPECT_EQ(captured(&TFLiteImporter::expand_activations), "");

  // A: in -> A_ks_dequant, k -> A_ks_dequant_1 -> A_preact_ks (float) -> A_act_ks (float tanh) -> A (quant).
  const Record& pre = g_.node("A_preact_ks");
  // The full comparison shows that the add has lost its grid as well as its int8 type. A grid left
  // on it would still describe a clamped result.
  EXPECT_EQ(pre, (Record{{"op", "add"},
                         {"x", "A_ks_dequant"},
                         {"y", "A_ks_dequant_1"},
                         {"activation", "linear"},
                         {"datatype", dtypes::float32},
                         {"output_shape", IntList{1, 4}}}));
  // The dequant has no grid of its own in its record; the grid it reads stays on `in`, the node
  // that x names.
  EXPECT_EQ(g_.node("A_ks_dequant"), (Record{{"op", "dequant"},
                                             {"x", "in"},
                                             {"datatype", dtypes::float32},
                                             {"output_shape", IntList{1, 4}}}));
  EXPECT_EQ(g_.node("A_ks_dequant_1").at("x"), Value("k"));
  // The dequants stand in operand order, x before y, as the producers they replace did.
  EXPECT_THAT(g_.predecessors("A_preact_ks"), ElementsAre("A_ks_dequant", "A_ks_dequant_1"));
  EXPECT_EQ(g_.node("A_act_ks"), (Record{{"op", "tanh"},
                                         {"x", "A_preact_ks"},
                                         {"datatype", dtypes::float32},
                                         {"output_shape", IntList{1, 4}}}));
  // The quant takes over the name, the int8 type and the 1/128 grid of the former add, so whatever
  // reads A still finds the same kind of value there.
  EXPECT_EQ(g_.node("A"), quantised(Record{{"op", "quant"},
                                           {"x", "A_act_ks"},
                                           {"datatype", dtypes::int8},
                                           {"output_shape", IntList{1, 4}}},
                                    1.0 / 128, 0));
  EXPECT_THAT(g_.successors("A_act_ks"), ElementsAre("A"));
  // The concat reads A twice and `in` once: one dequant for each operand, every entry repointed.
  const TextList values = g_.node("C_preact_ks").at("values").as_text_list();
  ASSERT_EQ(values.size(), 3u);
  // Both entries for A must name the same dequant; a second one would compute the same values
  // again.
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(g_.node(values[0]).at("op"), Value("dequant"));
  EXPECT_EQ(g_.node(values[0]).at("x"), Value("A"));
  EXPECT_EQ(g_.node(values[2]).at("x"), Value("in"));
  // The concat no longer reads A directly. The one edge left goes to the shared dequant, although
  // the list names it twice.
  EXPECT_THAT(g_.successors("A"), ElementsAre(values[0]));
  // C is split in the same way, so L's edge must leave the quant that now holds the name C.
  EXPECT_THAT(g_.successors("C"), ElementsAre("L"));
  // The layers that apply an activation keep it.
  EXPECT_EQ(g_.node("L").at("activation"), Value("tanh"));
  EXPECT_EQ(g_.node("T").at("activation"), Value("tanh"));
  EXPECT_FALSE(g_.has_node("L_preact_ks"));
  EXPECT_FALSE(g_.has_node("T_preact_ks"));
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
