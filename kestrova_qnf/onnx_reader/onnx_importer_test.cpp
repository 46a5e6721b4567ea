// The reader's frame: construction, the element-type table, run()'s count lines and names,
// and the closing of open batches.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

namespace fs = std::filesystem;

TEST(ONNXTypeMap, HoldsTheFifteenSchemaTypes) {
  const std::vector<std::pair<std::int64_t, DType>> expected = {
      {1, dtypes::float32},    {2, dtypes::uint8},       {3, dtypes::int8},
      {4, dtypes::uint16},     {5, dtypes::int16},       {6, dtypes::int32},
      {7, dtypes::int64},      {8, dtypes::object},      {9, dtypes::bool_},
      {10, dtypes::float16},   {11, dtypes::float64},    {12, dtypes::uint32},
      {13, dtypes::uint64},    {14, dtypes::complex64},  {15, dtypes::complex128}};
  EXPECT_EQ(onnx_type_map().size(), expected.size());
  for (const auto& [code, type] : expected) EXPECT_EQ(onnx_type(code), type) << code;
  for (const std::int64_t code : {0, 16, 17, -1}) {
    try {
      onnx_type(code);
      ADD_FAILURE() << code;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), std::to_string(code));
    }
  }
}

ModelBytes relu_model() {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 4, 4});
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  return b.finish();
}

TEST(ONNXImporterConstruction, DefaultsAndOptions) {
  const ONNXImporter plain(relu_model());
  EXPECT_EQ(plain.input_format, "none");
  EXPECT_EQ(plain.batch, 1);
  EXPECT_EQ(plain.default_shape, (IntList{1, 224, 224, 3}));
  EXPECT_TRUE(plain.trim_input_names.empty());
  EXPECT_TRUE(plain.trim_output_names.empty());
  EXPECT_EQ(plain.model_input_type, dtypes::float32);
  EXPECT_EQ(plain.nxgraph.number_of_nodes(), 0u);

  const ONNXImporter given(relu_model(), "nchw", 4, IntList{1, 8}, SubgraphNames{{"a"}, {"b"}},
                           dtypes::uint8);
  EXPECT_EQ(given.input_format, "nchw");
  EXPECT_EQ(given.batch, 4);
  EXPECT_EQ(given.default_shape, (IntList{1, 8}));
  EXPECT_EQ(given.trim_input_names, (TextList{"a"}));
  EXPECT_EQ(given.trim_output_names, (TextList{"b"}));
  EXPECT_EQ(given.model_input_type, dtypes::uint8);
}

TEST(ONNXImporterConstruction, FromAFileOrBytes) {
  const fs::path dir = fs::temp_directory_path() / ("kq_onnx_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const ModelBytes bytes = relu_model();
  // Any path is read as a file, whatever its ending.
  const fs::path file = dir / "model.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  {
    ConsoleCapture capture;
    ONNXImporter from_file(file.string());
    const ReaderResult r = from_file.run();
    EXPECT_EQ(r.outputs, (std::vector<std::string>{"y"}));
    EXPECT_EQ(r.graph.node("y").at("op").as_text(), "relu");
  }
  EXPECT_THROW(ONNXImporter((dir / "missing.onnx").string()), FileNotFoundError);
  EXPECT_THROW(ONNXImporter(dir.string()), ValueError);  // a directory
  fs::remove_all(dir);
}

TEST(ONNXImporterConstruction, BytesThatDoNotParseAreAValueError) {
  const std::string text = "not a model";
  const auto garbage = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  try {
    ONNXImporter reader(garbage);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("not a valid ONNX model"), std::string::npos);
  }
  EXPECT_THROW(ONNXImporter(ModelBytes{}), ValueError);
}

// Empty bytes parse as a model without a graph: nothing to convert, refused (a file of no
// layers was written before; malformed_model_test has the file's path named too).
TEST(ONNXImporterRun, EmptyBytesAreRefused) {
  EXPECT_EQ(import_error<ValueError>(std::make_shared<const std::vector<std::uint8_t>>()),
            "The ONNX model has no graph, so there is nothing to convert");
}

