// Construction of the driver: options and attributes, the model-kind test, how readers are
// constructed and run, errors passing through, and the move of constant payloads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestrova_qnf/driver/driver_test_support.hpp"

namespace kestrova_qnf::driver_test {
namespace {

TEST(DriverConstruction, DefaultsAndAttributesAfterConstruction) {
  FakeWorld w;
  auto d = w.make("m.tflite");
  EXPECT_EQ(d.in_format, "nhwc");
  EXPECT_EQ(d.default_shape, (IntList{1, 224, 224, 3}));
  EXPECT_FALSE(d.quantize);
  EXPECT_EQ(d.input_type, "none");
  EXPECT_EQ(d.output_type, "none");
  EXPECT_EQ(d.onnx_input_format, "none");
  EXPECT_NE(d.importer, nullptr);
  EXPECT_EQ(d.kx_nx_graph.nodes(), (TextList{"in", "w", "sum"}));
  EXPECT_EQ(d.orig_inputs, (TextList{"in"}));
  EXPECT_EQ(d.orig_outputs, (TextList{"sum"}));
  EXPECT_TRUE(d.labels.empty());
  EXPECT_EQ(d.tensor_dict.size(), 1u);
  EXPECT_TRUE(d.tensor_dict.contains("w"));
  EXPECT_FALSE(d.optimized);
  EXPECT_EQ(d.skip_optimizations, (TextList{"conv_mul4"}));
  EXPECT_TRUE(d.panel_shuffle.is_none());
  EXPECT_TRUE(d.relabeled_names.empty());
  EXPECT_FALSE(d.quant_tensor);
  EXPECT_FALSE(d.force_quant_tensor);
  EXPECT_FALSE(d.quant_channel);
  EXPECT_EQ(d.activation_datatype, "none");
  EXPECT_EQ(d.transpose_conv_filter_datatype, "none");
  EXPECT_EQ(w.log->runs, 1);
}

TEST(DriverConstruction, GivenOptionsAreStoredAsGiven) {
  FakeWorld w;
  OptimizerOptions o;
  o.skip_optimizations = TextList{};
  o.panel_shuffle = "armv8";
  o.default_shape = IntList{2, 3};
  o.input_type = "int16";  // not checked here: later stages deal with it
  o.output_type = "uint8";
  o.quant_tensor = o.quant_channel = o.force_quant_tensor = true;
  o.activation_datatype = "UINT8";
  o.transpose_conv_filter_datatype = "uint8";
  auto d = w.make("m.tflite", o);
  EXPECT_TRUE(d.skip_optimizations.empty());
  EXPECT_EQ(d.panel_shuffle.as_text(), "armv8");
  EXPECT_EQ(d.default_shape, (IntList{2, 3}));
  EXPECT_EQ(d.input_type, "int16");
  EXPECT_EQ(d.output_type, "uint8");
  EXPECT_TRUE(d.quant_tensor && d.quant_channel && d.force_quant_tensor);
  EXPECT_EQ(d.activation_datatype, "UINT8");
  EXPECT_EQ(d.transpose_conv_filter_datatype, "uint8");
}

TEST(DriverConstruction, ReadersReceiveTheirOptions) {
  auto plugin = std::make_shared<UserOp>();
  OptimizerOptions o;
  o.onnx_input_format = "nchw";
  o.default_shape = IntList{1, 8};
  o.model_input_type = dtypes::uint8;
  o.nnef_format = "nchw";
  o.user_ops = {plugin};

  struct Case {
    std::string path;
    std::set<std::string> accepting;
    std::string reader;
    std::string args;
    bool gets_user_ops;
    bool trims = false;  // the reader takes subgraph names (the other routes refuse them)
  };
  const std::vector<Case> cases = {
      {"m.tflite", {}, "tflite", "['a']->['b', 'c']", false, true},
      {"m.onnx", {}, "onnx", "nchw [1, 8] ['a']->['b', 'c'] uint8", false, true},
      {"m.qnf", {}, "qnf", "", false},
      {"m", {"nnef"}, "nnef", "nchw", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeWorld w;
    w.utils->accepting = c.accepting;
    o.subgraph_names = c.trims ? SubgraphNames{{"a"}, {"b", "c"}} : SubgraphNames{};
    auto d = w.make(c.path, o);
    const ReaderCall& r = w.reader();
    EXPECT_EQ(r.reader, c.reader);
    EXPECT_EQ(r.model, c.path);
    EXPECT_EQ(r.args, c.args);
    EXPECT_EQ(r.user_ops.size(), c.gets_user_ops ? 1u : 0u);
    if (c.gets_user_ops) {
      EXPECT_EQ(r.user_ops.front(), plugin);
    }
  }
}

TEST(DriverConstruction, EmptySubgraphNamesMeanTheWholeModel) {
  FakeWorld w;
  auto d = w.make("m.tflite");
  EXPECT_EQ(w.reader().args, "whole");
}

TEST(DriverConstruction, UnusableModelIsRefusedBeforeAnyRoute) {
  for (const ModelArgument& model :
       {ModelArgument(ModelBytes{}), ModelArgument(GraphDefHandle{})}) {
    FakeWorld w;
    w.with_tensorflow();
    EXPECT_EQ(error_text<ValueError>([&] { w.make(model); }),
              "filename parameter must be a string, GraphDef, or TFLite flatbuffer: <class "
              "'NoneType'>");
    EXPECT_TRUE(w.utils->calls.empty());
    EXPECT_TRUE(w.log->constructed.empty());
  }
}

TEST(DriverConstruction, TFLiteBytesGoStraightToTheTFLiteReaderWithoutTensorFlow) {
  FakeWorld w;  // no framework at all
  const ModelBytes bytes = bytes_of({1, 2, 3});
  OptimizerOptions o;
  o.user_ops = {std::make_shared<UserOp>()};
  o.subgraph_names = {{"x"}, {"y"}};
  auto d = w.make(bytes, o);
  const ReaderCall& r = w.reader();
  EXPECT_EQ(r.reader, "tflite");
  EXPECT_EQ(r.bytes, bytes);  // the very bytes, not a copy
  EXPECT_EQ(r.args, "['x']->['y']");
  EXPECT_TRUE(r.user_ops.empty());
  EXPECT_TRUE(w.utils->calls.empty());
}

TEST(DriverConstruction, GraphDefNeedsTensorFlow) {
  FakeWorld w;
  const auto model = std::make_shared<const GraphDef>();
  const std::string text = error_text<ModuleNotFoundError>([&] { w.make(model); });
  EXPECT_EQ(text.rfind("No module named 'tensorflow' (", 0), 0u) << text;
  EXPECT_TRUE(w.log->constructed.empty());
}

// The NNEF reader is built: a model folder reaches it, and its errors reach the caller.
TEST(DriverConstruction, TheNNEFRouteReachesTheReader) {
  TempDir tmp;
  tmp.file("nnef_model/graph.nnef", "version 1.0;");
  const std::string text = error_text<ValueError>([&] { KestrovaOptimizer d(tmp / "nnef_model"); });
  EXPECT_EQ(text.rfind("syntax error in the graph file '" + (tmp / "nnef_model/graph.nnef") + "': line 1, column 13: ", 0),
            0u)
      << text;
}

// The QNF reader is built in: a ".qnf" path reaches it, and its errors reach the caller.
TEST(DriverConstruction, QNFPathsGoToTheBuiltInReader) {
  TempDir tmp;
  tmp.file("bad.qnf", "not a QNF buffer");
  const std::string missing = error_text<FileNotFoundError>([&] { KestrovaOptimizer d(tmp / "m.qnf"); });
  EXPECT_NE(missing.find("m.qnf"), std::string::npos) << missing;
  const std::string bad = error_text<ValueError>([&] { KestrovaOptimizer d(tmp / "bad.qnf"); });
  EXPECT_NE(bad.find("not a valid QNF model"), std::string::npos) << bad;
}

// A FIFO, whatever its name, is refused before any route opens or probes it (opening one
// with no writer would block the conversion).
TEST(DriverConstruction, AModelThatIsNoRegularFileNorDirectoryIsRefused) {
  TempDir tmp;
  for (const std::string name : {"m.onnx", "m.tflite", "m.tar.gz", "ir"}) {
    SCOPED_TRACE(name);
    const std::string fifo = tmp / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = error_text<ValueError>([&] { KestrovaOptimizer d(fifo); });
    EXPECT_NE(text.find("is neither a regular file nor a directory"), std::string::npos) << text;
  }
}

// The ZIdud reader is built: an IR graph is read (an empty file is an empty graph), and a
// PyTorch model gets as far as the framework test.
TEST(DriverConstruction, TheZIdudRoutesReachTheReader) {
  TempDir tmp;
  tmp.file("ir.pb", "");
  ConsoleCapture capture;
  // The empty graph file reaches the ZIdud reader, which finds nothing to convert in it.
  EXPECT_EQ(error_text<ValueError>([&] { KestrovaOptimizer driver(tmp / "ir"); }),
            "The ZIdud IR model '" + (tmp / "ir") + ".pb' has a graph without nodes, so there is nothing to convert");
  EXPECT_EQ(capture.warnings_text().rfind("WARNING: No weights were found: '" + (tmp / "ir") + ".npy'", 0),
            0u);
  const std::string text = error_text<ModuleNotFoundError>([&] { KestrovaOptimizer d(tmp / "m.pth"); });
  EXPECT_NE(text.find("No module named 'torch'"), std::string::npos) << text;
}

TEST(DriverConstruction, ReaderErrorsReachTheCallerUnchanged) {
  FakeWorld w;
  w.readers = fake_readers(w.log, []() -> ReaderResult {
    throw FileNotFoundError("[Errno 2] No such file or directory: 'm.tflite'");
  });
  EXPECT_EQ(error_text<FileNotFoundError>([&] { w.make("m.tflite"); }),
            "[Errno 2] No such file or directory: 'm.tflite'");

  w.readers = fake_readers(w.log, []() -> ReaderResult { throw ExitRequest(-1, "training"); });
  try {
    w.make("m.tflite");
    ADD_FAILURE() << "no exit request";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), -1);
  }
}

// ---- populate_tensors ----

ReaderResult one_node(const std::string& op, Value payload) {
  ReaderResult r;
  r.graph.add_node(
      "n", Record{{"op", op}, {"output_shape", IntList{1}}, {"np_tensor", std::move(payload)}});
  r.graph.add_node("plain", Record{{"op", "relu"}, {"x", "n"}});
  r.graph.add_edge("n", "plain");
  return r;
}

TEST(PopulateTensors, PayloadsOfEveryKindBecomeArrays) {
  struct Case {
    const char* name;
    Value payload;
    DType dtype;
    Shape shape;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"int_list", IntList{1, 2, 3}, dtypes::int64, {3}, {1, 2, 3}},
      {"double_list", DoubleList{0.5, 1.5}, dtypes::float64, {2}, {0.5, 1.5}},
      {"integer", Value(7), dtypes::int64, {}, {7}},
      {"number", Value(2.5), dtypes::float64, {}, {2.5}},
      {"boolean", Value(true), dtypes::bool_, {}, {1}},
      {"nested", ValueList{IntList{1, 2}, IntList{3, 4}}, dtypes::int64, {2, 2}, {1, 2, 3, 4}},
      {"mixed_numbers", ValueList{Value(1), Value(2.5)}, dtypes::float64, {2}, {1, 2.5}},
      {"empty_list", ValueList{}, dtypes::float64, {0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload may sit on a node that is not a constant: it moves all the same.
    KestrovaOptimizer d(KestrovaOptimizer::FromReaderResult{}, one_node("add", c.payload));
    const NdArray& a = d.tensor_dict.at("n");
    EXPECT_EQ(a.dtype(), c.dtype);
    EXPECT_EQ(a.shape(), c.shape);
    EXPECT_EQ(a.to_doubles(), c.values);
    EXPECT_FALSE(d.kx_nx_graph.node("n").contains("np_tensor"));
    EXPECT_FALSE(d.tensor_dict.contains("plain"));
  }
}

TEST(PopulateTensors, AnArrayPayloadIsKeptWithoutACopy) {
  const NdArray payload = NdArray::from_vector<float>({1, 2});
  KestrovaOptimizer d(KestrovaOptimizer::FromReaderResult{}, one_node("constant", payload));
  EXPECT_TRUE(d.tensor_dict.at("n").shares_storage_with(payload));
}

TEST(PopulateTensors, PayloadsThatAreNotNumbersAreRefusedNamingTheNode) {
  for (const Value& payload : {Value("text"), Value(ValueList{IntList{1, 2}, IntList{3}}),
                               Value(ValueList{Value(1), IntList{2}})}) {
    SCOPED_TRACE(payload.repr());
    const std::string text = error_text<TypeError>([&] {
      KestrovaOptimizer d(KestrovaOptimizer::FromReaderResult{}, one_node("constant", payload));
    });
    EXPECT_NE(text.find("np_tensor of node n"), std::string::npos) << text;
  }
}

TEST(PopulateTensors, NoPayloadLeavesTensorDictEmpty) {
  ReaderResult r;
  r.graph.add_node("a", Record{{"op", "external"}});
  KestrovaOptimizer d(KestrovaOptimizer::FromReaderResult{}, std::move(r));
  EXPECT_EQ(d.tensor_dict.size(), 0u);
  EXPECT_EQ(d.kx_nx_graph.node("a"), (Record{{"op", "external"}}));
}

}  // namespace
}  // namespace kestrova_qnf::driver_test
