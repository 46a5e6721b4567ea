// find_subgraph: the cut to the requested inputs and outputs after import.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/tflite_reader/cleanup/cleanup_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

TEST_F(CleanGraphTest, FindSubgraphCutsAtTheRequestedNames) {
  const auto build = [&] {
    g_ = Graph();
    node("x", Record{{"op", "external"}});
    node("w", Record{{"op", "constant"}});
    node("c",
         Record{{"op", "conv"},
                {"input", "x"},
                {"filter", "w"},
                {"head", IntList{0}},
                {"datatype", dtypes::int8},
                {"output_shape", IntList{1, 2}},
                {"quant_scale", iota({1})},
                {"np_tensor", iota({1})}},
         {"x", "w"});
    node("r", Record{{"op", "relu"}, {"x", "c"}}, {"c"});
    reader_.input_names = {"x"};
    reader_.output_names = {"r"};
  };
  struct Case {
    const char* what;
    TextList in, out;
    std::string printed;
    std::vector<std::string> inputs, outputs;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"nothing requested", {}, {}, "", {"x"}, {"r"}, false},
      {"inputs and outputs", {"c"}, {"r"}, "", {"c"}, {"r"}, true},
      {"outputs only", {}, {"c"}, "", {"x"}, {"c"}, false},
  };
  for (const auto& c : cases) {
    build();
    reader_.trim_input_names = c.in;
    reader_.trim_output_names = c.out;
    EXPECT_EQ(captured(&TFLiteImporter::find_subgraph), c.printed) << c.what;
    EXPECT_EQ(reader_.input_names, c.inputs) << c.what;
    EXPECT_EQ(reader_.output_names, c.outputs) << c.what;
    if (c.cut) {
      EXPECT_EQ(g_.node("c").keys(),
                (std::vector<std::string>{"op", "datatype", "output_shape", "quant_scale"}))
          << c.what;
      EXPECT_EQ(g_.node("c").at("op"), Value("external"));
      EXPECT_EQ(g_.in_degree("c"), 0u);
      EXPECT_TRUE(g_.has_node("w"));  // producers stay until pruning
    } else {
      EXPECT_EQ(g_.node("c").at("op"), Value("conv")) << c.what;
    }
  }
  // A requested name that the import folded away is refused, naming it.
  build();
  reader_.trim_input_names = {"c"};
  reader_.trim_output_names = {"r", "folded"};
  try {
    reader_.find_subgraph();
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("output 'folded'"));
  }
  EXPECT_EQ(g_.node("c").at("op"), Value("conv"));
  // A second call changes nothing; later edits of the request lists do not reach the copies.
  build();
  reader_.trim_input_names = {"c"};
  reader_.trim_output_names = {"r"};
  reader_.find_subgraph();
  const Record cut = g_.node("c");
  EXPECT_EQ(captured(&TFLiteImporter::find_subgraph), "");
  EXPECT_EQ(g_.node("c"), cut);
  reader_.trim_input_names.push_back("w");
  EXPECT_EQ(reader_.input_names, std::vector<std::string>{"c"});
  // With no request, a listed model input that pruning removed is passed over.
  reader_.trim_input_names.clear();
  reader_.trim_output_names.clear();
  reader_.input_names = {"pruned", "x"};
  EXPECT_EQ(captured(&TFLiteImporter::find_subgraph), "");
  EXPECT_EQ(g_.node("x").at("op"), Value("external"));
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