// The model's count is of its nodes alone (not its inputs and initializers).
TEST(ONNXImporterRun, CountsModelNodesThenGraphNodesBeforeAndAfterCleanUp) {
  // 2 graph inputs, 3 initializers, 10 nodes; the second input feeds nothing, and stays an
  // input of the file.
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2});
  b.input("unused", TP::FLOAT, {1, 2});
  for (const char* w : {"a", "b", "c"}) b.initializer(tensor<float>(w, {2}, {1, 2}));
  b.node("Add", {"x", "a"}, {"n1"});
  b.node("Add", {"n1", "b"}, {"n2"});
  b.node("Add", {"n2", "c"}, {"n3"});
  for (int i = 4; i <= 10; ++i) {
    b.node("Relu", {"n" + std::to_string(i - 1)}, {"n" + std::to_string(i)});
  }
  b.output("n10");
  Imported m(b.finish());
  EXPECT_EQ(m.printed, (std::vector<std::string>{"ONNX model has 10 nodes",
                                                 "Imported model has 15 nodes",
                                                 "Cleaned model has 15 nodes"}));
  EXPECT_EQ(m.result.inputs, (std::vector<std::string>{"x", "unused"}));
  EXPECT_EQ(m.result.outputs, (std::vector<std::string>{"n10"}));
  EXPECT_TRUE(m.graph().has_node("unused"));
}

