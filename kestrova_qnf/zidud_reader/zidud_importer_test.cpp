// Construction, plug-ins, the walk with its fallback, and output discovery.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrova_qnf/zidud_reader/importer_table.hpp"
#include "kestrova_qnf/zidud_reader/zidud_reader_test_support.hpp"

namespace kestrova_qnf::zidud_test {
namespace {

namespace fs = std::filesystem;

// ---- construction ----

TEST(ZIdudConstruction, ReadsBothFilesOrStartsWithoutWeights) {
  TempDir dir;
  ZIdudModelBuilder b;
  b.data_input("x", {1, 2});
  b.weight("conv", "weights", NdArray::full(dtypes::float32, {2}, 1.5));
  b.write(dir / "with");
  {
    ConsoleCapture capture;
    ZIdudImporter reader(dir / "with", IntList{1, 3}, {});
    EXPECT_EQ(reader.graph->node_size(), 1);
    EXPECT_EQ(reader.weights.at("conv").at("weights").to_doubles(), (std::vector<double>{1.5, 1.5}));
    EXPECT_EQ(reader.default_shape, (IntList{1, 3}));
    EXPECT_EQ(reader.nxgraph.number_of_nodes(), 0u);
    EXPECT_TRUE(reader.input_nodes.empty() && reader.output_nodes.empty());
    EXPECT_EQ(reader.node_name_read, "/read");
    EXPECT_FALSE(reader.log_path.empty());
    EXPECT_EQ(capture.text(), "");
  }
  // No weights file, or a directory in its place: empty weights, nothing printed.
  ZIdudModelBuilder plain;
  plain.data_input("x", {1});
  plain.write(dir / "without");
  plain.write(dir / "dir");
  dir.dir("dir.npy");
  for (const char* name : {"without", "dir"}) {
    ConsoleCapture capture;
    ZIdudImporter reader(dir / name);
    EXPECT_TRUE(reader.weights.empty()) << name;
    EXPECT_EQ(reader.default_shape, std::nullopt);
    EXPECT_EQ(capture.text(), "");
  }
}

TEST(ZIdudConstruction, BadGraphFilesAreClearErrors) {
  TempDir dir;
  EXPECT_THROW(ZIdudImporter(dir / "missing"), FileNotFoundError);
  dir.file("garbage.pb", "\xff\xff\xff\xff not a graph");
  EXPECT_THROW(ZIdudImporter(dir / "garbage"), ValueError);
  ZIdudModelBuilder b;
  b.op("a_long_enough_name", "Relu", {"x"}, {1, 2, 3});
  const std::string bytes = b.graph_bytes();
  dir.file("cut.pb", bytes.substr(0, bytes.size() - 5));
  EXPECT_THROW(ZIdudImporter(dir / "cut"), ValueError);
  dir.dir("folder.pb");
  EXPECT_THROW(ZIdudImporter(dir / "folder"), ValueError);
  // A broken weights file is an error too (only a missing one means "without weights").
  b.write(dir / "badweights");
  dir.file("badweights.npy", "not an array file");
  EXPECT_THROW(ZIdudImporter(dir / "badweights"), ValueError);
}

struct Events {
  std::vector<std::string> seen;
};

// A plug-in whose handler records what it is asked; `process` maps the model it gets.
std::shared_ptr<UserOp> plugin(Events& events, std::string tag,
                               std::function<std::string(const std::string&)> process = {},
                               std::vector<std::string> importers = {}) {
  auto op = std::make_shared<UserOp>();
  op->offer("ZIdudImporter", [&events, tag, process, importers](std::any owner) {
    auto* reader = std::any_cast<ZIdudImporter*>(owner);
    events.seen.push_back("factory " + tag + " sees " + std::to_string(reader->user_ops.size()));
    auto h = std::make_shared<UserOpHandler>();
    if (process) {
      h->process_graph = [&events, tag, process](const std::string& model) {
        events.seen.push_back("process " + tag);
        return process(model);
      };
    }
    for (const auto& name : importers) {
      h->define<ZIdudPluginImporter>("import_" + name, [&events, tag, reader](const zidud_ir::NodeDef& n) {
        events.seen.push_back(tag + " imports " + n.name());
        if (n.input_size() > 0) reader->get_node_from_graph(n, 0);
        reader->nxgraph.add_node(n.name(), Record{{"op", "relu"}, {"output_shape", IntList{1}}});
      });
    }
    return h;
  });
  return op;
}

TEST(ZIdudConstruction, PluginsProcessTheModelInTurn) {
  TempDir dir;
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4});
  b.write(dir / "final");
  Events events;
  auto other = std::make_shared<UserOp>();
  other->offer("NNEFImporter", [](std::any) -> std::shared_ptr<UserOpHandler> { throw ValueError("asked"); });
  const UserOps ops{plugin(events, "a", [&](const std::string& m) { return m + "-a"; }), other,
                    plugin(events, "b"),
                    plugin(events, "c", [&](const std::string& m) {
                      EXPECT_EQ(m, dir / "start-a");
                      return dir / "final";
                    })};
  const UserOps before = ops;
  ZIdudImporter reader(dir / "start", std::nullopt, ops);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"factory a sees 0", "process a", "factory b sees 1",
                                                   "factory c sees 2", "process c"}));
  EXPECT_EQ(reader.user_ops.size(), 3u);
  EXPECT_EQ(reader.graph->node(0).name(), "x");
  EXPECT_EQ(ops, before);

  // A typed process_graph may hand over an IR graph itself: no file is read.
  auto typed = std::make_shared<UserOp>();
  typed->offer("ZIdudImporter", [&b](std::any) {
    auto h = std::make_shared<UserOpHandler>();
    h->define<ZIdudProcessGraph>("process_graph", [&b](const ZIdudModel&) { return graph_of(b); });
    return h;
  });
  ZIdudImporter from_graph(dir / "no-such-files", std::nullopt, {typed});
  EXPECT_EQ(from_graph.graph->node(0).name(), "x");
  EXPECT_TRUE(from_graph.weights.empty());
}

