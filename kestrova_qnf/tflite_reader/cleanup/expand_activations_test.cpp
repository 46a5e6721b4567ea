// expand_activations: fused activations split off every node but a conv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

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
  reader_.output_names = {"P"};
  EXPECT_EQ(captured(&TFLiteImporter::expand_activations), "");

  EXPECT_EQ(g_.node("A_preact_ks").at("op"), Value("add"));
  EXPECT_EQ(g_.node("A_preact_ks").at("activation"), Value("linear"));
  EXPECT_EQ(g_.node("A"), (Record{{"op", "relu"},
                                  {"x", "A_preact_ks"},
                                  {"datatype", dtypes::float32},
                                  {"output_shape", IntList{1, 4}}}));
  // The chain: A_preact_ks -> A -> M_preact_ks -> M -> C; M_preact_ks still names A.
  EXPECT_THAT(g_.successors("A_preact_ks"), ElementsAre("A"));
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
  const Record existing{{"op", "relu"}, {"x", "in"}};
  node("A_preact_ks", existing, {"in"});
  node("A", Record{{"op", "add"}, {"x", "in"}, {"y", "in"}, {"activation", "relu"},
                   {"datatype", dtypes::float32}, {"output_shape", IntList{1, 4}}},
       {"in"});
  reader_.expand_activations();
  EXPECT_EQ(g_.node("A_preact_ks"), existing);
  EXPECT_EQ(g_.node("A_preact_ks_1").at("op"), Value("add"));
  EXPECT_EQ(g_.node("A").at("x"), Value("A_preact_ks_1"));
  EXPECT_THAT(g_.successors("A_preact_ks_1"), ElementsAre("A"));
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
