// Hostile and broken models end in clear errors of the converter's kinds, never in a crash
// or an allocation the file did not pay for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/onnx_reader/model_parse.hpp"
#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

ModelBytes with_initializer(const onnx::TensorProto& t) {
  ONNXModelBuilder b;
  b.initializer(t);
  b.output(t.name());
  return b.finish();
}

TEST(ONNXMalformedModel, InitializersThatDoNotHoldTheirDims) {
  struct Case {
    const char* what;
    onnx::TensorProto tensor;
    const char* message;  // a part of the ValueError's text
  };
  onnx::TensorProto odd_complex;
  odd_complex.set_name("w");
  odd_complex.set_data_type(TP::COMPLEX64);
  odd_complex.add_float_data(1.0f);
  const std::int64_t big = std::int64_t{1} << 40;
  const std::vector<Case> cases = {
      {"raw bytes not whole elements", tensor_bytes("w", TP::FLOAT, {}, {1, 2, 3}),
       "3 bytes of raw data"},
      {"raw bytes short of the dims", tensor<float>("w", {2, 3}, {1, 2, 3, 4, 5}),
       "holds 5 values, but its dims [2, 3] ask for 6"},
      {"typed values short of the dims", tensor<float>("w", {4}, {1, 2}, Storage::typed),
       "holds 2 values, but its dims [4] ask for 4"},
      {"dims without any data", tensor<float>("w", {big, 4}, {}), "holds 0 values"},
      {"a negative dimension", tensor<float>("w", {-1, 2}, {1, 2}), "negative dimension (-1)"},
      {"dims whose product overflows", tensor<float>("w", {big, big, big}, {1}), "overflows"},
      {"bytes of the product overflow", tensor<float>("w", {std::int64_t{1} << 62}, {1}),
       "overflows"},
      {"an odd count of complex parts", odd_complex, "odd number of values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = import_error<ValueError>(with_initializer(c.tensor));
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find("'w'"), std::string::npos) << text;
  }
}

TEST(ONNXMalformedModel, ExternalDataIsRefusedAndNoPathIsOpened) {
  for (const bool location_only : {true, false}) {
    onnx::TensorProto t = tensor<float>("weights", {2}, {}, Storage::typed);
    if (location_only) {
      t.set_data_location(TP::EXTERNAL);
    } else {
      auto* entry = t.add_external_data();
      entry->set_key("location");
      entry->set_value("../../etc/passwd");
    }
    const std::string text = import_error<ValueError>(with_initializer(t));
    EXPECT_NE(text.find("Tensor 'weights' keeps its data outside the model file"),
              std::string::npos)
        << text;
  }
}

TEST(ONNXMalformedModel, ElementTypesWithoutAnArray) {
  EXPECT_EQ(import_error<ValueError>(with_initializer(tensor_bytes("w", 0, {1}, {0}))),
            "Tensor 'w' holds elements of type unknown (code 0), which the converter cannot import");
  EXPECT_EQ(import_error<ValueError>(with_initializer(tensor_bytes("w", 99, {1}, {0}))),
            "Tensor 'w' holds elements of type unknown (code 99), which the converter cannot import");
  // bfloat16 values have odd bytes here: no whole elements.
  EXPECT_NE(import_error<ValueError>(with_initializer(tensor_bytes("w", 16, {1}, {0, 0, 0})))
                .find("Tensor 'w' has 3 bytes of raw data"),
            std::string::npos);
  onnx::TensorProto text;
  text.set_name("labels");
  text.set_data_type(TP::STRING);
  text.add_string_data("cat");
  EXPECT_NE(import_error<TypeError>(with_initializer(text)).find("'labels' holds strings"),
            std::string::npos);
}

TEST(ONNXMalformedModel, BytesThatAreNoModel) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 8, 8});
  b.initializer(tensor<float>("w", {64}, std::vector<float>(64, 1.0f)));
  b.node("Add", {"x", "w"}, {"y"});
  b.output("y");
  const ModelBytes whole = b.finish();
  // Cut inside the initializer's raw data: the message is truncated.
  const auto cut = std::make_shared<const std::vector<std::uint8_t>>(
      whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(whole->size() - 40));
  EXPECT_NE(import_error<ValueError>(cut).find("not a valid ONNX model"), std::string::npos);
  for (const std::string& garbage : {std::string("\xff\xff\xff\xff", 4), std::string("GIF89a")}) {
    const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(garbage.begin(), garbage.end());
    EXPECT_NE(import_error<ValueError>(bytes).find("not a valid ONNX model"), std::string::npos);
  }
}

TEST(ONNXMalformedModel, NamesMustBeUTF8) {
  const std::string bad("x\xc3", 2);
  ONNXModelBuilder input;
  input.input(bad, TP::FLOAT, {2});
  ONNXModelBuilder node;
  node.input("x", TP::FLOAT, {2});
  node.node("Relu", {"x"}, {bad});
  ONNXModelBuilder op;
  op.input("x", TP::FLOAT, {2});
  op.node(std::string("Re\xff", 3), {"x"}, {"y"});
  for (auto* b : {&input, &node, &op}) {
    EXPECT_NE(import_error<ValueError>(b->finish()).find("not valid UTF-8"), std::string::npos);
  }
}

