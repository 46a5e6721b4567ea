// The clean-up passes on hand-made graphs: constants from folded values, filter layout,
// pad folding, fused-activation expansion, pruning, and the subgraph cut after import.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

NdArray iota(const Shape& shape) {
  std::vector<float> v(static_cast<std::size_t>(checked_numel(shape)));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return NdArray::from_vector(v, shape);
}

// A reader whose graph the tests fill by hand.
class CleanGraphTest : public ::testing::Test {
 public:
  CleanGraphTest() : reader_(minimal()), g_(reader_.nxgraph) {}
  static ModelBytes minimal() {
    TFLiteModelBuilder b;
    b.output(b.input("x", TensorType::FLOAT32, {1}));
    return b.finish();
  }
  void node(const std::string& name, Record r, const std::vector<std::string>& from = {}) {
    g_.add_node(name, r);
    for (const auto& f : from) g_.add_edge(f, name);
  }
  void constant(const std::string& name, const NdArray& a) {
    node(name, Record{{"op", "constant"},
                      {"datatype", a.dtype()},
                      {"output_shape", IntList(a.shape())},
                      {"np_tensor", a}});
  }
  static Record conv(const std::string& input, IntList head = {0, 1, 1, 0},
                     IntList tail = {0, 1, 1, 0}) {
    return Record{{"op", "conv"}, {"input", input}, {"filter", "w"},
                  {"head", head}, {"tail", tail},   {"activation", "linear"}};
  }
  static Record pad(const std::string& input, IntList head, IntList tail, Value value = 0) {
    return Record{
        {"op", "pad"}, {"input", input}, {"head", head}, {"tail", tail}, {"value", value}};
  }
  std::string captured(void (TFLiteImporter::*pass)()) {
    ConsoleCapture capture;
    (reader_.*pass)();
    return capture.text();
  }

  TFLiteImporter reader_;
  Graph& g_;
};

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

