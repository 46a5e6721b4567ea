// The tensor dependency graph and its trimming to requested inputs and outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"
#include "testsupport/error_text.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;


// Model inputs in, in2; outputs c, d. The constant ws is read on both sides of b.
//   a = ADD(in, w1)   b = ADD(a, ws)   c = ADD(b, ws)   d = ADD(in2, c)   dead = ADD(in, w1)
ModelBytes cut_model() {
  TFLiteModelBuilder b;
  const int in = b.input("in", TensorType::FLOAT32, {1, 4});
  const int w1 = b.constant<float>("w1", {4}, {1, 2, 3, 4});
  const int a = b.tensor("a", TensorType::FLOAT32, {1, 4});
  const int ws = b.constant<float>("ws", {4}, {5, 6, 7, 8});
  const int bb = b.tensor("b", TensorType::FLOAT32, {1, 4});
  const int c = b.tensor("c", TensorType::FLOAT32, {1, 4});
  const int in2 = b.input("in2", TensorType::FLOAT32, {1, 4});
  const int d = b.tensor("d", TensorType::FLOAT32, {1, 4});
  const int dead = b.tensor("dead", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::ADD, {in, w1}, {a});
  b.op(BuiltinOperator::ADD, {a, ws}, {bb});
  b.op(BuiltinOperator::ADD, {bb, ws}, {c});
  b.op(BuiltinOperator::ADD, {in2, c}, {d});
  b.op(BuiltinOperator::ADD, {in, w1}, {dead});
  b.output(c);
  b.output(d);
  return b.finish();
}

struct Trimmed {
  std::vector<std::string> nodes;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> printed;
};

Trimmed trim(const ModelBytes& bytes, std::optional<SubgraphNames> names) {
  ConsoleCapture capture;
  TFLiteImporter reader(bytes, Value("none"), Value(1), std::move(names));
  reader.generate_import_graph();
  return {reader.import_nxgraph.nodes(), reader.input_names, reader.output_names,
          lines_of(capture.text())};
}

TEST(GenerateImportGraphTest, TrimsToTheRequestedInputsAndOutputs) {
  const std::vector<std::string> all = {"in", "in2", "w1", "a", "ws", "b", "c", "d", "dead"};
  struct Case {
    const char* what;
    std::optional<SubgraphNames> names;
    std::vector<std::string> nodes;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"no request", std::nullopt, all, {"in", "in2"}, {"c", "d"}, {}},
      {"two empty lists", SubgraphNames{}, all, {"in", "in2"}, {"c", "d"}, {}},
      {"outputs only: what lies above c, and the model's inputs (in2, which c does not need, too)",
       SubgraphNames{{}, {"c"}},
       {"in", "in2", "w1", "a", "ws", "b", "c"},
       {"in", "in2"},
       {"c"},
       {}},
      {"inputs only: a goes, and with it the dead branch and in and w1, which only it still reads",
       SubgraphNames{{"b"}, {}},
       {"in2", "ws", "b", "c", "d"},
       {"b"},
       {"c", "d"},
       {}},
      {"both sides: the constant ws is read below b too, so it stays",
       SubgraphNames{{"b"}, {"d"}},
       {"in2", "ws", "b", "c", "d"},
       {"b"},
       {"d"},
       {}},
      {"requested order, not the model's",
       SubgraphNames{{"in2", "b"}, {"d", "c"}},
       {"in2", "ws", "b", "c", "d"},
       {"in2", "b"},
       {"d", "c"},
       {}},
      {"a requested input above another requested input stays",
       SubgraphNames{{"a", "b"}, {"d"}},
       {"in2", "a", "ws", "b", "c", "d"},
       {"a", "b"},
       {"d"},
       {}},
      {"a requested output above a requested input stays with what it needs",
       SubgraphNames{{"b"}, {"a", "d"}},
       {"in", "in2", "w1", "a", "ws", "b", "c", "d"},
       {"b"},
       {"a", "d"},
       {}},
  };
  const ModelBytes bytes = cut_model();
  for (const auto& c : cases) {
    const Trimmed t = trim(bytes, c.names);
    EXPECT_THAT(t.nodes, UnorderedElementsAreArray(c.nodes)) << c.what;
    EXPECT_EQ(t.inputs, c.inputs) << c.what;
    EXPECT_EQ(t.outputs, c.outputs) << c.what;
    EXPECT_EQ(t.printed, c.printed) << c.what;
  }
}

// A request the reader cannot honour ends the import, naming what was asked.
TEST(GenerateImportGraphTest, RequestsThatCannotBeHonouredAreRefused) {
  const struct {
    SubgraphNames names;
    const char* error;
  } cases[] = {
      {{{}, {"d", "missing"}},
       "The requested subgraph names a tensor that the model does not have: output 'missing'"},
      {{{"b", "dedd"}, {"c"}},
       "The requested subgraph names a tensor that the model does not have: input 'dedd' "
       "(closest: 'dead')"},
      {{{"dead"}, {"c"}},
       "Requested subgraph input 'dead' lies in front of none of the outputs ('c'): none of them "
       "depends on it"},
      {{{}, {"ws"}},
       "Requested subgraph output 'ws' is a constant and depends on no model input; a converted "
       "model computes its outputs from its inputs"},
  };
  const ModelBytes bytes = cut_model();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ConsoleCapture quiet;
    TFLiteImporter reader(bytes, Value("none"), Value(1), c.names);
    EXPECT_EQ(testsupport::error_text<ValueError>([&] { reader.generate_import_graph(); }), c.error);
  }
}

TEST(GenerateImportGraphTest, EdgesJoinEveryInputToEveryOutputAndSkipAbsentInputs) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {4});
  const int w = b.constant<float>("w", {4}, {1, 2, 3, 4});
  const int y = b.tensor("y", TensorType::FLOAT32, {2});
  const int z = b.tensor("z", TensorType::FLOAT32, {2});
  // Two tensors of one name are two nodes: the output keeps the name.
  const int same1 = b.tensor("same", TensorType::FLOAT32, {2});
  const int same2 = b.tensor("same", TensorType::FLOAT32, {2});
  b.op(BuiltinOperator::SPLIT, {x, w, -1}, {y, z});
  b.op(BuiltinOperator::ADD, {y, z}, {same1});
  b.op(BuiltinOperator::ADD, {same2, y}, {same2});
  b.output(same1);
  ConsoleCapture capture;
  TFLiteImporter reader(b.finish());
  reader.generate_import_graph();
  const Graph& g = reader.import_nxgraph;
  EXPECT_EQ(g.nodes(), (std::vector<std::string>{"x", "w", "y", "z", "same", "same_1"}));
  EXPECT_THAT(g.predecessors("y"), ElementsAre("x", "w"));
  EXPECT_THAT(g.predecessors("z"), ElementsAre("x", "w"));
  EXPECT_THAT(g.predecessors("same"), ElementsAre("y", "z"));
  EXPECT_THAT(g.predecessors("same_1"), ::testing::UnorderedElementsAre("same_1", "y"));
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