ModelBytes testdata_file(const std::string& relative) {
  const char* root = std::getenv("KQ_TESTDATA");
  if (root == nullptr) throw std::runtime_error("KQ_TESTDATA is not set (run through ctest)");
  std::ifstream in(std::string(root) + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + relative);
  return std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
}

// Graphs that break ONNX's rules on names are refused naming the node and the tensor (never a
// bare internal key), before anything is imported under the wrong definition.
TEST(ONNXMalformedModel, RefusalsNameTheNodeAndTheTensor) {
  struct Case {
    const char* what;
    std::function<ModelBytes()> model;
    std::string message;  // the whole text, or a part of it when `part`
    bool part = false;
  };
  const auto relu_of = [](const std::string& in) {
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 4});
    b.node("Relu", {in}, {"y"});
    b.output("y");
    return b.finish();
  };
  const std::vector<Case> cases = {
      {"a node reads a tensor nothing defines (the graph input renamed)",
       [] { return testdata_file("findings/onnx_node_reads_undefined_x.onnx"); },
       "node 0 (Relu) reads 'x', which no input, initializer or node defines"},
      {"a weight given only as a sparse initializer",
       [] {
         ONNXModelBuilder b;
         b.input("x", TP::FLOAT, {1, 2});
         auto* sparse = b.graph().add_sparse_initializer();
         *sparse->mutable_values() = tensor<float>("W", {1}, {3});
         *sparse->mutable_indices() = tensor<std::int64_t>("W_indices", {1}, {0});
         sparse->add_dims(2);
         sparse->add_dims(2);
         b.node("MatMul", {"x", "W"}, {"y"}).set_name("mm");
         b.output("y");
         return b.finish();
       },
       "node 0 (MatMul 'mm') reads 'W', which the model gives only as a sparse initializer; the "
       "converter does not read sparse initializers (store the tensor as a dense initializer)"},
      {"a node listed before the node that computes its input",
       [] {
         ONNXModelBuilder b;
         b.input("x", TP::FLOAT, {1, 4});
         b.node("Relu", {"a"}, {"y"});
         b.node("Sigmoid", {"x"}, {"a"});
         b.output("y");
         return b.finish();
       },
       "node 0 (Relu 'y_node') reads 'a' before node 1 (Sigmoid 'a_node') computes it; an ONNX graph "
       "lists its nodes in topological order"},
      {"two nodes define one tensor",
       [] {
         ONNXModelBuilder b;
         b.input("x", TP::FLOAT, {1, 4});
         b.node("Mul", {"x", "x"}, {"t"});
         b.node("Add", {"x", "x"}, {"t"});
         b.node("Sub", {"t", "t"}, {"y"});
         b.output("y");
         return b.finish();
       },
       "Tensor 't' is defined twice, as node 0 (Mul 't_node') and as an output of node 1 (Add "
       "'t_node'); an ONNX graph defines each tensor once"},
      {"an initializer and a node share a name",
       [] {
         ONNXModelBuilder b;
         b.input("x", TP::FLOAT, {1, 4});
         b.initializer(tensor<float>("w", {4}, {1, 2, 3, 4}));
         b.node("Relu", {"x"}, {"w"}).set_name("act");
         b.node("Add", {"x", "w"}, {"y"});
         b.output("y");
         return b.finish();
       },
       "Tensor 'w' is defined twice, as an initializer and as an output of node 0 (Relu 'act'); an "
       "ONNX graph defines each tensor once"},
      {"a node output that is also a graph input",
       [] {
         ONNXModelBuilder b;
         b.input("x", TP::FLOAT, {1, 4});
         b.node("Relu", {"x"}, {"x"});
         b.output("x");
         return b.finish();
       },
       "Tensor 'x' is defined twice, as a graph input and as an output of node 0 (Relu 'x_node')", true},
      {"an input the operator needs left empty", [&] { return relu_of(""); },
       "node 0 (Relu 'y_node'): input 0 is empty (the mark of an omitted optional input), but Relu "
       "needs it"},
      {"a model output nothing defines",
       [] {
         ONNXModelBuilder b;
         b.input("x", TP::FLOAT, {1, 4});
         b.node("Relu", {"x"}, {"y"});
         b.output("y");
         b.output("ghost");
         return b.finish();
       },
       "Model output 'ghost' is defined by no node, and is no input or initializer of the model"},
      {"a model output without a name",
       [] {
         ONNXModelBuilder b;
         b.input("x", TP::FLOAT, {1, 4});
         b.node("Relu", {"x"}, {"y"});
         b.output("");
         return b.finish();
       },
       "Model output 0 has an empty name; an output names the tensor it delivers"},
      {"a computed tensor without elements, laid out as NHWC: the model's shape is quoted",
       [] {
         ONNXModelBuilder b;
         b.input("x", TP::FLOAT, {1, 3, 5, 6});
         b.initializer(tensor<float>("w", {4, 3, 1, 1}, std::vector<float>(12, 0.5f)));
         b.initializer(tensor<std::int64_t>("starts", {1}, {2}));
         b.initializer(tensor<std::int64_t>("ends", {1}, {2}));
         b.initializer(tensor<std::int64_t>("axes", {1}, {3}));
         b.node("Conv", {"x", "w"}, {"c"});
         b.node("Slice", {"c", "starts", "ends", "axes"}, {"e"});
         b.node("Relu", {"e"}, {"y"});
         b.output("y");
         return b.finish();
       },
       "of shape [1, 4, 5, 0] holds no element", true},
      {"a ConstantOfShape larger than any array",
       [] {
         ONNXModelBuilder b;
         b.input("x", TP::FLOAT, {1, 4});
         b.initializer(tensor<std::int64_t>("s", {4}, {1, 300000, 300000, 3}));
         b.node("ConstantOfShape", {"s"}, {"c"}).set_name("fill");
         b.node("Add", {"x", "c"}, {"y"});
         b.output("y");
         return b.finish();
       },
       "node 0 (ConstantOfShape 'fill'): its result, an array of shape (1, 300000, 300000, 3) is too "
       "large: it would hold more than the 8589934592 bytes an array may hold",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = import_error<ValueError>(c.model());
    if (c.part) {
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.message);
    }
  }
}

