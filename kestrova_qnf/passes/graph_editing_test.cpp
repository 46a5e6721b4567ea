// rewire_out_edges and print_network.

#include <gtest/gtest.h>

#include <sstream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {
namespace {

// A driver around a hand-made graph; each node gets an edge from every operand it names.
GraphPasses driver(const std::vector<std::pair<std::string, Record>>& nodes,
                         const std::vector<Graph::Edge>& edges) {
  // The edges come only from the list passed in; the records are not searched for operands, so a
  // test must give both.
  ReaderResult r;
  for (const auto& [name, rec] : nodes) r.graph.add_node(name, rec);
  for (const auto& [u, v] : edges) r.graph.add_edge(u, v);
  // No options are passed, so the pipeline defaults apply. None of the records in these tests
  // holds an np_tensor or state_values, so tensor_dict starts out empty.
  return GraphPasses(GraphPasses::FromReaderResult{}, std::move(r));
}

TEST(RewireOutEdges, MovesEveryConsumerAndItsOperandReferences) {
  // Each consumer refers to p in its own way: twice through two operands behind one edge, both
  // next to an operand that already reads q, cat twice inside a list, pool also through alt_input,
  // and copy through target.
  auto d =
      driver({{"p", {{"op", "conv"}}},
              {"q", {{"op", "conv"}}},
              {"src", {{"op", "external"}}},
              {"twice", {{"op", "add"}, {"x", "p"}, {"y", "p"}}},
              {"both", {{"op", "sub"}, {"x", "q"}, {"y", "p"}}},
              {"cat", {{"op", "concat"}, {"values", TextList{"a", "p", "b", "p"}}, {"axis", 3}}},
              {"pool", {{"op", "max_pool"}, {"input", "p"}, {"alt_input", "p"}}},
              {"copy", {{"op", "copy"}, {"input", "p"}, {"target", "p"}}}},
             {{"src", "p"},
              {"p", "twice"},
              {"q", "both"},
              {"p", "both"},
              {"p", "cat"},
              {"p", "pool"},
              {"p", "copy"}});
  d.rewire_out_edges("p", "q");
  const Graph& g = d.kx_nx_graph;

  EXPECT_EQ(g.out_degree("p"), 0u);
  EXPECT_EQ(g.predecessors("p"), (TextList{"src"}));  // the old node stays, with its inputs
  // both comes first because its edge from q was there before the call; the others follow in the
  // order of p's old edges, and adding q to both again changes nothing.
  EXPECT_EQ(g.successors("q"), (TextList{"both", "twice", "cat", "pool", "copy"}));
  EXPECT_EQ(g.node("twice"), (Record{{"op", "add"}, {"x", "q"}, {"y", "q"}}));
  EXPECT_EQ(g.predecessors("both"), (TextList{"q"}));  // one edge, not two
  EXPECT_EQ(g.node("both").at("y").as_text(), "q");
  EXPECT_EQ(g.node("cat").at("values").as_text_list(), (TextList{"a", "q", "b", "q"}));
  EXPECT_EQ(g.node("pool").at("alt_input").as_text(), "q");
  EXPECT_EQ(g.node("copy").at("target").as_text(), "q");
}

TEST(RewireOutEdges, OnlyOperandReferencesThatEqualTheOldNameChange) {
  // A node named like an operation or activation: the consumer's vocabulary stays.
  auto d = driver({{"relu", {{"op", "relu"}}},
                   {"n",
                    {{"op", "relu"},
                     {"x", "relu"},
                     {"activation", "relu"},
                     {"format", "relu"},
                     {"label", "relu_2"},
                     {"names", TextList{"relu"}},
                     {"values", ValueList{Value("relu"), Value(2), Value("b")}}}},
                   {"m", {{"op", "relu"}}}},
                  {{"relu", "n"}});
  d.rewire_out_edges("relu", "m");
  // Only x and the text entry of values change. label merely contains the old name, activation,
  // format and names are no operand keys although their text matches, and the integer 2 in values
  // passes through untouched.
  EXPECT_EQ(d.kx_nx_graph.node("n"),
            (Record{{"op", "relu"},
                    {"x", "m"},
                    {"activation", "relu"},
                    {"format", "relu"},
                    {"label", "relu_2"},
                    {"names", TextList{"relu"}},
                    {"values", ValueList{Value("m"), Value(2), Value("b")}}}));
}

TEST(RewireOutEdges, NothingToMove) {
  auto d = driver(
      {{"p", {{"op", "conv"}}}, {"q", {{"op", "conv"}}}, {"c", {{"op", "relu"}, {"x", "p"}}}},
      {{"p", "c"}});
  d.rewire_out_edges("q", "p");  // q has no consumers
  d.rewire_out_edges("p", "p");  // onto itself: the consumer keeps its edge
  EXPECT_EQ(d.kx_nx_graph.edges(), (std::vector<Graph::Edge>{{"p", "c"}}));
  EXPECT_EQ(d.kx_nx_graph.node("c").at("x").as_text(), "p");
}

// The fixture holds two sources, in and w, that feed out. Tests call run, which feeds the pauses
// from a string and captures the printed text.
class PrintNetwork : public ::testing::Test {
 protected:
  PrintNetwork()
      : d(driver({{"in", {{"op", "external"}}},
                  {"w", {{"op", "constant"}}},
                  {"out", {{"op", "add"}, {"x", "in"}, {"y", "w"}}}},
                 {{"in", "out"}, {"w", "out"}})) {
    // Only w and in get arrays, so out shows that a node without one prints just its name and
    // record.
    d.tensor_dict.set("w", NdArray::from_vector<std::int32_t>({5, 6}));
    d.tensor_dict.set("in", NdArray::from_vector<std::int32_t>({1}));
  }

