// The reader's frame: construction and loading, plug-ins, dispatch and the fallback, and
// the graph's sources (externals, constants, variables with and without weights).
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/random.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/nnef_test_support.hpp"
#include "kestrova_qnf/nnef_reader/random_data.hpp"

namespace kestrova_qnf::nnef_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spells out the warning of NNEFImporter's constructor word for word, with the prefix and line end
// it is printed with, so a change of wording there has to be made here too.
std::string without_weights(const std::string& graph_file) {
  return "WARNING: Importing without weights: '" + graph_file +
         "' is a graph file alone, so the weights are made up of random values, and the written "
         "file does not compute the model. To import with weights, give the model's folder (the "
         "one holding graph.nnef and its .dat files)\n";
}

// Two operations that take different routes: external has an importer in the table, while tile has
// none and falls to import_unknown() unless a plug-in defines import_tile.
const std::string kTwoOps = graph_text("x", "y",
                                       "  x = external(shape = [1, 3, 4, 4]);\n"
                                       "  y = tile(x, repeats = [1, 1, 1, 1]);");

// ---- construction ----

TEST(NNEFReaderConstruction, FolderAndGraphFileAlone) {
  // One model is opened twice, first as a folder and then as the graph file inside it, to show
  // that the kind of path sets with_weights.
  const ModelFolder folder(kTwoOps);
  {
    ConsoleCapture printed;
    const NNEFImporter reader(folder.path, "nhwc");
    EXPECT_TRUE(reader.with_weights);
    EXPECT_EQ(printed.text(), "");
    EXPECT_EQ(reader.nnef_format, "nhwc");
    // Construction parses but imports nothing: there are no nodes and no input labels until run(),
    // while the log path is already set.
    EXPECT_EQ(reader.nxgraph.number_of_nodes(), 0u);
    EXPECT_FALSE(reader.input_labels);
    EXPECT_FALSE(reader.log_path.empty());
  }
  {
    ConsoleCapture printed;
    const NNEFImporter reader(folder.path + "/graph.nnef", "nchw");
    EXPECT_FALSE(reader.with_weights);
    // Warnings are captured apart from ordinary output, so the ordinary text stays empty although
    // a warning was given.
    EXPECT_EQ(printed.text(), "");
    EXPECT_EQ(printed.warnings_text(), without_weights(folder.path + "/graph.nnef"));
    EXPECT_EQ(reader.nnef_format, "nchw");
  }
  // The layout is one of the two names, as written: anything else would leave the inputs
  // in a form the rest of the conversion does not expect.
  for (const char* format : {"NCHW", "Nhwc", "", "nchw "}) {
    SCOPED_TRACE(format);
    ConsoleCapture printed;
    // The comparison is exact: capitals, an empty name and a trailing blank are all refused, and
    // the message quotes the value unchanged.
    try {
      const NNEFImporter reader(folder.path, format);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("--nnef-format must be 'nchw' or 'nhwc', not '") + format + "'");
    }
  }
}

// The name is joined with a backslash, which the constructor turns into "/" before it looks for
// the file. Finding with_weights false shows that the path led to the graph file and not to the
// folder.
TEST(NNEFReaderConstruction, BackslashesAreSeparators) {
  const ModelFolder folder(kTwoOps);
  std::string path = folder.path + "\\graph.nnef";
  ConsoleCapture quiet;
  const NNEFImporter reader(path, "nhwc");
  EXPECT_FALSE(reader.with_weights) << "the graph file was found";
  // A bad model is quoted with forward slashes too.
  const ModelFolder bad("version 3.0;");
  // The message is compared whole, so it also shows that a syntax error gets no "failed to open"
  // in front. Column 9 is where 3.0 starts, after the eight characters of "version ".
  try {
    NNEFImporter(bad.path + "\\graph.nnef", "nhwc");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "syntax error in the graph file '" + bad.path +
                                         "/graph.nnef': line 1, column 9: unsupported version 3.0 (1.0 at most)");
  }
}

