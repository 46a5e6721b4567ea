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

// A DEQUANTIZE of stored integers on a grid that the model delivers as an output stays a dequant
// of them for the output (whose grid --output-type can then keep); the operators that read it
// read the computed values, a constant of their own. One that is no output becomes a constant.
TEST_F(CleanGraphTest, ADequantizeOfStoredIntegersThatIsAnOutputStaysADequant) {
  for (const bool output : {true, false}) {
    SCOPED_TRACE(output ? "an output" : "no output");
    g_.remove_nodes_from(g_.nodes());
    node("w", Record{{"op", "constant"},
                     {"datatype", dtypes::int8},
                     {"output_shape", IntList{2}},
                     {"quant_scale", DoubleList{0.5}},
                     {"zero_point", IntList{2}},
                     {"np_tensor", NdArray::from_vector(std::vector<std::int8_t>{4, -2}, Shape{2})}});
    node("wd", Record{{"op", "dequant"},
                      {"x", "w"},
                      {"datatype", dtypes::float32},
                      {"output_shape", IntList{2}},
                      {"np_tensor", NdArray::from_vector(std::vector<float>{1.0f, -2.0f}, Shape{2})}},
         {"w"});
    node("y", Record{{"op", "add"}, {"x", "wd"}, {"y", "wd"}, {"output_shape", IntList{2}}}, {"wd"});
    reader_.output_names = output ? std::vector<std::string>{"y", "wd"} : std::vector<std::string>{"y"};
    reader_.modify_to_constants();
    const Record& wd = g_.node("wd");
    if (!output) {
      EXPECT_EQ(wd.at("op"), Value("constant"));
      EXPECT_THAT(g_.successors("wd"), ElementsAre("y"));
      continue;
    }
    EXPECT_EQ(wd.at("op"), Value("dequant"));
    EXPECT_FALSE(wd.contains("np_tensor"));
    EXPECT_THAT(g_.predecessors("wd"), ElementsAre("w"));
    EXPECT_EQ(g_.out_degree("wd"), 0u);
    const Record& y = g_.node("y");
    EXPECT_EQ(y.at("x"), Value("wd_values"));
    EXPECT_EQ(y.at("y"), Value("wd_values"));
    const Record& values = g_.node("wd_values");
    EXPECT_EQ(values.at("op"), Value("constant"));
    EXPECT_EQ(values.at("np_tensor").as_array().to_doubles(), (std::vector<double>{1.0, -2.0}));
    EXPECT_THAT(g_.successors("wd_values"), ElementsAre("y"));
    EXPECT_EQ(g_.in_degree("wd_values"), 0u);
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
