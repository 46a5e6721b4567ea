// The bounded tensor dependency graph the TFLite and ONNX readers build.
#include "kestrova_qnf/conversion_rules/tensor_dependency_graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pointers into `names`, which must outlive them.
std::vector<const std::string*> refs(const std::vector<std::string>& names) {
  std::vector<const std::string*> out;
  for (const auto& n : names) out.push_back(&n);
  return out;
}

TEST(TensorDependencyGraphTest, JoinsEachDistinctInputToEachOutputAndPassesOverEmptyNames) {
  Graph g;
  g.add_node("x");
  TensorDependencyGraph deps(g, "The test model's operators");
  const std::vector<std::string> ins1 = {"x", "", "w", "x"}, outs1 = {"y", "", "z"};
  deps.add_operator(refs(ins1), refs(outs1));
  // An operator reading its own output, one reading nothing, one writing nothing.
  const std::vector<std::string> ins2 = {"y", "same", "z"}, outs2 = {"same"};
  deps.add_operator(refs(ins2), refs(outs2));
  const std::vector<std::string> none, outs3 = {"source"}, ins4 = {"source"};
  deps.add_operator(refs(none), refs(outs3));
  deps.add_operator(refs(ins4), refs(none));
  EXPECT_EQ(g.nodes(), (std::vector<std::string>{"x", "y", "w", "z", "same", "source"}));
  EXPECT_THAT(g.predecessors("y"), ElementsAre("x", "w"));
  EXPECT_THAT(g.predecessors("z"), ElementsAre("x", "w"));
  EXPECT_THAT(g.predecessors("same"), ElementsAre("y", "same", "z"));
  EXPECT_THAT(g.predecessors("source"), IsEmpty());
  EXPECT_THAT(g.successors("source"), IsEmpty());
  EXPECT_FALSE(g.has_node(""));
}

TEST(TensorDependencyGraphTest, CountsPairsOverAllOperatorsAndRefusesBeyondTheBound) {
  // A bound of 6 pairs. Repeated and empty inputs are not counted; an omitted output joins
  // nothing but is counted.
  const std::vector<std::string> two_ins = {"a", "b", "a", ""}, two_outs = {"c", "d"},
                                 one_in = {"c"}, one_out = {"e"}, omitted = {""};
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> operators;  // inputs, outputs, inputs, outputs...
    std::size_t refused_at;                           // the operator refused; none: npos
  };
  const std::size_t none = std::string::npos;
  const std::vector<Case> cases = {
      {"4 + 2 pairs: at the bound", {two_ins, two_outs, one_in, {"e", "f"}}, none},
      {"4 + 1 + 2: one pair more", {two_ins, two_outs, one_in, one_out, two_ins, {"f"}}, 2},
      {"4 + 2 + an omitted output", {two_ins, two_outs, two_ins, {"f", ""}}, 1},
  };
  for (const auto& c : cases) {
    Graph g;
    TensorDependencyGraph deps(g, "The test model's operators", 6);
    std::size_t refused = none;
    for (std::size_t op = 0; op * 2 < c.operators.size(); ++op) {
      try {
        deps.add_operator(refs(c.operators[op * 2]), refs(c.operators[op * 2 + 1]));
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "The test model's operators join more than 6 pairs of tensors");
        refused = op;
        break;
      }
    }
    EXPECT_EQ(refused, c.refused_at) << c.what;
    // The refused operator added nothing.
    EXPECT_EQ(g.has_node("f"), refused == none) << c.what;
  }
}

TEST(TensorDependencyGraphTest, TheReadersBoundIsSixteenMillionPairs) {
  // 4001 inputs and 4000 outputs: refused before the graph grows.
  std::vector<std::string> ins, outs;
  for (int i = 0; i < 4001; ++i) ins.push_back("i" + std::to_string(i));
  for (int i = 0; i < 4000; ++i) outs.push_back("o" + std::to_string(i));
  Graph g;
  TensorDependencyGraph deps(g, "The ONNX model's nodes");
  try {
    deps.add_operator(refs(ins), refs(outs));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The ONNX model's nodes join more than 16000000 pairs of tensors");
  }
  EXPECT_EQ(g.number_of_nodes(), 0u);
}

}  // namespace
}  // namespace kestrova_qnf