TEST(NNEFReaderConstruction, LoadFailuresNameThePath) {
  // Builds a graph with n variables that nothing reads: variables(2) declares w0 and w1 with the
  // labels layer/w0 and layer/w1. Missing weight files are reported all the same.
  const auto variables = [](int n) {
    std::string body = "  x = external(shape = [1]);";
    for (int i = 0; i < n; ++i) body += fmt::format("\n  w{0} = variable(shape = [2], label = 'layer/w{0}');", i);
    return graph_text("x", "x", body);
  };
  // Each message is checked in two pieces, because the folder's path between them differs from run
  // to run: it must begin with `start` and that path, and contain `reason`. Columns count from 1,
  // so 70 is the z of relu(z), and 29 is the parenthesis that closes the empty output list. With
  // seven variables five are named, which leaves "2 more"; a single one gets wording of its own.
  const struct {
    std::string text;
    const char* start;  // after the folder's path
    std::string reason;
  } cases[] = {
      // The folder opened: a syntax error is said to be one, in the graph file.
      {"version 1.0; graph G(x) -> (y) { x = external(shape = [1]); y = relu(z); }",
       "syntax error in the graph file '", "/graph.nnef': line 1, column 70: undeclared identifier 'z'"},
      // A graph without outputs: nothing to convert.
      {"version 1.0; graph G(x) -> () { x = external(shape = [1]); }", "syntax error in the graph file '",
       "/graph.nnef': line 1, column 29: the graph declares no outputs, so there is nothing to convert"},
      {graph_text("x", "x", "  x = external(shape = [1]);\n  w = variable(shape = [2], label = '../w');"),
       "failed to open ", ": variable label '../w' climbs out with '..'"},
      // Variables without weight file: every one counted, the first five named.
      {variables(1), "The model folder '",
       "' holds no weight file for its variable: 'w0' (label 'layer/w0'). Each variable takes its values from "
       "the file <label>.dat in the folder"},
      {variables(7), "The model folder '",
       "' holds no weight file for any of its 7 variables: 'w0' (label 'layer/w0'), 'w1' (label 'layer/w1'), "
       "'w2' (label 'layer/w2'), 'w3' (label 'layer/w3'), 'w4' (label 'layer/w4') and 2 more."},
  };
  for (const auto& c : cases) {
    const ModelFolder folder(c.text);
    try {
      // No run() is needed: these failures all belong to construction.
      NNEFImporter(folder.path, "nhwc");
      FAIL() << c.text;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), StartsWith(c.start + folder.path));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

// A folder whose files cover some of its variables: the others are named, nothing is made
// up for them.
TEST(NNEFReaderConstruction, VariablesWithoutWeightFileAreNamed) {
  // Only b gets a weight file, so the message counts 2 of 3 and names a and c in the order in
  // which the graph declares them.
  const ModelFolder folder(graph_text("x", "y",
                                      "  x = external(shape = [1, 2]);\n"
                                      "  a = variable(shape = [1, 2], label = 'a');\n"
                                      "  b = variable(shape = [1, 2], label = 'b');\n"
                                      "  c = variable(shape = [1, 2], label = 'c');\n"
                                      "  s = add(x, a);\n  t = add(s, b);\n  y = add(t, c);"),
                            {{"b", NdArray::from_vector<float>({1.f, 2.f}, Shape{1, 2})}});
  try {
    NNEFImporter(folder.path, "nhwc");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The model folder '" + folder.path +
                                         "' holds no weight file for 2 of its 3 variables: 'a' (label 'a'), 'c' "
                                         "(label 'c'). Each variable takes its values from the file <label>.dat in "
                                         "the folder (label 'conv/w': conv/w.dat); nothing is converted without them");
  }
}

