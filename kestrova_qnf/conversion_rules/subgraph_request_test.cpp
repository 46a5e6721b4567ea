// What the readers check of a requested subgraph, and where a refusal proposes to cut.
#include <gtest/gtest.h>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {
namespace {

// in -> conv -> logits -> probs; conv reads the weight w; k is computed from constants only.
Graph classifier() {
  Graph g;
  for (const auto& [u, v] : std::vector<std::pair<std::string, std::string>>{
           {"in", "conv"}, {"w", "conv"}, {"conv", "logits"}, {"logits", "probs"}, {"c1", "k"},
           {"k", "probs"}}) {
    g.add_edge(u, v);
  }
  return g;
}

TEST(SubgraphRequestTest, ARequestThatCannotBeHonouredIsRefusedByName) {
  struct Case {
    const char* what;
    TextList inputs, outputs;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a typo among the outputs, with the closest names", {}, {"logits", "logit"},
       "The requested subgraph names a tensor that the model does not have: output 'logit' "
       "(closest: 'logits')"},
      {"every unknown name of both lists at once", {"inn", "zzzzzzzz"}, {"prob"},
       "The requested subgraph names tensors that the model does not have: output 'prob' "
       "(closest: 'probs'), input 'inn' (closest: 'in'), input 'zzzzzzzz'"},
      {"a weight as output", {}, {"w"},
       "Requested subgraph output 'w' is a constant and depends on no model input; a converted "
       "model computes its outputs from its inputs"},
      {"a tensor computed from constants only", {}, {"k"},
       "Requested subgraph output 'k' is computed from constants only and depends on no model "
       "input; a converted model computes its outputs from its inputs"},
      {"an input that no requested output depends on", {"logits"}, {"conv"},
       "Requested subgraph input 'logits' lies in front of none of the outputs ('conv'): none "
       "of them depends on it"},
      {"an input beside the model's outputs", {"w2"}, {},
       "Requested subgraph input 'w2' lies in front of none of the outputs ('probs'): none of "
       "them depends on it"},
      {"a requested input makes what it computes an output", {"conv"}, {"logits"}, ""},
      {"an output that is a model input", {}, {"in"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = classifier();
    g.add_node("w2");
    try {
      check_subgraph_request(g, c.inputs, c.outputs, {"in"}, {"probs"});
      EXPECT_EQ(c.error, "") << "not refused";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(SubgraphRequestTest, ClosestNamesAreFewNearAndNearestFirst) {
  Graph g;
  for (const char* n : {"conv1/w", "conv1/b", "conv2/w", "logits", "Logits", "x"}) g.add_node(n);
  EXPECT_EQ(closest_names(g, "conv1/W"), (std::vector<std::string>{"conv1/w", "conv1/b", "conv2/w"}));
  EXPECT_EQ(closest_names(g, "logit"), (std::vector<std::string>{"logits", "Logits"}));
  EXPECT_EQ(closest_names(g, "conv1/W", 1), std::vector<std::string>{"conv1/w"});
  EXPECT_EQ(closest_names(g, "something_else"), std::vector<std::string>{});
}

TEST(SubgraphRequestTest, NamesTheImportFoldedAwayAreRefused) {
  Graph g;
  g.add_edge("in", "out");
  refuse_requested_names_lost(g, {"in"}, {"out"});  // all present: nothing to say
  try {
    refuse_requested_names_lost(g, {"in", "gone_in"}, {"folded"});
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The requested subgraph names tensors that the import folded into the layers "
              "around them: output 'folded', input 'gone_in'; name a tensor before or after each");
  }
}

// The hint of a refusal cuts only where a model is left to convert: at tensors computed from
// the model's inputs, and never in front of an operation behind another without importer.
TEST(SubgraphRequestTest, CutPointsAreTensorsComputedFromTheInputs) {
  const Graph g = classifier();
  UnsupportedOperation first{.op = "A", .node = "a", .where = {}, .inputs = {"in", "w", "logits"}, .results = {"x"}};
  UnsupportedOperation behind{.op = "B", .node = "b", .where = {}, .inputs = {"x", "conv"}, .results = {"y"}};
  UnsupportedOperation on_constants{.op = "C", .node = "c", .where = {}, .inputs = {"k", "c1"}, .results = {"z"}};
  const auto shown = with_cut_points({&first, &behind, &on_constants}, g, {"in"},
                                     [](const std::string& t) { return t == "x"; });
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].inputs, std::vector<std::string>{"logits"});
  EXPECT_EQ(shown[1].inputs, std::vector<std::string>{});
  EXPECT_EQ(shown[2].inputs, std::vector<std::string>{});
  EXPECT_EQ(shown[0].node, "a");

  const auto refusal = [&](std::vector<const UnsupportedOperation*> operations) {
    try {
      refuse_with_cut_points(operations, g, {"in"}, [](const std::string& t) { return t == "x"; });
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal({&on_constants, &first}),
            "The model's outputs depend on operations that the converter cannot import: C ('c'), "
            "A ('a'). Convert the part of the model in front of them with --subgraph-outputs "
            "naming the tensors they read (for A 'a': --subgraph-outputs logits)");
  EXPECT_EQ(refusal({&on_constants}),
            "The model's outputs depend on an operation that the converter cannot import: C ('c'). "
            "Nothing in front of it can be converted on its own: it reads only model inputs and "
            "constants");
}

// Which model inputs a cut file keeps, on a finished graph: model inputs a, b, x, e, o and v;
// c = relu(a) is the requested input; y = add(c, b) reads b past the cut; s, a Shape of x
// computed at import, is a constant without edges that y2 reads; e's only reader feeds a
// itself, in front of the cut; o is also an output; v has an open first extent and no edge
// (a Shape of it). Model order is kept behind the requested inputs.
TEST(SubgraphRequestTest, ACutKeepsTheModelInputsTheOutputsReadPastIt) {
  Graph g;
  const auto shaped = [](IntList shape) { return Record{{"op", "external"}, {"output_shape", shape}}; };
  for (const char* n : {"a", "b", "x", "e", "o"}) g.add_node(n, shaped({1, 4}));
  g.add_node("v", shaped({-1, 4}));
  g.add_node("s", Record{{"op", "constant"}, {"output_shape", IntList{2}}});
  g.add_node("c", shaped({1, 4}));
  for (const auto& [u, v] : std::vector<std::pair<std::string, std::string>>{
           {"e", "a"}, {"a", "c"}, {"c", "y"}, {"b", "y"}, {"c", "y2"}, {"s", "y2"}}) {
    g.add_edge(u, v);
  }
  const std::vector<std::string> model_inputs = {"v", "o", "x", "e", "b", "a"};
  EXPECT_EQ(inputs_past_cut(g, {"c"}, model_inputs, {"y", "y2", "o"}),
            (std::vector<std::string>{"c", "v", "o", "b"}));
  EXPECT_EQ(inputs_past_cut(g, {"c"}, model_inputs, {"y2"}), (std::vector<std::string>{"c", "v"}));
  // A requested input that is a model input is listed once, where it was asked.
  EXPECT_EQ(inputs_past_cut(g, {"c", "b"}, model_inputs, {"y"}), (std::vector<std::string>{"c", "b", "v"}));
  // Without a request every model input stays, in the model's order.
  EXPECT_EQ(inputs_past_cut(g, {}, model_inputs, {"y"}), model_inputs);
}

}  // namespace
}  // namespace kestrova_qnf
