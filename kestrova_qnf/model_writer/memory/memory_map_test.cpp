#include <fmt/format.h>
#include <gtest/gtest.h>


#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/model_writer/memory/plan_test_support.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"
#include "testsupport/memory_plan_check.hpp"
#include "testsupport/cpu_time.hpp"

namespace kestrova_qnf {
namespace {

using namespace writer_test;

// A (external) -> B (conv with constant filter and bias) -> C; C is the model output.
void chain(FakeDriver& d, const IntList& ab_shape, const std::string& c_op, const IntList& c_shape) {
  d.node("A", {{"op", "external"}, {"output_shape", ab_shape}});
  d.node("fB", {{"op", "constant"}, {"output_shape", IntList{1}}});
  d.node("bB", {{"op", "constant"}, {"output_shape", IntList{1}}});
  d.node("B", {{"op", "conv"}, {"input", "A"}, {"filter", "fB"}, {"bias", "bB"}, {"output_shape", ab_shape}});
  for (const char* in : {"A", "fB", "bB"}) d.edge(in, "B");
  if (c_op == "conv") {
    d.node("fC", {{"op", "constant"}, {"output_shape", IntList{1}}});
    d.node("bC", {{"op", "constant"}, {"output_shape", IntList{1}}});
    d.node("C", {{"op", "conv"}, {"input", "B"}, {"filter", "fC"}, {"bias", "bC"}, {"output_shape", c_shape}});
    d.edge("fC", "C");
    d.edge("bC", "C");
  } else {
    d.node("C", {{"op", c_op}, {"x", "B"}, {"output_shape", c_shape}});
  }
  d.edge("B", "C");
  d.orig_inputs = {"A"};
  d.orig_outputs = {"C"};
}

std::optional<std::int64_t> block_of(const FakeDriver& d, const std::string& name) {
  const Value* b = d.kx_nx_graph.node(name).get("block");
  return b ? std::optional<std::int64_t>(b->as_int()) : std::nullopt;
}

struct Planned {
  std::int64_t count;
  std::string printed;
  std::string warnings;
};

Planned plan(FakeDriver& d, bool opt_map, const TextList& save_layers = {}) {
  KestrovaExporter writer(d, "m");
  ConsoleCapture out;
  const std::int64_t count = writer.memory_map(d.kx_nx_graph, 1024, opt_map, std::nullopt, save_layers, d.orig_outputs);
  return {count, out.text(), out.warnings_text()};
}

TEST(MemoryMap, WorkedPlansOfAThreeLayerChain) {
  struct Case {
    const char* what;
    IntList ab_shape;
    std::string c_op;
    IntList c_shape;
    bool opt_map;
    std::string printed;
    std::int64_t count;
    std::int64_t a, b, c;  // `block` values, with a reserve of ceil((nodes + 1) / 8) = 1 block
  };
  const std::vector<Case> cases = {
      {"three 8-block layers", {1, 16, 16, 8}, "relu", {1, 16, 16, 8}, true,
       "Used Greedy Planning\nMax Blocks: 24\nMin Blocks: 16\nCurrent Blocks: 16\n"
       "Memory Saved: 33.33\nPercent Above Min: 0.00\n",
       16, 1, 9, 1},
      {"three 8-block layers without liveness", {1, 16, 16, 8}, "relu", {1, 16, 16, 8}, false, "", 24, 1,
       9, 17},
      {"1, 1 and 2 blocks: largest first is strictly smaller", {1, 8, 8, 4}, "conv", {1, 8, 8, 8}, true,
       "Used Largest First Planning\nMax Blocks: 4\nMin Blocks: 3\nCurrent Blocks: 3\n"
       "Memory Saved: 25.00\nPercent Above Min: 0.00\n",
       3, 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver d;
    chain(d, c.ab_shape, c.c_op, c.c_shape);
    const Planned p = plan(d, c.opt_map);
    EXPECT_EQ(p.printed, c.printed);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(block_of(d, "A"), c.a);
    EXPECT_EQ(block_of(d, "B"), c.b);
    EXPECT_EQ(block_of(d, "C"), c.c);
    for (const char* constant : {"fB", "bB"}) EXPECT_EQ(block_of(d, constant), std::nullopt);
  }
}

TEST(MemoryMap, TieKeepsGreedyAndAnEmptyPlanUsesNoBlocks) {
  FakeDriver d;
  d.node("A", {{"op", "external"}, {"output_shape", IntList{1, 16}}});
  d.orig_outputs = {"A"};
  const Planned one = plan(d, true);
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(one.printed.substr(0, one.printed.find('\n')), "Used Greedy Planning");

  FakeDriver empty;
  empty.node("k", {{"op", "constant"}, {"output_shape", IntList{2}}});
  const Planned none = plan(empty, true);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.printed,
            "Used Greedy Planning\nMax Blocks: 0\nMin Blocks: 0\nCurrent Blocks: 0\n"
            "Memory Saved: 0.00\nPercent Above Min: 0.00\n");
}

TEST(MemoryMap, LayerSizeFollowsElementCountAndType) {
  struct Case {
    Value datatype;  // none: no datatype key
    IntList shape;
    std::int64_t blocks;
  };
  const std::vector<Case> cases = {
      {dtypes::int8, {1024}, 1},      {dtypes::uint8, {1024}, 1},   {dtypes::int16, {1024}, 4},
      {dtypes::float16, {1024}, 4},   {Value(), {1024}, 4},         {dtypes::float32, {1, 1025}, 5},
      // 64-bit activations take their full 8 bytes per element.
      {dtypes::int64, {1024}, 8},     {dtypes::float64, {1024}, 8}, {dtypes::float32, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datatype.repr() + " " + Value(c.shape).repr());
    FakeDriver d;
    Record node{{"op", "external"}, {"output_shape", c.shape}};
    if (!c.datatype.is_none()) node.set("datatype", c.datatype);
    d.node("L", node);
    EXPECT_EQ(plan(d, false).count, c.blocks);
  }
}

TEST(MemoryMap, ZeroOrNegativeDimensionIsAValueErrorBeforeAnyBlock) {
  for (const std::int64_t bad : {0, -1}) {
    FakeDriver d;
    d.node("ok", {{"op", "external"}, {"output_shape", IntList{4}}});
    d.node("bad", {{"op", "relu"}, {"x", "ok"}, {"output_shape", IntList{1, bad}}});
    d.edge("ok", "bad");
    KestrovaExporter writer(d, "m");
    try {
      writer.memory_map(d.kx_nx_graph, 1024, true, std::nullopt, {}, d.orig_outputs);
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("Node 'bad' (op 'relu') has the output shape [1, {}], whose dimension 1 is {}; a "
                            "layer's result holds at least one element along every dimension, of a size the file "
                            "gives",
                            bad, bad == 0 ? "0" : "open (-1)"));
    }
    EXPECT_EQ(block_of(d, "ok"), std::nullopt);
  }
}

// A (1 block) -> B -> C, C the output: without saves B can reuse nothing and C reuses A's
// block (2 blocks in all).
void three_relus(FakeDriver& d) {
  d.node("A", {{"op", "external"}, {"output_shape", IntList{256}}});
  d.node("B", {{"op", "relu"}, {"x", "A"}, {"output_shape", IntList{256}}});
  d.node("C", {{"op", "relu"}, {"x", "B"}, {"output_shape", IntList{256}}});
  d.node("RA", {{"op", "reshape"}, {"input", "A"}, {"output_shape", IntList{16, 16}}});
  d.edge("A", "B");
  d.edge("B", "C");
  d.edge("A", "RA");
  d.orig_outputs = {"C"};
}

TEST(MemoryMap, SaveLayersStayAliveAtEveryStep) {
  struct Case {
    TextList saves;
    std::int64_t count;
    std::string printed_first;
    std::string warnings = {};
  };
  const std::vector<Case> cases = {
      {{}, 2, "Used Greedy Planning"},
      {{"A"}, 3, "Used Greedy Planning"},
      // A reshape stands for its source; a name outside the graph is only reported.
      {{"RA", "ghost"}, 3, "Used Greedy Planning", "WARNING: specified saved layer 'ghost' is not in graph\n"},
      // A layer computed last but saved is alive from step 0 on.
      {{"C"}, 3, "Used Greedy Planning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed_first);
    FakeDriver d;
    three_relus(d);
    const Planned p = plan(d, true, c.saves);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.printed.substr(0, p.printed.find('\n')), c.printed_first);
    EXPECT_EQ(p.warnings, c.warnings);
    EXPECT_EQ(block_of(d, "RA"), std::nullopt);
  }
}

// Blocks [first, first + n) of two layers overlap.
bool overlap(const FakeDriver& d, const std::string& a, std::int64_t na, const std::string& b,
             std::int64_t nb) {
  const std::int64_t sa = *block_of(d, a), sb = *block_of(d, b);
  return sa < sb + nb && sb < sa + na;
}

TEST(MemoryMap, ReshapesAndCopiesKeepTheirSourcesAlive) {
  // A reshape consumed later keeps its source alive until that consumer.
  {
    FakeDriver d;
    d.node("A", {{"op", "external"}, {"output_shape", IntList{256}}});
    d.node("B", {{"op", "relu"}, {"x", "A"}, {"output_shape", IntList{256}}});
    d.node("R", {{"op", "reshape"}, {"input", "A"}, {"output_shape", IntList{16, 16}}});
    d.node("C", {{"op", "relu"}, {"x", "B"}, {"output_shape", IntList{256}}});
    d.node("D", {{"op", "add"}, {"x", "C"}, {"y", "R"}, {"output_shape", IntList{256}}});
    for (auto [u, v] : {std::pair{"A", "B"}, {"A", "R"}, {"B", "C"}, {"C", "D"}, {"R", "D"}}) d.edge(u, v);
    d.orig_outputs = {"D"};
    plan(d, true);
    for (const char* later : {"B", "C", "D"}) EXPECT_FALSE(overlap(d, "A", 1, later, 1)) << later;
  }
  // A model output that is a reshape keeps its source alive to the end.
  {
    FakeDriver d;
    d.node("A", {{"op", "external"}, {"output_shape", IntList{256}}});
    d.node("B", {{"op", "relu"}, {"x", "A"}, {"output_shape", IntList{256}}});
    d.node("Rs", {{"op", "reshape"}, {"input", "B"}, {"output_shape", IntList{16, 16}}});
    d.node("C", {{"op", "relu"}, {"x", "A"}, {"output_shape", IntList{256}}});
    d.node("D", {{"op", "relu"}, {"x", "C"}, {"output_shape", IntList{256}}});
    for (auto [u, v] : {std::pair{"A", "B"}, {"A", "C"}, {"B", "Rs"}, {"C", "D"}}) d.edge(u, v);
    d.orig_outputs = {"Rs", "D"};
    plan(d, true);
    for (const char* later : {"C", "D"}) EXPECT_FALSE(overlap(d, "B", 1, later, 1)) << later;
  }
  // A copy node runs behind every layer that reads its target (model_graph::layer_order): its
  // source must survive the layers before it.
  {
    FakeDriver d;
    d.node("A", {{"op", "external"}, {"output_shape", IntList{256}}});
    d.node("T", {{"op", "variable"}, {"output_shape", IntList{256}}});
    d.node("S", {{"op", "relu"}, {"x", "A"}, {"output_shape", IntList{256}}});
    d.node("U", {{"op", "add"}, {"x", "A"}, {"y", "T"}, {"output_shape", IntList{256}}});
    d.node("V", {{"op", "relu"}, {"x", "U"}, {"output_shape", IntList{256}}});
    d.node("ks_S_copy", {{"op", "copy"}, {"input", "S"}, {"target", "T"}, {"output_shape", IntList{256}}});
    for (auto [u, v] : {std::pair{"A", "S"}, {"A", "U"}, {"T", "U"}, {"S", "ks_S_copy"}, {"U", "V"}}) d.edge(u, v);
    d.orig_outputs = {"V"};
    ASSERT_EQ(model_graph::layer_order(d.kx_nx_graph),
              (std::vector<std::string>{"A", "T", "S", "U", "ks_S_copy", "V"}));
    plan(d, true, {"T"});
    EXPECT_FALSE(overlap(d, "S", 1, "U", 1));
    EXPECT_EQ(block_of(d, "ks_S_copy"), std::nullopt);
    for (const char* other : {"A", "S", "U", "V"}) EXPECT_FALSE(overlap(d, "T", 1, other, 1)) << other;
  }
}

// A variable is state kept between runs: the initial state V of a recurrent step that G reads
// first, whose blocks no later layer may take (or the next run starts from that layer's bytes).
// The layer that delivers an output under a name of its own (Rd, a reshape of R, which reads
// the state apart from it) holds its memory to the end of the run, though the model's output
// list names V. Each strategy's plan and the one chosen pass the plan check.
TEST(MemoryMap, AVariableAndTheLayersThatDeliverOutputsKeepTheirBlocks) {
  FakeDriver d;
  d.node("A", {{"op", "external"}, {"output_shape", IntList{256}}});
  d.node("V", {{"op", "variable"}, {"output_shape", IntList{256}}});
  d.node("R", {{"op", "concat"}, {"values", TextList{"V"}}, {"axis", 0}, {"output_shape", IntList{256}}});
  d.node("G", {{"op", "add"}, {"x", "A"}, {"y", "V"}, {"output_shape", IntList{256}}});
  d.node("M", {{"op", "relu"}, {"x", "G"}, {"output_shape", IntList{256}}});
  d.node("Y", {{"op", "relu"}, {"x", "M"}, {"output_shape", IntList{256}}});
  d.node("Rd", {{"op", "reshape"}, {"input", "R"}, {"output_shape", IntList{16, 16}}});
  for (auto [u, v] : {std::pair{"A", "G"}, {"V", "R"}, {"V", "G"}, {"G", "M"}, {"M", "Y"}, {"R", "Rd"}}) {
    d.edge(u, v);
  }
  d.orig_outputs = {"Y", "V"};
  const TextList delivered = {"Y", "Rd"};
  ASSERT_EQ(model_graph::layer_order(d.kx_nx_graph),
            (std::vector<std::string>{"A", "V", "R", "G", "Rd", "M", "Y"}));
  KestrovaExporter writer(d, "m");
  ConsoleCapture out;
  const std::int64_t count = writer.memory_map(d.kx_nx_graph, 1024, true, std::nullopt, {}, delivered);
  EXPECT_EQ(count, 4);  // A, V, R and G at step 3; M and Y then take A's and G's blocks
  for (const char* other : {"A", "R", "G", "M", "Y"}) EXPECT_FALSE(overlap(d, "V", 1, other, 1)) << other;
  for (const char* later : {"G", "M", "Y"}) EXPECT_FALSE(overlap(d, "R", 1, later, 1)) << later;
  EXPECT_EQ(testsupport::check_memory_plan(d.kx_nx_graph, delivered, {}, count).faults, std::vector<std::string>{});
  for (const auto& each : memory_plan_test::check_each_strategy(d.kx_nx_graph, delivered)) {
    EXPECT_EQ(each.check.faults, std::vector<std::string>{}) << each.strategy;
  }
}


// Layers named like the words that other attributes hold ("relu" as an activation, "nhwc" as
// a format, "linear", "same"...). Only operand keys name layers: a word under `activation`
// must not make the layer of that name alive before it is computed.
struct VocabularyGraph {
  const char* what;
  void (*build)(FakeDriver&);
};

void relu_named_layer(FakeDriver& d) {
  // p carries activation "relu"; the layer "relu" comes three steps later and reads q, which
  // must keep a block of its own until then.
  d.node("in", {{"op", "external"}, {"output_shape", IntList{256}}});
  d.node("f", {{"op", "constant"}, {"output_shape", IntList{1}}});
  d.node("p", {{"op", "conv"}, {"input", "in"}, {"filter", "f"}, {"activation", "relu"},
               {"output_shape", IntList{256}}});
  d.node("q", {{"op", "add"}, {"x", "p"}, {"y", "in"}, {"output_shape", IntList{256}}});
  d.node("r", {{"op", "relu"}, {"x", "q"}, {"output_shape", IntList{256}}});
  d.node("relu", {{"op", "add"}, {"x", "r"}, {"y", "q"}, {"output_shape", IntList{256}}});
  for (auto [u, v] : {std::pair{"in", "p"}, {"f", "p"}, {"p", "q"}, {"in", "q"}, {"q", "r"},
                      {"r", "relu"}, {"q", "relu"}}) {
    d.edge(u, v);
  }
  d.orig_outputs = {"relu"};
}

void many_vocabulary_names(FakeDriver& d) {
  // Every layer is named after a word that an earlier layer holds as a value.
  d.node("nhwc", {{"op", "external"}, {"format", "nhwc"}, {"output_shape", IntList{512}}});
  const std::vector<std::pair<const char*, Record>> layers = {
      {"a", {{"op", "relu"}, {"x", "nhwc"}, {"activation", "tanh"}, {"mode", "linear"},
             {"output_shape", IntList{256}}}},
      {"b", {{"op", "add"}, {"x", "a"}, {"y", "nhwc"}, {"padding", "same"},
             {"output_shape", IntList{256}}}},
      {"tanh", {{"op", "tanh"}, {"x", "b"}, {"format", "nchw"}, {"output_shape", IntList{768}}}},
      {"same", {{"op", "add"}, {"x", "tanh"}, {"y", "a"}, {"output_shape", IntList{256}}}},
      {"linear", {{"op", "relu"}, {"x", "same"}, {"output_shape", IntList{512}}}},
      {"nchw", {{"op", "add"}, {"x", "linear"}, {"y", "b"}, {"activation", "relu6"},
                {"output_shape", IntList{256}}}},
      {"relu6", {{"op", "concat"}, {"values", TextList{"nchw", "same"}}, {"axis", 0},
                 {"output_shape", IntList{512}}}},
  };
  for (const auto& [name, rec] : layers) {
    d.node(name, rec);
    for (const char* key : {"x", "y"}) {
      if (const Value* v = rec.get(key)) d.edge(v->as_text(), name);
    }
    if (const Value* v = rec.get("values")) {
      for (const auto& operand : v->as_text_list()) d.edge(operand, name);
    }
  }
  d.orig_outputs = {"relu6"};
}

TEST(MemoryMap, LayersNamedLikeVocabularyWordsGetAValidPlan) {
  const std::vector<VocabularyGraph> graphs = {{"a layer named relu", &relu_named_layer},
                                               {"many vocabulary names", &many_vocabulary_names}};
  for (const auto& graph : graphs) {
    SCOPED_TRACE(graph.what);
    FakeDriver d;
    graph.build(d);
    const Planned p = plan(d, true);
    const auto check = testsupport::check_memory_plan(d.kx_nx_graph, d.orig_outputs, {}, p.count);
    EXPECT_EQ(check.faults, std::vector<std::string>{});
    EXPECT_EQ(p.printed.find("Percent Above Min: -"), std::string::npos) << p.printed;
    EXPECT_NE(p.printed.find(fmt::format("Min Blocks: {}\n", check.min_blocks)), std::string::npos)
        << p.printed;
    for (const auto& each : memory_plan_test::check_each_strategy(d.kx_nx_graph, d.orig_outputs)) {
      EXPECT_EQ(each.check.faults, std::vector<std::string>{}) << each.strategy;
    }
  }
}

// Thousands of parallel inputs joined by one concat: each input stays alive until the
// concat. Planning looks at each layer's live interval once, so the plan
// takes well under a second where walking every step's list of live layers took minutes.
TEST(MemoryMap, ThousandsOfParallelInputsArePlannedQuickly) {
  constexpr int kInputs = 4000;
  FakeDriver d;
  TextList joined;
  for (int i = 0; i < kInputs; ++i) {
    const std::string in = "in" + std::to_string(i);
    d.node(in, {{"op", "external"}, {"output_shape", IntList{256}}});
    joined.push_back(in);
  }
  d.node("cat", {{"op", "concat"}, {"values", joined}, {"axis", 0},
                 {"output_shape", IntList{256 * kInputs}}});
  for (const auto& in : joined) d.edge(in, "cat");
  d.orig_outputs = {"cat"};

  const double begin = testsupport::process_cpu_seconds();
  const Planned p = plan(d, true);
  const double seconds =
      testsupport::process_cpu_seconds() - begin;
  EXPECT_LT(seconds, 10.0);  // processor time: generous for sanitizer builds
  const auto check = testsupport::check_memory_plan(d.kx_nx_graph, d.orig_outputs, {}, p.count);
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  // Every input is alive at the concat, and the concat needs as much again.
  EXPECT_EQ(check.min_blocks, 2 * kInputs);
  EXPECT_EQ(p.count, 2 * kInputs);
}

}  // namespace
}  // namespace kestrova_qnf