// A model with nothing to convert (an empty file, which parses as a model without a graph; a
// graph that lists no outputs) is refused naming the model and what it lacks, where it would
// otherwise become a file without layers or outputs.
TEST(ONNXMalformedModel, AModelWithNothingToConvertIsRefusedNamingWhatItLacks) {
  testsupport::TempDir dir;
  ONNXModelBuilder no_outputs;
  no_outputs.input("x", TP::FLOAT, {1, 3});
  const ModelBytes graph_without_outputs = no_outputs.finish();
  const struct {
    const char* what;
    ModelBytes bytes;
    std::string file;
    std::string missing;
  } cases[] = {
      {"an empty file", std::make_shared<const std::vector<std::uint8_t>>(), "empty_file.onnx", "no graph"},
      {"a graph without outputs", graph_without_outputs, "graph_without_outputs.onnx", "no graph outputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(import_error<ValueError>(c.bytes),
              "The ONNX model has " + c.missing + ", so there is nothing to convert");
    const std::string path = dir / c.file;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes->data()), static_cast<std::streamsize>(c.bytes->size()));
    ConsoleCapture quiet;
    try {
      ONNXImporter(path).run();
      ADD_FAILURE() << "converted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "The ONNX model '" + path + "' has " + c.missing +
                                           ", so there is nothing to convert");
    }
  }
  // Outputs requested by name give the graph its outputs.
  ReaderOptions cut;
  cut.subgraph_names = SubgraphNames{{}, {"x"}};
  EXPECT_EQ(Imported(graph_without_outputs, cut).result.outputs, (std::vector<std::string>{"x"}));
}

// A model of 2 GiB or more is refused in the same words whether it is read from a file or
// given in memory: the limit, and where such models keep their weights.
TEST(ONNXMalformedModel, AModelOfTwoGiBIsRefusedInOneTextOnBothPaths) {
  testsupport::TempDir dir;
  const std::string path = dir / "big.onnx";
  const std::uint64_t size = std::uint64_t{2} << 30;
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: nothing written
    ::close(fd);
  }
  const std::string tail =
      " is 2147483648 bytes: protobuf reads an ONNX model of at most 2147483647 bytes (2 GiB - 1). "
      "Models of 2 GiB or more keep their weights as external data (files beside the .onnx file), "
      "which the converter does not read";
  try {
    ONNXImporter reader(path);
    ADD_FAILURE() << "converted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The ONNX model '" + path + "'" + tail);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  try {
    onnx_reader::parse_model(nullptr, {static_cast<const std::uint8_t*>(mapped), size}, false);
    ADD_FAILURE() << "parsed";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The ONNX model" + tail);
  }
  ::munmap(mapped, size);
}

// A constant within what an array may hold but over the conversion's budget names the node
// that makes it and the budget.
TEST(ONNXMalformedModel, AConstantOverTheBudgetNamesItsNode) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  b.initializer(tensor<std::int64_t>("s", {4}, {1, 3000, 3000, 30}));
  b.node("ConstantOfShape", {"s"}, {"c"});
  b.node("Add", {"x", "c"}, {"y"});
  b.output("y");
  BudgetScope scope(std::make_shared<AllocationBudget>(std::uint64_t{256} << 20, 16));
  const std::string text = import_error<ValueError>(b.finish());
  EXPECT_NE(text.find("ConstantOfShape 'c'"), std::string::npos) << text;
  EXPECT_NE(text.find("over the budget of"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