// ---- the walk ----

TEST(ZIdudWalk, PluginImportersComeFirstInTheWalkOnly) {
  ZIdudModelBuilder b;
  b.op("r", "Relu", {"x"}, {1, 4});  // its producer comes later: imported on demand
  b.data_input("x", {1, 4});
  b.node("y", "Identity", {"x"});
  Events events;
  const UserOps ops{plugin(events, "first", {}, {"DataInput"}), plugin(events, "second", {}, {"DataInput", "Relu"})};
  Imported m(b, ops);
  // "r" goes to the second plug-in's Relu; the on-demand import of "x" inside it asks only
  // the reader's own importers; the walk then gives "x" to the first plug-in.
  EXPECT_EQ(events.seen, (std::vector<std::string>{"factory first sees 0", "factory second sees 1",
                                                   "second imports r", "first imports x"}));
  EXPECT_EQ(m.result.inputs, (TextList{"x"}));  // listed by the reader's own DataInput
}

// A graph with nothing to convert is refused naming what it lacks: no node at all, or no
// node that could be an output (each is a model input, or read by another node).
TEST(ZIdudWalk, AGraphWithoutAnOutputIsRefused) {
  ZIdudModelBuilder empty;
  EXPECT_STREQ(import_error<ValueError>(empty).what(),
               "The ZIdud IR model has a graph without nodes, so there is nothing to convert");
  ZIdudModelBuilder inputs_only;
  inputs_only.data_input("x", {1, 4});
  inputs_only.data_input("y", {1, 4});
  EXPECT_STREQ(import_error<ValueError>(inputs_only).what(),
               "The ZIdud IR model has no node an output could be: every node of its graph is a model input, read "
               "by another node, or imports to nothing, so there is nothing to convert");
  // From a file: the graph file is named.
  TempDir dir;
  inputs_only.write(dir / "inputs_only");
  ConsoleCapture quiet;
  try {
    ZIdudImporter(ZIdudModel(dir / "inputs_only")).run();
    ADD_FAILURE() << "converted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The ZIdud IR model '" + (dir / "inputs_only") + ".pb' has no node", 0), 0u)
        << e.what();
  }
}