// A weight listed among the graph inputs (as models of IR version 3 and older do) stays the
// constant it is and is no model input, which a warning says.
TEST(ONNXImporterRun, AnInitializerListedAsInputIsNoModelInput) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3});
  b.input("w", TP::FLOAT, {3});
  b.initializer(tensor<float>("w", {3}, {1, 2, 3}));
  b.node("Add", {"x", "w"}, {"y"});
  b.output("y");
  Imported m(b.finish());
  EXPECT_EQ(m.printed.front(), "ONNX model has 1 nodes");
  EXPECT_EQ(m.warned, (std::vector<std::string>{
                          "WARNING: Model input 'w' also has an initializer: it becomes the constant the "
                          "initializer holds and is no input of the converted model"}));
  EXPECT_EQ(m.result.inputs, (std::vector<std::string>{"x"}));
  const Record& w = m.node("w");
  EXPECT_EQ(w.at("op").as_text(), "constant");
  EXPECT_EQ(w.at("np_tensor").as_array().to_doubles(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x", "w", "y"}));
}

TEST(ONNXImporterRun, BatchClosesTheFirstOpenDimension) {
  ONNXModelBuilder b;
  b.input("image", TP::FLOAT, {"N", 3, 224, 224});
  b.input("sequence", TP::FLOAT, {"N", 5, 3});
  b.node("Relu", {"image"}, {"a"});
  b.node("Relu", {"sequence"}, {"b"});
  b.output("a");
  b.output("b");
  for (const std::int64_t batch : {1, 4}) {
    ReaderOptions o;
    o.batch = batch;
    Imported m(b.finish(), o);
    EXPECT_EQ(m.node("image").at("output_shape").as_int_list(), (IntList{batch, 3, 224, 224}));
    EXPECT_EQ(m.node("a").at("output_shape").as_int_list(), (IntList{batch, 3, 224, 224}));
    EXPECT_EQ(m.node("sequence").at("output_shape").as_int_list(), (IntList{batch, 5, 3}));
  }
}

// The batch size closes an open batch where the input is read, so every shape computed from
// it is the closed one: a Transpose that moves the batch off axis 0, a Concat that joins
// along it (its extents add up), a Flatten, Gather or Slice over it (the slice's end is the
// batch), and a cut input whose recorded shape leaves the batch open, said with the model
// inputs.
TEST(ONNXImporterRun, TheBatchSizeClosesAnOpenBatchBeforeAnyNodeReadsIt) {
  using V = std::vector<std::int64_t>;
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {"N", 5, 3});
  b.input("w", TP::FLOAT, {"N", 2});
  b.initializer(tensor<std::int64_t>("last", {}, V{-1}));
  b.initializer(tensor<std::int64_t>("starts", {1}, V{0}));
  b.initializer(tensor<std::int64_t>("ends", {1}, V{1}));
  b.initializer(tensor<std::int64_t>("axes", {1}, V{1}));
  b.node("Transpose", {"x"}, {"t"}, {attribute("perm", V{1, 0, 2})});
  b.node("Concat", {"t", "t"}, {"c"}, {attribute("axis", std::int64_t{1})});
  b.node("Concat", {"x", "x"}, {"j"}, {attribute("axis", std::int64_t{0})});
  b.node("Flatten", {"t"}, {"f"}, {attribute("axis", std::int64_t{2})});
  b.node("Gather", {"x", "last"}, {"g"}, {attribute("axis", std::int64_t{0})});
  b.node("Slice", {"x", "starts", "ends", "axes"}, {"s"});
  b.node("Relu", {"w"}, {"r"});
  b.node("Exp", {"r"}, {"n"});
  {
    // What the model records for r: an open batch.
    ONNXModelBuilder recorded;
    *b.graph().add_value_info() = recorded.input("r", TP::FLOAT, {"N", 2});
  }
  for (const char* out : {"c", "j", "f", "g", "s", "n"}) b.output(out);
  const ModelBytes model = b.finish();
  for (const std::int64_t batch : {1, 3}) {
    SCOPED_TRACE(batch);
    ReaderOptions o;
    o.batch = batch;
    o.subgraph_names = SubgraphNames{{"x", "r"}, {}};
    AsImported m(model, o);
    EXPECT_EQ(m.node("x").at("output_shape").as_int_list(), (IntList{batch, 5, 3}));
    EXPECT_EQ(m.node("t").at("output_shape").as_int_list(), (IntList{5, batch, 3}));
    EXPECT_EQ(m.node("c").at("output_shape").as_int_list(), (IntList{5, 2 * batch, 3}));
    EXPECT_EQ(m.node("j").at("output_shape").as_int_list(), (IntList{2 * batch, 5, 3}));
    EXPECT_EQ(m.node("f").at("output_shape").as_int_list(), (IntList{5 * batch, 3}));
    EXPECT_EQ(m.node("g").at("output_shape").as_int_list(), (IntList{5, 3}));
    EXPECT_EQ(m.node("s").at("output_shape").as_int_list(), (IntList{batch, 1, 3}));
    EXPECT_EQ(m.node("s").at("end").as_int_list(), (IntList{batch, 1, 3}));
    EXPECT_EQ(m.node("r").at("output_shape").as_int_list(), (IntList{batch, 2}));
    EXPECT_EQ(m.warned, (std::vector<std::string>{fmt::format(
                            "WARNING: The model leaves the batch dimension of inputs 'x', 'r' open; the converted "
                            "model takes a batch of {}",
                            batch)}));
  }
}

// No shape of the graph is left open: one that is (a fault of a step that lost the closed
// extent) is refused naming the node, never closed by taking one of its entries for the batch.
TEST(ONNXImporterRun, AShapeLeftOpenIsRefusedNamingTheNode) {
  ONNXImporter reader(std::make_shared<const std::vector<std::uint8_t>>(), "none", 1);
  reader.nxgraph.add_node("c", Record{{"op", "constant"}, {"output_shape", IntList{3, 4}}});
  reader.nxgraph.add_node("s", Record{{"op", "slice"},
                                      {"output_shape", IntList{4, -1}},
                                      {"begin", IntList{0, -1}}});
  try {
    reader.check_shapes_closed();
    ADD_FAILURE() << "no error";
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The ONNX reader gave node 's' (slice) the shape [4, -1], with an open "
                                          "extent",
                                          0),
              0u)
        << e.what();
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
