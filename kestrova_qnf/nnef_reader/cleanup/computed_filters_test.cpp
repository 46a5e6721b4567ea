// Conv filters that the model computes: folded to constants (what they compute is checked in
// tools/nnef_end_to_end_test.cpp), or refused naming the operation and its filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/nnef_reader/nnef_test_support.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

const std::string kHead = "  x = external(shape = [1, 2, 5, 5]);\n  w = variable(shape = [3, 2, 3, 3], label = 'w');\n";
const Variables kWeights = {{"w", iota({3, 2, 3, 3})}, {"q", iota({2, 1, 3, 3})}};

// The filter becomes a constant of its own name; what only it read leaves the graph, what
// another operation reads too stays.
TEST(NNEFComputedFilters, BecomeConstantsAndTakeAlongWhatOnlyTheyRead) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "w read by another operation too" : "w read by the filter only");
    const std::string body = kHead + "  f = mul(w, 0.5);\n  y = conv(x, f);\n" + (shared ? "  k = relu(w);\n" : "");
    const Imported m = import_model(graph_text("x", shared ? "y, k" : "y", body), "nhwc", kWeights);
    EXPECT_EQ(m.node("f").at("op"), Value("constant"));
    EXPECT_EQ(m.node("f").at("output_shape"), Value(IntList{3, 3, 2, 3}));  // laid out for the conv layer
    EXPECT_TRUE(m.result.graph.predecessors("f").empty());
    EXPECT_EQ(m.result.graph.has_node("w"), shared);
    EXPECT_FALSE(m.result.graph.has_node("f_y"));  // the literal 0.5
  }
}

TEST(NNEFComputedFilters, OtherComputedFiltersAreRefusedByName) {
  const struct {
    const char* name;
    std::string inputs;
    std::string body;
    const char* message;
  } cases[] = {
      {"a model input", "x, g", "  g = external(shape = [3, 2, 3, 3]);\n  y = conv(x, g);\n",
       "conv 'y': its filter 'g' is a model input; the layer takes its filter as a constant"},
      {"computed from a model input", "x, g",
       "  g = external(shape = [3, 2, 3, 3]);\n  h = mul(w, g);\n  f = mul(h, 0.5);\n  y = conv(x, f);\n",
       "conv 'y': its filter 'f' is computed from the model input 'g'"},
      {"computed by an operation not computed here", "x", "  f = softmax(w);\n  y = conv(x, f);\n",
       "conv 'y': its filter 'f' is computed by softmax;"},
      {"computed through one", "x", "  g = max_reduce(w, axes = [1]);\n  f = mul(g, w);\n  y = conv(x, f);\n",
       "conv 'y': its filter 'f' is computed through max_reduce 'g';"},
      {"a separable conv's point filter", "x, p",
       "  p = external(shape = [4, 2, 1, 1]);\n  q = variable(shape = [2, 1, 3, 3], label = 'q');\n"
       "  y = separable_conv(x, q, p);\n",
       "separable_conv 'y': its filter 'p' is a model input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      import_model(graph_text(c.inputs, "y", kHead + c.body), "nhwc", kWeights);
      ADD_FAILURE() << "converted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