TEST_F(CleanGraphTest, CleanFiltersLaysFiltersOutHeightWidthInOut) {
  struct Case {
    const char* op;
    Shape shape;
    std::optional<std::int64_t> axis;
    Shape laid_out;
    std::optional<std::int64_t> new_axis;
  };
  const std::vector<Case> cases = {
      {"conv", {8, 3, 3, 4}, 0, {3, 3, 4, 8}, 3},
      {"conv", {1, 3, 3, 32}, 3, {3, 3, 32, 1}, 2},
      {"transpose_conv", {16, 2, 2, 8}, std::nullopt, {2, 2, 8, 16}, std::nullopt},
      {"conv", {2, 1, 1, 2}, 1, {1, 1, 2, 2}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string w = "w" + std::to_string(i);
    constant(w, iota(c.shape));
    if (c.axis) g_.node(w).set("quant_axis", *c.axis);
    g_.node(w).set("quant_scale", iota({c.shape[0]}));
    node("layer" + std::to_string(i), Record{{"op", c.op}, {"filter", w}}, {w});
  }
  EXPECT_EQ(captured(&TFLiteImporter::clean_filters), "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Record& w = g_.node("w" + std::to_string(i));
    const NdArray& a = w.at("np_tensor").as_array();
    EXPECT_EQ(a.shape(), c.laid_out);
    EXPECT_EQ(w.at("output_shape"), Value(IntList(c.laid_out)));
    EXPECT_EQ(w.contains("quant_axis"), c.new_axis.has_value());
    if (c.new_axis) {
      EXPECT_EQ(w.at("quant_axis"), Value(*c.new_axis));
    }
    EXPECT_EQ(w.at("quant_scale").as_array().to_doubles(), iota({c.shape[0]}).to_doubles());
    // Element (h, w, i, o) of the result is element (o, h, w, i) of the imported filter.
    const std::int64_t o = c.shape[0] - 1, h = c.shape[1] - 1, wi = c.shape[2] - 1, in = 0;
    const auto src = ((o * c.shape[1] + h) * c.shape[2] + wi) * c.shape[3] + in;
    const auto dst = ((h * c.laid_out[1] + wi) * c.laid_out[2] + in) * c.laid_out[3] + o;
    EXPECT_EQ(a.get_double(dst), static_cast<double>(src));
  }
}

TEST_F(CleanGraphTest, CleanFiltersHandlesASharedFilterOnceAndWarnsForNonConstants) {
  constant("w", iota({4, 1, 1, 2}));
  node("c1", Record{{"op", "conv"}, {"filter", "w"}}, {"w"});
  node("t1", Record{{"op", "transpose_conv"}, {"filter", "w"}}, {"w"});
  node("f", Record{{"op", "external"}, {"output_shape", IntList{4, 1, 1, 2}}});
  node("c2", Record{{"op", "conv"}, {"filter", "f"}}, {"f"});
  node("c3", Record{{"op", "conv"}, {"filter", "f"}}, {"f"});
  const std::string gap(21, ' ');
  const std::string warning = " is not a" + gap + "constant, so we cannot guarantee the correct" +
                              gap + "filter shape. Additional op calculations may" + gap +
                              "be needed.";
  EXPECT_THAT(lines_of(captured(&TFLiteImporter::clean_filters)),
              ElementsAre("WARNING: The filter for node c2" + warning,
                          "WARNING: The filter for node c3" + warning));
  EXPECT_EQ(g_.node("w").at("output_shape"), Value(IntList{1, 1, 2, 4}));
  EXPECT_EQ(g_.node("f").at("output_shape"), Value(IntList{4, 1, 1, 2}));
}

TEST_F(CleanGraphTest, CleanFiltersRefusesWhatItCannotLayOut) {
  constant("w3", iota({2, 2, 2}));
  node("c", Record{{"op", "conv"}, {"filter", "w3"}}, {"w3"});
  EXPECT_THROW(reader_.clean_filters(), ValueError);
  g_.remove_node("c");
  constant("w", iota({2, 2, 2, 2}));
  g_.node("w").set("quant_axis", 4);
  node("c", Record{{"op", "conv"}, {"filter", "w"}}, {"w"});
  EXPECT_THROW(reader_.clean_filters(), ValueError);
}

TEST_F(CleanGraphTest, FoldPaddingMovesAZeroSpatialPadIntoItsOnlyConv) {
  node("in", Record{{"op", "external"}});
  node("p", pad("in", {0, 1, 1, 0}, {0, 2, 2, 0}), {"in"});
  node("c", conv("p"), {"p"});
  reader_.output_names = {"c"};
  reader_.fold_padding();
  EXPECT_FALSE(g_.has_node("p"));
  const Record& c = g_.node("c");
  EXPECT_EQ(c.at("input"), Value("in"));
  EXPECT_EQ(c.at("head"), Value(IntList{0, 2, 2, 0}));
  EXPECT_EQ(c.at("tail"), Value(IntList{0, 3, 3, 0}));
  EXPECT_THAT(g_.predecessors("c"), ElementsAre("in"));
}

// A quantised pad's value is a stored integer: it pads with a real zero when the value is
// its zero point, as a conv pads a quantised input.
Record quantised(Record pad, std::int64_t zero_point) {
  pad.update(Record{{"datatype", dtypes::int8},
                    {"quant_scale", NdArray::from_vector(std::vector<float>{0.5f})},
                    {"zero_point", NdArray::from_ints(dtypes::int64, {zero_point})},
                    {"quant_axis", 0}});
  return pad;
}

TEST_F(CleanGraphTest, FoldPaddingTakesAQuantisedPadThatFillsWithItsZeroPoint) {
  node("in", Record{{"op", "external"}});
  node("p", quantised(pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, -5), -5), {"in"});
  node("c", conv("p"), {"p"});
  reader_.output_names = {"c"};
  reader_.fold_padding();
  EXPECT_FALSE(g_.has_node("p"));
  EXPECT_EQ(g_.node("c").at("head"), Value(IntList{0, 2, 2, 0}));
}

