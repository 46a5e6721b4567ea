// The operator walk: liveness after trimming, requested inputs produced by operators,
// dispatch by builtin name, and the operators reported as not supported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"
#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

namespace ts = tflite_schema;
using ::testing::ElementsAre;

std::vector<std::string> walk(const ModelBytes& bytes, std::optional<SubgraphNames> names = {},
                              TFLiteImporter** keep = nullptr) {
  static std::unique_ptr<TFLiteImporter> last;
  ConsoleCapture capture;
  last = std::make_unique<TFLiteImporter>(bytes, Value("none"), Value(1), std::move(names));
  last->generate_import_graph();
  last->import_inputs();
  last->import_constants();
  last->import_operations();
  if (keep) *keep = last.get();
  return lines_of(capture.text());
}

TEST(ImportOperationsTest, UnsupportedOperatorsAreReportedInStoredOrder) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {4});
  const int idx = b.constant<std::int32_t>("idx", {1}, {0});
  const int g = b.tensor("g", TensorType::FLOAT32, {1});
  const int t = b.tensor("t", TensorType::FLOAT32, {8});
  const int u = b.tensor("u", TensorType::FLOAT32, {4});
  const int v = b.tensor("v", TensorType::FLOAT32, {4});
  b.op(BuiltinOperator::GATHER, {x, idx}, {g});
  b.op(BuiltinOperator::TILE, {x, idx}, {t});
  b.custom_op("MyOp", {x}, {u});
  b.op(BuiltinOperator::GELU, {x}, {v});  // code 150: no importer of its own
  for (int out : {g, t, u, v}) b.output(out);
  Imported run(b.finish());
  EXPECT_THAT(run.printed,
              ElementsAre("Operation GATHER not supported", "Operation TILE not supported", "u",
                          "Operation CUSTOM not supported", "Operation GELU not supported",
                          "Imported model has 2 nodes", "Cleaned model has 0 nodes"));
  // Outputs of unsupported operators get no node and no tensor_map entry, but stay named.
  EXPECT_THAT(run.result.outputs, ElementsAre("g", "t", "u", "v"));
  EXPECT_EQ(run.reader->tensor_map.size(), 2u);
}

TEST(ImportOperationsTest, OnlyLiveOperatorsWithOutputsAreDispatched) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {4});
  const int kept = b.tensor("kept", TensorType::FLOAT32, {4});
  const int dropped = b.tensor("dropped", TensorType::FLOAT32, {4});
  b.op(BuiltinOperator::TILE, {x}, {kept});
  b.op(BuiltinOperator::GATHER, {x}, {dropped});  // trimmed away: neither run nor reported
  b.op(BuiltinOperator::SELECT, {x}, {});         // no outputs: never dispatched
  b.output(kept);
  b.output(dropped);
  EXPECT_THAT(walk(b.finish(), SubgraphNames{{}, {"kept"}}),
              ElementsAre("Operation TILE not supported"));
  TFLiteModelBuilder empty;
  empty.output(empty.input("x", TensorType::FLOAT32, {1}));
  EXPECT_THAT(walk(empty.finish()), ElementsAre());
}

TEST(ImportOperationsTest, AnOperatorThatProducesARequestedInputBecomesThatInput) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 8, 8, 3});
  const int w = b.constant<float>("w", {4, 1, 1, 3}, std::vector<float>(12, 1.0f));
  const int feat = b.tensor("feat", TensorType::INT8, {1, 8, 8, 4},
                            Quant::per_channel({0.1f, 0.2f, 0.3f, 0.4f}, {0, 0, 0, 0}, 3));
  const int top = b.tensor("top", TensorType::INT8, {1, 8, 8, 4});
  tflite_schema::Conv2DOptionsT conv;
  conv.stride_w = conv.stride_h = 1;
  b.op(BuiltinOperator::CONV_2D, {x, w, -1}, {feat}, conv);
  b.op(BuiltinOperator::LOG_SOFTMAX, {feat}, {top});  // an operator without importer
  b.output(top);
  TFLiteImporter* reader = nullptr;
  // A requested name the model lacks leaves the inputs untrimmed; "feat" is still made
  // external when its operator is reached.
  for (const TextList& inputs : {TextList{"feat"}, TextList{"feat", "missing"}}) {
    const auto printed = walk(b.finish(), SubgraphNames{inputs, {}}, &reader);
    const Record& r = reader->nxgraph.node("feat");
    EXPECT_EQ(r.at("op"), Value("external"));
    EXPECT_EQ(r.at("datatype"), Value(dtypes::int8));
    EXPECT_EQ(r.at("output_shape"), Value(IntList{1, 8, 8, 4}));
    EXPECT_EQ(r.at("quant_axis"), Value(3));
    EXPECT_EQ(r.at("quant_scale").as_array().size(), 4);
    EXPECT_FALSE(r.contains("format"));
    EXPECT_EQ(reader->tensor_map.at(feat), "feat");
    EXPECT_EQ(reader->nxgraph.in_degree("feat"), 0u);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), "Operation LOG_SOFTMAX not supported");
  }
}

TEST(ImportOperationsTest, AnOperatorCodeIndexWithoutEntryIsAKeyError) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1});
  const int y = b.tensor("y", TensorType::FLOAT32, {1});
  testsupport::OperatorSpec spec;
  spec.opcode_index = 5;
  spec.inputs = {x};
  spec.outputs = {y};
  b.op(spec);
  b.output(y);
  expect_key_error([&] { walk(b.finish()); }, "5");
}

TEST(ImporterTableTest, HoldsCustomAndTheUnsupportedOperatorsAndNothingPastCode126) {
  const auto& table = tflite_reader::importer_table();
  for (const char* name :
       {"CUSTOM", "DEPTH_TO_SPACE", "GATHER", "TILE", "L2_POOL_2D", "RSQRT", "BATCH_MATMUL"}) {
    EXPECT_TRUE(table.count(name)) << name;
  }
  EXPECT_FALSE(table.count("GELU"));
  EXPECT_EQ(tflite_reader::core_importers().size(), 77u);
  for (const auto& [name, importer] : table) {
    bool known = false;
    for (const auto v : ts::EnumValuesBuiltinOperator()) {
      if (name == ts::EnumNameBuiltinOperator(v)) {
        known = true;
        EXPECT_LE(static_cast<int>(v), 126) << name;
      }
    }
    EXPECT_TRUE(known) << name;
    EXPECT_NE(importer, nullptr) << name;
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