// A plug-in whose handler records what the reader showed it and may rewrite the path.
struct Plugin {
  std::shared_ptr<UserOp> op = std::make_shared<UserOp>();
  std::vector<std::string>* trace;
  Plugin(std::vector<std::string>* t, const std::string& tag, std::function<std::string(const std::string&)> process,
         std::function<void(const nnef::Operation&)> import_tile = {})
      : trace(t) {
    // The factory is offered under the class name that the constructor asks for, and receives the
    // importer while it is still being built. It can read user_ops, but the graph is not loaded
    // yet. The lambdas copy the constructor's parameters and not the Plugin itself; the vector
    // behind t is only pointed to and has to outlive them.
    op->offer("NNEFImporter", [=](std::any owner) {
      auto* reader = std::any_cast<NNEFImporter*>(owner);
      t->push_back(tag + " factory sees " + std::to_string(reader->user_ops.size()) + " handlers");
      auto h = std::make_shared<UserOpHandler>();
      // Left unset when no function is given, which makes a plug-in that takes no part in
      // rewriting the path.
      if (process) {
        h->process_graph = [=](const std::string& path) {
          t->push_back(tag + " process " + path);
          return process(path);
        };
      }
      // The signature has to be that of NNEFImporter::PluginImporter, the type import_operations()
      // looks the method up with.
      if (import_tile) h->define<void(const nnef::Operation&)>("import_tile", import_tile);
      return h;
    });
  }
};

TEST(NNEFReaderConstruction, PluginsRunInOrderEachProcessingThePathBeforeTheNext) {
  const ModelFolder folder(kTwoOps);
  std::vector<std::string> trace;
  // Turns the folder into the graph file inside it. The second plug-in must then be shown the
  // longer path, and the importer must load without weights.
  const Plugin first(&trace, "first", [&](const std::string& p) { return p + "/graph.nnef"; });
  const Plugin second(&trace, "second", [&](const std::string& p) { return p; });
  const Plugin no_process(&trace, "third", {});
  auto other_class = std::make_shared<UserOp>();
  // Offers a factory for a different class only, so reading an NNEF model must never call it.
  other_class->offer("ZIdudImporter", [&](std::any) -> std::shared_ptr<UserOpHandler> {
    ADD_FAILURE() << "asked for another reader";
    return nullptr;
  });
  ConsoleCapture quiet;
  const NNEFImporter reader(folder.path, "nhwc", {first.op, other_class, std::make_shared<UserOp>(), second.op, no_process.op});
  // The counts 0, 1 and 2 show that a handler joins user_ops before the next factory runs, and the
  // process lines show that a path is rewritten before the next plug-in is set up. The third
  // plug-in has no process line.
  EXPECT_EQ(trace, (std::vector<std::string>{"first factory sees 0 handlers", "first process " + folder.path,
                                             "second factory sees 1 handlers",
                                             "second process " + folder.path + "/graph.nnef",
                                             "third factory sees 2 handlers"}));
  // Five plug-ins were passed but three handlers remain: the one for another class and the empty
  // one add nothing.
  EXPECT_EQ(reader.user_ops.size(), 3u);
  EXPECT_FALSE(reader.with_weights) << "loaded from the path the plug-ins made";
}

TEST(NNEFReaderConstruction, AMissingModelIsReportedAfterThePlugins) {
  std::vector<std::string> trace;
  const Plugin plugin(&trace, "p", [](const std::string& p) { return p; });
  ConsoleCapture printed;
  try {
    NNEFImporter("/nonexistent\\model", "nhwc", {plugin.op});
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "Could not find input model.");
  }
  // One entry from the factory and one from its process_graph: both ran before the path was looked
  // for, as a plug-in may be what turns it into an existing one.
  EXPECT_EQ(trace.size(), 2u);
  EXPECT_EQ(printed.text(), "");
}

// ---- dispatch ----

TEST(NNEFReaderDispatch, TheImporterTableJoinsTheFamilyListsOnce) {
  const auto& table = nnef_reader::importer_table();  // a bad entry would throw here
  for (const char* name : {"external", "constant", "variable"}) EXPECT_TRUE(table.count(name)) << name;
  // The dispatch tests here depend on this. If tile gets an importer, kTwoOps and the texts
  // expected of the fallback need another operation.
  EXPECT_FALSE(table.count("tile")) << "left to the fallback";
}