TEST(ZIdudWalk, UnsupportedOperatorsAreLoggedAndBridged) {
  ZIdudModelBuilder b;
  b.data_input("a", {1, 3});
  b.data_input("b2", {1, 5});
  b.data_input("c", {1, 3});
  auto& u = b.op("u", "Frobnicate", {"a", "b2", "c"}, {9});
  set_attr_string(u, "mode", "fast\nWARNING: forged");
  set_attr_ints(u, "axes", {1, 2});
  b.node("orphan", "NoInputs");
  b.node("source", "NoInputs");
  b.op("t", "Custom", {"source"}, {2});
  b.op("late_user", "Custom", {"late"}, {2});
  b.node("late", "NoInputs");  // after its consumer: imported on demand, then by the walk
  b.node("bare", "Bare");
  b.op("bare_user", "Custom", {"bare"}, {2});
  // "Bare" is a plug-in's: a node without output_shape.
  auto op = importer_plugin({{"Bare", [](ZIdudImporter& reader, const zidud_ir::NodeDef& n) {
                                reader.nxgraph.add_node(n.name(), Record{{"op", "relu"}});
                              }}});
  Imported m(b, {op});

  EXPECT_EQ(m.node("u"), (Record{{"op", "reshape"}, {"input", "a"}, {"shape", IntList{1, 3}},
                                 {"output_shape", IntList{1, 3}}}));
  EXPECT_EQ(m.graph().predecessors("u"), (std::vector<std::string>{"a"}));  // no edge from b2, c
  EXPECT_EQ(m.node("bare_user").at("shape"), Value(IntList{}));  // producer without output_shape
  // Without inputs: shape [1], kept only while something consumes it.
  EXPECT_EQ(m.node("source"), (Record{{"op", "reshape"}, {"shape", IntList{1}}, {"output_shape", IntList{1}}}));
  EXPECT_EQ(m.node("t").at("shape"), Value(IntList{1}));
  EXPECT_FALSE(m.graph().has_node("orphan"));

  const std::string path = m.reader->log_path;
  const std::vector<LogRecord> expected_u = {
      {LogLevel::info, "Unsupported operation: Frobnicate"},
      {LogLevel::info, "Generating log for unsupported node: u. Log is located at " + path},
      {LogLevel::warning, "Attempting to add unsupported node to graph"},
      {LogLevel::info, "Node name: u"},
      {LogLevel::info, "Operation type: Frobnicate"},
      {LogLevel::info, "Input(s): ['a', 'b2', 'c']"},
      {LogLevel::info, "Attributes: \n_output_shapes: list(shape=[[9]])\naxes: list(i=[1, 2])\n"
                       "mode: 'fast\\nWARNING: forged'\n"}};
  ASSERT_GE(m.records.size(), 7u);
  EXPECT_EQ(std::vector<LogRecord>(m.records.begin(), m.records.begin() + 7), expected_u);
  // Seven records per import: u, orphan, source, t, late_user, late twice, bare_user.
  int late = 0;
  for (const auto& r : m.records) late += r.text == "Node name: late";
  EXPECT_EQ(late, 2);
  EXPECT_EQ(m.records.size(), 8u * 7u);
  // On standard error: one warning per node, in the order they were met (late on demand,
  // inside late_user's import), and the closing one.
  auto warning = [](const char* op, const char* node, int at, bool inputs) {
    return fmt::format("WARNING: {} '{}' (node {}) has no importer: {}\n", op, node, at,
                       inputs ? "passed through as a reshape of its input 0" : "replaced by a placeholder of one element");
  };
  EXPECT_EQ(m.warnings, warning("Frobnicate", "u", 3, true) + warning("NoInputs", "orphan", 4, false) +
                            warning("NoInputs", "source", 5, false) + warning("Custom", "t", 6, true) +
                            warning("Custom", "late_user", 7, true) + warning("NoInputs", "late", 8, false) +
                            warning("Custom", "bare_user", 10, true) +
                            // The inputs only the bridged u read stay inputs of the file.
                            "WARNING: Model input 'b2' is read by no layer of the converted model: the file keeps it "
                            "as an input, and no output depends on its values\n"
                            "WARNING: Model input 'c' is read by no layer of the converted model: the file keeps it "
                            "as an input, and no output depends on its values\n" +
                            "WARNING: 7 operations without importer were passed through unchanged (their records: " +
                            path + "): the converted model does not compute what the source model computes\n");
}

TEST(ZIdudWalk, TrainingVariablesEndTheProcess) {
  ZIdudModelBuilder b;
  b.data_input("x", {1});
  b.node("v", "VariableV2");
  b.op("r", "Custom", {"x"}, {1});
  ConsoleCapture capture;
  LogCapture log;
  ZIdudImporter reader(graph_of(b));
  try {
    reader.run();
    FAIL();
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), -1);
    EXPECT_EQ(e.message(),
              "Found Variable in graph, graph may not be trained. Try exporting a trained frozen "
              "graph or convert variables to constants");
  }
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(log.records().size(), 7u);
  EXPECT_FALSE(reader.nxgraph.has_node("v"));
  EXPECT_FALSE(reader.nxgraph.has_node("r"));  // the walk stopped there
}