TEST_F(CleanGraphTest, FoldPaddingLeavesEveryOtherPad) {
  struct Case {
    const char* what;
    std::function<void(CleanGraphTest&)> build;
    std::vector<std::string> pads_left;
  };
  const std::vector<Case> cases = {
      {"two consumers, both convs",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
         t.node("c", conv("p"), {"p"});
         t.node("c2", conv("p"), {"p"});
       },
       {"p"}},
      {"no consumer",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
       },
       {"p"}},
      {"consumers that are not conv",
       [](CleanGraphTest& t) {
         for (const char* op : {"avg_pool", "max_pool", "transpose_conv", "pad"}) {
           const std::string p = std::string("p_") + op;
           t.node(p, pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
           Record consumer = conv(p);
           consumer.set("op", op);
           t.node(std::string("c_") + op, consumer, {p});
         }
       },
       {"p_avg_pool", "p_max_pool", "p_transpose_conv", "p_pad", "c_pad"}},
      {"pad, pad, conv: only the second folds",
       [](CleanGraphTest& t) {
         t.node("p1", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
         t.node("p2", pad("p1", {0, 1, 1, 0}, {0, 1, 1, 0}), {"p1"});
         t.node("c", conv("p2"), {"p2"});
       },
       {"p1"}},
      {"a non-zero pad value (PADV2) would change the result",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, 3.5), {"in"});
         t.node("c", conv("p"), {"p"});
       },
       {"p"}},
      {"a quantised pad whose value is not its zero point",
       [](CleanGraphTest& t) {
         t.node("p", quantised(pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}, 0), -128), {"in"});
         t.node("c", conv("p"), {"p"});
       },
       {"p"}},
      {"batch and channel padding has no place in a conv's padding",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 2}, {1, 1, 1, 0}), {"in"});
         t.node("c", conv("p"), {"p"});
       },
       {"p"}},
      {"a pad that is not 4-D",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {1, 1}, {1, 1}), {"in"});
         t.node("c", conv("p"), {"p"});
       },
       {"p"}},
      {"a pad that reaches the conv as its filter",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
         t.node("c", conv("in"), {"in", "p"});
       },
       {"p"}},
      {"a pad that is a model output",
       [](CleanGraphTest& t) {
         t.node("p", pad("in", {0, 1, 1, 0}, {0, 1, 1, 0}), {"in"});
         t.node("c", conv("p"), {"p"});
         t.reader_.output_names = {"p", "c"};
       },
       {"p"}},
  };
  for (const auto& c : cases) {
    g_ = Graph();
    reader_.output_names.clear();
    node("in", Record{{"op", "external"}});
    c.build(*this);
    reader_.fold_padding();
    std::vector<std::string> pads;
    for (const auto& n : g_.nodes()) {
      if (g_.node(n).at("op") == Value("pad")) pads.push_back(n);
    }
    EXPECT_EQ(pads, c.pads_left) << c.what;
  }
}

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

TEST_F(CleanGraphTest, PruneGraphKeepsWhatTheOutputsNeed) {
  node("x", Record{{"op", "external"}});
  node("unused_input", Record{{"op", "external"}});
  node("w", Record{{"op", "constant"}});
  node("y", Record{{"op", "add"}}, {"x", "w"});
  node("side", Record{{"op", "relu"}}, {"x"});
  reader_.input_names = {"x", "unused_input"};
  reader_.output_names = {"y", "gone"};
  reader_.prune_graph();
  EXPECT_EQ(g_.nodes(), (std::vector<std::string>{"x", "w", "y"}));
  EXPECT_EQ(reader_.input_names, (std::vector<std::string>{"x", "unused_input"}));

  reader_.output_names = {"x"};
  reader_.prune_graph();
  EXPECT_EQ(g_.nodes(), std::vector<std::string>{"x"});
  reader_.output_names.clear();
  reader_.prune_graph();
  EXPECT_EQ(g_.number_of_nodes(), 0u);
}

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
  const std::string warning = "WARNING: Cannot find all provided subgraph input" +
                              std::string(17, ' ') +
                              "and output names in the graph, using full graph.\n";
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
      {"a missing output name", {"c"}, {"r", "missing"}, warning, {"x"}, {"r"}, false},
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