TEST(NNEFReaderDispatch, PluginHandlersComeFirstInListOrder) {
  const ModelFolder folder(kTwoOps);
  std::vector<std::string> trace;
  // Both plug-ins define import_tile, and only the first may be called. The factories write to the
  // trace earlier, which is why its last entry is the one compared.
  const Plugin first(&trace, "first", {}, [&](const nnef::Operation& op) { trace.push_back("first imports " + op.name); });
  const Plugin second(&trace, "second", {}, [&](const nnef::Operation& op) { trace.push_back("second imports " + op.name); });
  ConsoleCapture printed;
  LogCapture log;
  NNEFImporter reader(folder.path, "nhwc", {first.op, second.op});
  const ReaderResult r = reader.run();
  EXPECT_EQ(trace.back(), "first imports tile");
  // An empty log shows that the fallback was not reached.
  EXPECT_TRUE(log.records().empty());
  EXPECT_TRUE(r.graph.has_node("x"));
  // A handler is responsible for its own nodes. The reader adds none on its behalf and still
  // completes, although y is a declared output.
  EXPECT_FALSE(r.graph.has_node("y")) << "the plug-in added nothing";
  EXPECT_EQ(printed.text(), "Model imported successfully\n");
}

TEST(NNEFReaderDispatch, TheFallbackLogsAndPassesItsInputThrough) {
  const Imported m = import_model(kTwoOps, "nchw");
  // The entire log in order, so an added, missing or moved entry fails the test. Operands and
  // attributes appear in the notation of their records' repr().
  const std::vector<LogRecord> expected = {
      {LogLevel::info, "Unsupported operation: tile"},
      {LogLevel::info, "Generating log for unsupported node: y. Log is located at " + current_log_path()},
      {LogLevel::warning, "Attempting to add unsupported node to graph"},
      {LogLevel::info, "Node name: y"},
      {LogLevel::info, "Operation type: tile"},
      {LogLevel::info, "Input(s): {'input': 'x'}"},
      {LogLevel::info, "Attributes: \n{'repeats': [1, 1, 1, 1]}\n"},
  };
  EXPECT_EQ(m.log, expected);
  // The pass-through node, after the layout pass.
  EXPECT_EQ(m.node("y"), (Record{{"op", "reshape"}, {"input", "x"}, {"shape", IntList{1, 4, 4, 3}},
                                 {"output_shape", IntList{1, 4, 4, 3}}}));
  // The edge comes from the one tensor operand; repeats is an attribute and adds none.
  EXPECT_EQ(m.result.graph.edges(), (std::vector<Graph::Edge>{{"x", "y"}}));
  EXPECT_EQ(m.result.inputs, TextList{"x"});
  EXPECT_EQ(m.result.outputs, TextList{"y"});
  // In the warnings expected next, places count from 0, so external is operation 0 and tile
  // operation 1. The shape is quoted as [1, 3, 4, 4] because the warning is worded before the
  // layout pass, while the node compared above already holds [1, 4, 4, 3].
  EXPECT_EQ(m.printed, "Model imported successfully\n");
  // Said where the user looks: one warning for the operation, one closing warning.
  EXPECT_EQ(m.warnings,
            "WARNING: tile 'y' (operation 1) has no importer: passed through as a reshape of its input 'x', whose "
            "shape [1, 3, 4, 4] it takes (the operation's own result shape is not computed)\n"
            "WARNING: 1 operation without importer was passed through unchanged (their records: " +
                current_log_path() + "): the converted model does not compute what the source model computes\n");
}