// The operator names are the table's: the families' lists joined, each name once.
TEST(ZIdudWalk, TheOperatorNamesAreTheTablesNames) {
  const auto& names = zidud_reader::zidud_operator_names();
  EXPECT_EQ(names.size(), 58u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), zidud_reader::importer_table().size());
  for (const auto& name : names) EXPECT_TRUE(zidud_reader::importer_table().count(name)) << name;
  for (const char* name : {"Identity", "IdentityN", "NoOp", "Const", "DataInput", "Fill",
                           "TFLite_Detection_PostProcess"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

// ---- output discovery ----

TEST(ZIdudOutputs, UnconsumedNodesWithGraphNodesInFileOrder) {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4});
  b.data_input("unused", {1, 4});  // read by nothing: an input of the file all the same, no output
  b.op("r", "Custom", {"x"}, {1, 4});
  b.op("only_control", "Custom", {"x"}, {1, 4});
  b.op("z", "Custom", {"r", "^only_control"}, {1, 4});
  b.node("n", "NoOp");  // unconsumed, but no graph node
  b.op("w", "Custom", {"x"}, {1, 4});
  Imported m(b);
  EXPECT_EQ(m.result.outputs, (TextList{"z", "w"}));
  EXPECT_EQ(m.result.inputs, (TextList{"x", "unused"}));
  EXPECT_TRUE(m.graph().has_node("unused"));
}

TEST(ZIdudOutputs, IdentityOutputsGiveWayToTheirSource) {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4});
  b.op("r", "Custom", {"x"}, {1, 4});
  b.op("also", "Custom", {"r"}, {1, 4});  // another consumer of r, named after it
  b.op("out", "Identity", {"r"}, {1, 4});
  b.op("also_out", "Identity", {"also"}, {1, 4});
  b.op("out2", "Identity", {"r"}, {1, 4});  // r has taken the name "out" already
  b.op("in_out", "Identity", {"x"}, {1, 4});  // the source is a model input
  Imported m(b);
  EXPECT_EQ(m.result.outputs, (TextList{"out", "also_out", "out2", "in_out"}));
  EXPECT_EQ(m.result.inputs, (TextList{"x"}));
  EXPECT_FALSE(m.graph().has_node("r"));
  EXPECT_EQ(m.node("out").at("input").as_text(), "x");  // the record r had
  // The other consumer follows the rename, in its record and its edge.
  EXPECT_EQ(m.node("also_out").at("input").as_text(), "out");
  EXPECT_TRUE(m.graph().has_edge("out", "also_out"));
  for (const char* name : {"out2", "in_out"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m.node(name).at("op").as_text(), "reshape");
    EXPECT_EQ(m.node(name).at("shape"), Value(IntList{1, 4}));
    EXPECT_EQ(m.node(name).at("maintain_format"), Value(false));
  }
  EXPECT_EQ(m.node("out2").at("input").as_text(), "out");
  EXPECT_EQ(m.node("in_out").at("input").as_text(), "x");
}

TEST(ZIdudOutputs, SlashesBecomeUnderscoresInTheNodeToo) {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4});
  b.op("block/relu", "Custom", {"x"}, {1, 4});
  b.op("block_relu", "Custom", {"x"}, {1, 4});  // the name the first output wants is taken
  b.op("head/out", "Identity", {"x"}, {1, 4});
  Imported m(b);
  EXPECT_EQ(m.result.outputs, (TextList{"block_relu_1", "block_relu", "head_out"}));
  EXPECT_FALSE(m.graph().has_node("block/relu"));
  EXPECT_EQ(m.node("block_relu_1").at("input").as_text(), "x");
  EXPECT_EQ(m.node("head_out").at("op").as_text(), "reshape");
}

TEST(ZIdudOutputs, TheDetectionPostProcessReportsItsTwoOutputs) {
  ZIdudModelBuilder b;
  b.data_input("boxes", {1, 10, 4});
  b.data_input("scores", {1, 10, 3});
  b.op("stray", "Custom", {"boxes"}, {1, 10, 4});
  // Stand-ins for what the detection importer adds.
  auto op = importer_plugin({{"TFLite_Detection_PostProcess", [](ZIdudImporter& reader, const zidud_ir::NodeDef& n) {
                                reader.nxgraph.add_node(n.name(), Record{{"op", "concat"}});
                                reader.nxgraph.add_node("ssd_post_process_corner_concat", Record{{"op", "concat"}});
                                reader.nxgraph.add_edge("boxes", "ssd_post_process_corner_concat");
                                reader.nxgraph.add_edge("scores", n.name());
                              }}});
  b.node("TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess", {"boxes", "scores", "anchors"});
  Imported m(b, {op});
  EXPECT_EQ(m.result.outputs, (TextList{"scores", "ssd_post_process_corner_concat"}));
}

}  // namespace
}  // namespace kestrova_qnf::zidud_test
