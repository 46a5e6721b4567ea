// Writer -> reader -> writer: a file read back and written again keeps its layers, their
// operands, parameters and constant data (the fields qnf_differences compares), on graphs
// that use every layer type the reader reads back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/model_writer/writer_test_support.hpp"
#include "kestrova_qnf/qnf_reader/qnf_test_support.hpp"
#include "testsupport/qnf_file_compare.hpp"

namespace kestrova_qnf::qnf_test {
namespace {

using writer_test::FakeDriver;

std::vector<std::uint8_t> write(FakeDriver& driver) {
  ConsoleCapture quiet;
  KestrovaExporter writer(driver, "round_trip");
  const FileBytes bytes = writer.run();
  return {bytes.data(), bytes.data() + bytes.size()};
}

// The file read back into a driver as the conversion driver holds it: constant payloads
// moved into tensor_dict.
std::unique_ptr<FakeDriver> read_back(const std::vector<std::uint8_t>& file) {
  ReaderResult r = reader_of(file)->run();
  auto driver = std::make_unique<FakeDriver>();
  driver->orig_inputs = r.inputs;
  driver->orig_outputs = r.outputs;
  for (const auto& [name, record] : r.graph.nodes_with_data()) {
    if (const Value* payload = record->get("np_tensor")) {
      driver->tensor_dict.set(name, payload->as_array());
      record->erase("np_tensor");
    }
  }
  driver->kx_nx_graph = std::move(r.graph);
  return driver;
}

// A graph under construction: constants go to the graph and to tensor_dict at once.
struct GraphBuilder {
  FakeDriver driver;
  void input(const std::string& name, IntList shape) {
    driver.node(name, Record{{"op", "external"}, {"output_shape", shape}});
    driver.orig_inputs.push_back(name);
  }
  void constant(const std::string& name, const NdArray& array) {
    driver.node(name, Record{{"op", "constant"}, {"output_shape", IntList(array.shape())}});
    driver.tensor_dict.set(name, array);
  }
  // Adds the node and an edge from every operand it names.
  void op(const std::string& name, Record keys, const std::vector<std::string>& operands) {
    driver.node(name, keys);
    for (const auto& operand : operands) driver.edge(operand, name);
  }
  void output(const std::string& name) { driver.orig_outputs.push_back(name); }
};

NdArray floats(Shape shape, float start = 0.25f) {
  std::vector<float> v(static_cast<std::size_t>(checked_numel(shape)));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + 0.5f * static_cast<float>(i);
  return NdArray::from_vector(v, shape);
}

void expect_round_trip(FakeDriver& first_driver, std::size_t expected_layers) {
  const std::vector<std::uint8_t> first = write(first_driver);
  const auto second_driver = read_back(first);
  const std::vector<std::uint8_t> second = write(*second_driver);
  EXPECT_EQ(testsupport::qnf_differences(first, second), "");
  flatbuffers::Verifier verifier(second.data(), second.size());
  ASSERT_TRUE(kestrova::qnfx::VerifyModelBuffer(verifier));
  EXPECT_EQ(kestrova::qnfx::GetModel(second.data())->Layers()->size(), expected_layers);
}

TEST(QNFRoundTrip, WindowAndLayoutLayers) {
  GraphBuilder g;
  g.input("x", {1, 4, 4, 3});
  g.op("pad", Record{{"op", "pad"}, {"input", "x"}, {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 1, 1, 0}},
                     {"value", 0.0}, {"fusible", true}, {"output_shape", IntList{1, 6, 6, 3}}}, {"x"});
  g.constant("w", floats({3, 3, 3, 3}));
  g.constant("bias", floats({3}, -1.0f));
  g.op("conv", Record{{"op", "conv"}, {"input", "pad"}, {"filter", "w"}, {"bias", "bias"},
                      {"stride", IntList{1, 1}}, {"dilation", IntList{2, 2}}, {"groups", 1},
                      {"activation", "relu"}, {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 0, 0, 0}},
                      {"output_shape", IntList{1, 3, 3, 3}}},
       {"pad", "w", "bias"});
  g.op("avg", Record{{"op", "avg_pool"}, {"input", "conv"}, {"size", IntList{2, 2}}, {"stride", IntList{1, 1}},
                     {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 0, 0, 0}},
                     {"output_shape", IntList{1, 3, 3, 3}}},
       {"conv"});
  g.op("max", Record{{"op", "max_pool"}, {"input", "conv"}, {"size", IntList{1, 3, 3, 1}},
                     {"stride", IntList{1, 1, 1, 1}}, {"output_shape", IntList{1, 1, 1, 3}}},
       {"conv"});
  g.op("nchw", Record{{"op", "transpose"}, {"input", "avg"}, {"axes", IntList{0, 3, 1, 2}},
                      {"output_shape", IntList{1, 3, 3, 3}}},
       {"avg"});
  g.op("strided", Record{{"op", "slice"}, {"input", "nchw"}, {"axes", IntList{2, 3}}, {"begin", IntList{0, 0}},
                         {"end", IntList{3, 3}}, {"strides", IntList{2, 2}}, {"output_shape", IntList{1, 3, 2, 2}}},
       {"nchw"});
  g.op("plain", Record{{"op", "slice"}, {"input", "nchw"}, {"axes", IntList{2, 3}}, {"begin", IntList{1, 1}},
                       {"end", IntList{3, 3}}, {"output_shape", IntList{1, 3, 2, 2}}},
       {"nchw"});
  g.op("joined", Record{{"op", "concat"}, {"values", TextList{"strided", "plain", "strided"}}, {"axis", 1},
                        {"output_shape", IntList{1, 9, 2, 2}}},
       {"strided", "plain"});
  g.op("flat", Record{{"op", "reshape"}, {"input", "joined"}, {"output_shape", IntList{1, 36}}}, {"joined"});
  g.output("flat");
  g.output("max");
  expect_round_trip(g.driver, 12);
}