// add_n, elu and neg have no QNF layer type of their own: they are written as type none,
// and one warning names each of them (operation, node and place) once the import is done.
TEST(NNEFReaderDispatch, OperationsWrittenAsTypeNoneAreSaidInOneWarning) {
  // The three operations sit at places 1 to 3 and feed one another. The relu after them has a
  // layer type of its own and must not be named.
  const Imported m = import_model(graph_text("x", "s, e, n, r",
                                             "  x = external(shape = [1, 2]);\n"
                                             "  s = add_n([x, x]);\n"
                                             "  e = elu(s, alpha = 1.0);\n"
                                             "  n = neg(e);\n"
                                             "  r = relu(n);"));
  EXPECT_EQ(m.warnings,
            "WARNING: QNF has no layer type for add_n 's' (operation 1), elu 'e' (operation 2), neg 'n' "
            "(operation 3): each is written as a layer of type none, which names no computation. A file holding a "
            "layer of type `none` computes only with the runtime's own handling of that operation.\n");

  // With a single operation the sentence changes to the singular, "it is written as".
  const Imported one = import_model(graph_text("x", "e", "  x = external(shape = [1, 2]);\n  e = elu(x);"));
  EXPECT_THAT(one.warnings, HasSubstr("QNF has no layer type for elu 'e' (operation 1): it is written as"));
  // Without such an operation there must be no warning at all, not one with an empty list.
  const Imported plain = import_model(graph_text("x", "r", "  x = external(shape = [1, 2]);\n  r = relu(x);"));
  EXPECT_EQ(plain.warnings, "");
}