  // Prints with `lines` available on the input; returns what was printed and what input
  // was left unread.
  std::pair<std::string, std::string> run(bool constants, bool tensors, const std::string& lines) {
    std::istringstream input(lines);
    std::istream* previous = set_console_input(&input);
    ConsoleCapture console;
    // The stream is a local variable, so the previous input has to be put back on the throwing
    // path as well; otherwise the console input would point to a destroyed stream in the next
    // test.
    try {
      d.print_network(constants, tensors);
    } catch (...) {
      set_console_input(previous);
      throw;
    }
    set_console_input(previous);
    std::string rest;
    // With a null character as delimiter, getline takes all remaining text, newlines included.
    std::getline(input, rest, '\0');
    return {console.text(), rest};
  }

  GraphPasses d;
};

TEST_F(PrintNetwork, NodesInTopologicalOrderWithAPauseAfterEach) {
  const auto [out, rest] = run(true, true, "\n\n\nleft\n");
  const std::string w_array = d.tensor_dict.at("w").to_string();
  const std::string in_array = d.tensor_dict.at("in").to_string();
  // The three newlines after a block are the end of its last line, the newline that print_network
  // passes as text, and the one print_line adds to it.
  EXPECT_EQ(out, "in\n{'op': 'external'}\n" + in_array + "\n\n\n" + "w\n{'op': 'constant'}\n" +
                     w_array + "\n\n\n" + "out\n{'op': 'add', 'x': 'in', 'y': 'w'}\n\n\n");
  EXPECT_EQ(rest, "left\n");
}

TEST_F(PrintNetwork, ConstantsAndTensorsCanBeLeftOut) {
  // Two lines are enough for three nodes, because w is skipped before its pause.
  const auto [out, rest] = run(false, false, "\n\nleft\n");
  EXPECT_EQ(out, "in\n{'op': 'external'}\n\n\nout\n{'op': 'add', 'x': 'in', 'y': 'w'}\n\n\n");
  EXPECT_EQ(rest, "left\n");  // no pause for the skipped constant
}

TEST_F(PrintNetwork, EndOfInputAndCyclesAreErrors) {
  // The single line serves the pause after the first node; the pause after the second finds the
  // input exhausted.
  EXPECT_THROW(run(true, true, "\n"), ValueError);
  // The added edge closes the cycle in, out, in. Three lines are supplied so that running out of
  // input cannot be the cause of the error.
  d.kx_nx_graph.add_edge("out", "in");
  EXPECT_THROW(run(true, true, "\n\n\n"), GraphError);
}

}  // namespace
}  // namespace kestrova_qnf
