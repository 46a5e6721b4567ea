// modify_to_constants: nodes whose importer computed their value become constants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/tflite_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;

TEST_F(CleanGraphTest, ModifyToConstantsTurnsFoldedNodesIntoConstants) {
  constant("a", iota({2}));
  constant("b", iota({2}));
  node("keep", Record{{"op", "constant"}, {"np_tensor", iota({1})}, {"extra", 1}});
  node("sum",
       Record{{"op", "add"},
              {"x", "a"},
              {"y", "b"},
              {"activation", "relu"},
              {"datatype", dtypes::float32},
              {"output_shape", IntList{2}},
              {"quant_scale", iota({2})},
              {"zero_point", iota({2})},
              {"quant_axis", 0},
              {"np_tensor", iota({2})}},
       {"a", "b"});
  node("plain", Record{{"op", "relu"}, {"x", "sum"}, {"output_shape", IntList{2}}}, {"sum"});
  reader_.modify_to_constants();
  const Record& sum = g_.node("sum");
  EXPECT_EQ(sum.keys(), (std::vector<std::string>{"op", "datatype", "output_shape", "quant_scale",
                                                  "zero_point", "quant_axis", "np_tensor"}));
  EXPECT_EQ(sum.at("op"), Value("constant"));
  EXPECT_EQ(g_.in_degree("sum"), 0u);
  EXPECT_THAT(g_.successors("sum"), ElementsAre("plain"));
  EXPECT_EQ(g_.nodes(), (std::vector<std::string>{"a", "b", "keep", "sum", "plain"}));
  EXPECT_EQ(g_.node("keep").at("extra"), Value(1));
  EXPECT_EQ(g_.node("plain").at("op"), Value("relu"));

  // After the whole clean-up the former operands are gone.
  reader_.output_names = {"plain"};
  reader_.clean_graph();
  EXPECT_EQ(g_.nodes(), (std::vector<std::string>{"sum", "plain"}));
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