// Covers both refusals of import_unknown(). The operands of copy, select and max have names other
// than "input", so there is nothing to pass on. The operations moments and max_pool_with_index do
// have an "input", but a tile reads their second result, for which the fallback makes no node.
TEST(NNEFReaderDispatch, WhatTheFallbackCannotPassThrough) {
  const struct {
    std::string body;
    const char* error;
  } cases[] = {
      // No "input" operand to pass on.
      {"  x = external(shape = [1, 2]);\n  y = copy(x);",
       "copy is not supported: copy 'y' has no importer, and it cannot be passed through, having no tensor "
       "operand 'input' to pass on"},
      {"  x = external(shape = [1, 2]);\n  y = select(true, x, x);",
       "select is not supported: select 'y' has no importer, and it cannot be passed through, having no tensor "
       "operand 'input' to pass on"},
      {"  x = external(shape = [1, 2]);\n  y = max(x, x);",
       "max is not supported: max 'y' has no importer, and it cannot be passed through, having no tensor "
       "operand 'input' to pass on"},
      // A further result that the model reads.
      {"  x = external(shape = [1, 2]);\n  (a, b) = moments(x, axes = [1]);\n  y = tile(b, repeats = [1, 1]);",
       "moments is not supported: moments 'a' has no importer, and it cannot be passed through, as the model "
       "reads its further result 'b'"},
      {"  x = external(shape = [1, 2, 4, 4]);\n"
       "  (o, i) = max_pool_with_index(x, size = [1, 1, 2, 2]);\n  y = tile(i, repeats = [1, 1, 1, 1]);",
       "max_pool_with_index is not supported: max_pool_with_index 'o' has no importer, and it cannot be passed "
       "through, as the model reads its further result 'i'"},
  };
  for (const auto& c : cases) {
    // The declared output is x in each case, so b and i count as read only through the tile that
    // takes them.
    const ModelFolder folder(graph_text("x", "x", c.body));
    ConsoleCapture printed;
    // Built outside the try: these models load, and the refusal has to come from run().
    NNEFImporter reader(folder.path, "nhwc");
    try {
      reader.run();
      FAIL() << c.body;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(printed.text(), "") << "no success line after a failure";
  }
}

TEST(NNEFReaderDispatch, OperandsAreNodesOrLiterals) {
  // The graph and the operation are filled by hand, so the lookup is tested apart from loading and
  // importing.
  NNEFImporter reader = bare_reader();
  reader.nxgraph.add_node("t", Record{{"op", "external"}, {"output_shape", IntList{1}}});
  nnef::Operation add;
  add.name = "add";
  // Three kinds of operand: the name of an existing node, a literal number, and a name that no
  // node has.
  add.inputs.set("x", "t");
  add.inputs.set("y", 1.0);
  add.inputs.set("z", "missing");
  const Operand x = reader.get_node_from_graph(add, "x");
  EXPECT_TRUE(x.is_node());
  EXPECT_EQ(x.name(), "t");
  x.node().set("seen", true);
  EXPECT_TRUE(reader.nxgraph.node("t").contains("seen")) << "the live record, not a copy";
  const Operand y = reader.get_node_from_graph(add, "y");
  EXPECT_FALSE(y.is_node());
  EXPECT_EQ(y.value(), Value(1.0));
  EXPECT_THROW(y.node(), TypeError);
  // Two different causes give the same exception type: "w" is no parameter of the operation, while
  // "z" is one but names a tensor without a node.
  EXPECT_THROW(reader.get_node_from_graph(add, "w"), KeyError);
  EXPECT_THROW(reader.get_node_from_graph(add, "z"), KeyError);
}

// ---- sources ----

TEST(NNEFReaderSources, ExternalsConstantsAndVariablesWithWeights) {
  // The sources stand alone, with no operation reading them, which is why the graph is expected to
  // have no edges. The label 'dir/i64' also covers a weight file in a subfolder.
  const std::string body =
      "  a = external(shape = [1, 3, 224, 224]);\n"
      "  b = external<integer>(shape = [2]);\n"
      "  c1 = constant(shape = [1, 4], value = [0.5]);\n"
      "  c2 = constant<integer>(shape = [2], value = [3, 7]);\n"
      "  c3 = constant(shape = [], value = [2.5]);\n"
      "  w64 = variable(shape = [2], label = 'w64');\n"
      "  i64 = variable<integer>(shape = [2], label = 'dir/i64');\n"
      "  u64 = variable<integer>(shape = [1], label = 'u64');\n"
      "  h = variable(shape = [2], label = 'h');\n"
      "  s = variable(shape = [], label = 's');";
  // Two half-precision bit patterns, 1 and -2, the values expected of h once it is widened to
  // float32.
  const std::uint16_t halves[] = {0x3c00, 0xc000};
  const Imported m = import_model(
      graph_text("a, b", "a", body), "nhwc",
      {{"w64", NdArray::from_vector<double>({0.25, -1.5})},
       {"dir/i64", NdArray::from_vector<std::int64_t>({-7, 9})},
       {"u64", NdArray::from_vector<std::uint64_t>({5})},
       {"h", NdArray::from_bytes(dtypes::float16, {2}, halves, sizeof halves)},
       {"s", NdArray::from_vector<float>({4.f}, Shape{})}});
  const Graph& g = m.result.graph;
  EXPECT_EQ(g.number_of_edges(), 0u);
  EXPECT_EQ(m.node("a"), (Record{{"op", "external"}, {"shape", IntList{1, 3, 224, 224}},
                                 {"output_shape", IntList{1, 3, 224, 224}}}));
  // Constants: one value fills the shape; [1, N] becomes [N] in the layout pass.
  EXPECT_EQ(m.node("c1").keys(),
            (std::vector<std::string>{"op", "shape", "value", "output_shape", "np_tensor", "np_dtype"}));
  EXPECT_EQ(m.node("c1").at("shape"), Value(IntList{4}));
  // The record keeps the single number as the file gives it, while np_tensor holds it four times,
  // once for each element.
  EXPECT_EQ(m.node("c1").at("value"), Value(DoubleList{0.5}));
  EXPECT_EQ(m.node("c1").at("np_tensor").as_array().to_doubles(), (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(m.node("c1").at("np_dtype"), Value(dtypes::float32));
  EXPECT_EQ(m.node("c2").at("np_tensor").as_array().dtype(), dtypes::int32);
  EXPECT_EQ(m.node("c2").at("np_tensor").as_array().to_doubles(), (std::vector<double>{3, 7}));
  // An empty shape means a single element, so one value is the full count, and the array has rank
  // 0 and not the shape [1].
  EXPECT_EQ(m.node("c3").at("shape"), Value(IntList{}));
  EXPECT_EQ(m.node("c3").at("np_tensor").as_array().shape(), Shape{});
  // Variables: 64-bit types narrowed, float16 widened, others kept; an empty shape stays [], a
  // value of rank 0 as a constant's.
  const struct {
    const char* name;
    DType dtype;
    std::vector<double> values;
    IntList shape;
  } vars[] = {{"w64", dtypes::float32, {0.25, -1.5}, {2}},
              {"i64", dtypes::int32, {-7, 9}, {2}},
              {"u64", dtypes::uint32, {5}, {1}},
              {"h", dtypes::float32, {1, -2}, {2}},
              {"s", dtypes::float32, {4}, {}}};
  // Runs the same checks over all the variables. The values are compared as doubles, so that one
  // table serves each of the types.
  for (const auto& v : vars) {
    SCOPED_TRACE(v.name);
    const Record& node = m.node(v.name);
    // Compared as a list, so the order in which the keys are set counts too.
    EXPECT_EQ(node.keys(), (std::vector<std::string>{"op", "label", "shape", "np_dtype", "np_tensor", "output_shape"}));
    // A variable becomes a node of op "constant", with its label as an extra key.
    EXPECT_EQ(node.at("op"), Value("constant"));
    EXPECT_EQ(node.at("np_dtype"), Value(v.dtype));
    EXPECT_EQ(node.at("np_tensor").as_array().dtype(), v.dtype);
    EXPECT_EQ(node.at("np_tensor").as_array().to_doubles(), v.values);
    EXPECT_EQ(node.at("np_tensor").as_array().shape(), Shape(v.shape.begin(), v.shape.end()));
    EXPECT_EQ(node.at("shape"), Value(v.shape));
    EXPECT_EQ(node.at("output_shape"), Value(v.shape));
  }
  EXPECT_EQ(m.node("i64").at("label"), Value("dir_i64")) << "slashes become underscores";
}

// An integer that int32 does not hold (of a 64-bit or unsigned 32-bit tensor file) is refused,
// naming the variable, its label, its type and the value.
TEST(NNEFReaderSources, SixtyFourBitIntegersThatDoNotFitAreRefused) {
  // The values lie just past a limit: 2^31 is one above the largest int32 and -2^31 - 1 is one
  // below the smallest. The last case shows that unsigned data is held to int32 as well: 2^31 fits
  // uint32 and is still refused. The offending value comes second in three cases and first in one,
  // so a check of the first element alone would not pass.
  const struct {
    NdArray data;
    const char* type;
    const char* value;
  } cases[] = {{NdArray::from_vector<std::int64_t>({1, std::int64_t{1} << 31}), "int64", "2147483648"},
               {NdArray::from_vector<std::int64_t>({-(std::int64_t{1} << 31) - 1, 0}), "int64", "-2147483649"},
               {NdArray::from_vector<std::uint64_t>({0, std::uint64_t{1} << 32}), "uint64", "4294967296"},
               {NdArray::from_vector<std::uint32_t>({0, std::uint32_t{1} << 31}), "uint32", "2147483648"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      // Nothing reads i, yet its data is checked, because variables are imported whether or not
      // they are used.
      import_model(graph_text("x", "x", "  x = external(shape = [1]);\n  i = variable<integer>(shape = [2], label = 'i');"),
                   "nhwc", {{"i", c.data}});
      ADD_FAILURE() << "imported";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Tensor 'i' (label 'i') holds ") + c.type + " values, and its value " +
                                           c.value +
                                           " lies beyond int32, the widest integer type a QNF file stores data in (the "
                                           "converter stores such integers as int32 where every value fits)");
    }
  }
}

TEST(NNEFReaderSources, ConstantValueCountsOtherThanOneOrAllAreRefused) {
  // Three elements accept either one value, which fills them all, or exactly three. Two values fit
  // neither rule.
  const ModelFolder folder(graph_text("x", "x", "  x = external(shape = [1]);\n  c = constant(shape = [3], value = [1.0, 2.0]);"));
  ConsoleCapture quiet;
  // The wrong count does not stop loading; it is found when run() imports the constant.
  NNEFImporter reader(folder.path, "nhwc");
  try {
    reader.run();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Constant 'c' has 2 values for 3 elements"));
  }
}

// Quantised tensor files (item types 2 and 3) hold integers whose real values graph.quant
// gives; read as they are they would be wrong by the scale: refused, naming the variable.
TEST(NNEFReaderSources, QuantisedWeightsAreRefusedNamingTheVariable) {
  for (const std::uint32_t item_type : {2u, 3u}) {
    SCOPED_TRACE(item_type);
    const ModelFolder folder(graph_text("x", "y", "  x = external(shape = [1, 2]);\n"
                                                  "  w = variable(shape = [1, 2], label = 'layer/w');\n"
                                                  "  y = add(x, w);"));
    // The header and its data have to agree, so that the item type is the only reason for refusal:
    // two elements of 8 bits make a data length of 2 bytes.
    testsupport::NNEFTensorHeader header;
    header.extents = {1, 2};
    header.bits = 8;
    header.item_type = item_type;
    header.data_length = 2;
    // Written under the variable's label before the reader is built, as the constructor refuses a
    // folder that lacks a weight file.
    folder.dir.file("model/layer/w.dat", testsupport::nnef_tensor_bytes(header, std::string("\x81\x02", 2)));
    ConsoleCapture quiet;
    NNEFImporter reader(folder.path, "nhwc");
    try {
      reader.run();
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("The variable 'w' (label 'layer/w') holds quantised integers"));
      EXPECT_THAT(e.what(), HasSubstr("graph.quant"));
    }
  }
}

TEST(NNEFReaderSources, VariablesWithoutWeightsGetSeededRandomDataOfTheirType) {
  const ModelFolder folder(graph_text(
      "x", "x",
      "  x = external(shape = [1]);\n  i = variable<integer>(shape = [2, 3], label = 'i');\n"
      "  s = variable(shape = [64], label = 's');\n"
      "  e = variable(shape = [], label = 'e');"));
  // Each call builds a fresh importer, since a run moves the graph out of the one it used. Giving
  // the graph file and not the folder is what asks for random data.
  auto import_alone = [&] {
    ConsoleCapture quiet;
    NNEFImporter reader(folder.path + "/graph.nnef", "nhwc");
    return reader.run().graph;
  };
  seed_global_random(7);
  const Graph g = import_alone();
  // This reference, like `floats` below, points into g, which therefore has to stay alive until
  // the comparison with the second import.
  const NdArray& ints = g.node("i").at("np_tensor").as_array();
  EXPECT_EQ(ints.dtype(), dtypes::int32);
  EXPECT_EQ(ints.shape(), (Shape{2, 3}));
  // Integers are drawn from 0 to 254 and floats from 0 up to but not including 1.
  for (const double v : ints.to_doubles()) EXPECT_TRUE(v >= 0 && v <= 254) << v;
  const NdArray& floats = g.node("s").at("np_tensor").as_array();
  EXPECT_EQ(floats.dtype(), dtypes::float32);
  for (const double v : floats.to_doubles()) EXPECT_TRUE(v >= 0 && v < 1) << v;
  EXPECT_EQ(g.node("e").at("np_tensor").as_array().shape(), Shape{});
  EXPECT_THROW(nnef_reader::random_variable_data("string", {1}), AssertionFailure);
  // Seeding again restarts the sequence. Without it the second import would draw on from where the
  // first one stopped, and the arrays would differ.
  seed_global_random(7);
  const Graph again = import_alone();
  EXPECT_TRUE(array_equal(again.node("s").at("np_tensor").as_array(), floats)) << "the seed decides";
  // A logical variable has no type the file holds, with weights or without.
  const ModelFolder logical(graph_text("x", "x", "  x = external(shape = [1]);\n  l = variable<logical>(shape = [4], label = 'l');"));
  ConsoleCapture quiet;
  // A logical variable loads without complaint; it is refused in run(), when its node would need a
  // type the file can store.
  NNEFImporter reader(logical.path + "/graph.nnef", "nhwc");
  try {
    reader.run();
    ADD_FAILURE() << "imported";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Tensor 'l' (variable node) holds logical values, which a QNF file cannot hold");
  }
}

}  // namespace
}  // namespace kestrova_qnf::nnef_test