TEST(QNFRoundTrip, ElementwiseMatmulReductionAndNormalisationLayers) {
  GraphBuilder g;
  g.input("x", {1, 2, 2, 4});
  g.constant("k", floats({1, 2, 2, 4}));
  g.constant("ints", NdArray::from_vector(std::vector<std::int32_t>{1, -2, 3, -4}, Shape{4}));
  g.constant("bytes", NdArray::from_vector(std::vector<std::uint8_t>{0, 7, 255, 1}, Shape{2, 2}));
  const std::vector<std::pair<const char*, const char*>> binary = {
      {"add", "add"}, {"sub", "sub"}, {"mul", "mul"}, {"div", "div"}};
  std::string last = "x";
  for (const auto& [name, op] : binary) {
    g.op(name, Record{{"op", op}, {"x", last}, {"y", "k"}, {"output_shape", IntList{1, 2, 2, 4}}}, {last, "k"});
    last = name;
  }
  g.op("square", Record{{"op", "mul"}, {"x", last}, {"y", last}, {"output_shape", IntList{1, 2, 2, 4}}}, {last});
  last = "square";
  for (const char* op : {"abs", "sqrt", "sigmoid", "tanh", "relu", "relu6"}) {
    g.op(op, Record{{"op", op}, {"x", last}, {"output_shape", IntList{1, 2, 2, 4}}}, {last});
    last = op;
  }
  g.op("rsqrt", Record{{"op", "rsqrt"}, {"x", last}, {"epsilon", 0.00001}, {"output_shape", IntList{1, 2, 2, 4}}},
       {last});
  g.op("rsqrt_int", Record{{"op", "rsqrt"}, {"x", "rsqrt"}, {"epsilon", 0}, {"output_shape", IntList{1, 2, 2, 4}}},
       {"rsqrt"});
  g.op("softmax", Record{{"op", "softmax"}, {"x", "rsqrt_int"}, {"axes", IntList{3}},
                         {"output_shape", IntList{1, 2, 2, 4}}},
       {"rsqrt_int"});
  g.op("padded", Record{{"op", "pad"}, {"input", "softmax"}, {"head", IntList{0, 0, 0, 1}},
                        {"tail", IntList{0, 0, 0, 1}}, {"value", 2}, {"output_shape", IntList{1, 2, 2, 6}}},
       {"softmax"});
  g.constant("m", floats({6, 3}));
  g.op("product", Record{{"op", "matmul"}, {"A", "padded"}, {"B", "m"}, {"transposeA", false},
                         {"transposeB", true}, {"output_shape", IntList{1, 2, 2, 3}}},
       {"padded", "m"});
  for (const char* op : {"sum_reduce", "min_reduce", "max_reduce", "mean_reduce", "prod_reduce"}) {
    g.op(op, Record{{"op", op}, {"input", "product"}, {"axes", IntList{2, 1}}, {"keep_dims", false},
                    {"output_shape", IntList{1, 3}}},
         {"product"});
    g.output(op);
  }
  for (const char* stat : {"mean", "variance", "offset", "scale"}) g.constant(stat, floats({3}));
  g.constant("epsilon", NdArray::from_vector(std::vector<float>{0.001f}, Shape{}));
  g.op("bn", Record{{"op", "batch_normalization"}, {"input", "product"}, {"mean", "mean"}, {"variance", "variance"},
                    {"offset", "offset"}, {"scale", "scale"}, {"epsilon", "epsilon"},
                    {"output_shape", IntList{1, 2, 2, 3}}},
       {"product", "mean", "variance", "offset", "scale", "epsilon"});
  g.output("bn");
  g.driver.node("state", Record{{"op", "variable"}, {"output_shape", IntList{2}}});
  g.driver.tensor_dict.set("state", floats({2}));
  g.output("state");
  g.output("ints");
  g.output("bytes");
  // 1 input, 9 constants, a variable, 4 + 1 binary, 6 unary, 2 rsqrt, softmax, pad, matmul,
  // 5 reductions, bn.
  expect_round_trip(g.driver, 33);
}

}  // namespace
}  // namespace kestrova_qnf::qnf_test
