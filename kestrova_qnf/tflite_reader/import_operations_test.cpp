// The operator walk: liveness after trimming, requested inputs produced by operators,
// dispatch by builtin name, and the operators without importer: warned, passed over, and
// refused where the outputs need them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"
#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"
#include "testsupport/example_models.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

namespace ts = tflite_schema;
using ::testing::ElementsAre;

// The walk of the operators, with what it printed and the warnings it gave.
struct Walked {
  std::vector<std::string> printed;
  std::vector<std::string> warnings;
};

Walked walk(const ModelBytes& bytes, std::optional<SubgraphNames> names = {},
            TFLiteImporter** keep = nullptr) {
  static std::unique_ptr<TFLiteImporter> last;
  ConsoleCapture capture;
  last = std::make_unique<TFLiteImporter>(bytes, Value("none"), Value(1), std::move(names));
  last->generate_import_graph();
  last->import_inputs();
  last->import_constants();
  last->import_operations();
  if (keep) *keep = last.get();
  return {lines_of(capture.text()), lines_of(capture.warnings_text())};
}

// The ValueError of run(), with the warnings given on the way.
std::pair<std::string, std::vector<std::string>> refusal(const ModelBytes& bytes) {
  ConsoleCapture capture;
  TFLiteImporter reader(bytes, Value("none"), Value(1));
  try {
    reader.run();
    ADD_FAILURE() << "the model converted";
  } catch (const ValueError& e) {
    return {e.what(), lines_of(capture.warnings_text())};
  }
  return {};
}

std::string consequence() { return "left out; a model whose outputs depend on it does not convert"; }

TEST(ImportOperationsTest, UnsupportedOperatorsAreWarnedInStoredOrderAndTheOutputsNeedingThemRefused) {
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
  const auto [error, warnings] = refusal(b.finish());
  EXPECT_THAT(warnings,
              ElementsAre("WARNING: GATHER 'g' (operator 0) has no importer: " + consequence(),
                          "WARNING: TILE 't' (operator 1) has no importer: " + consequence(),
                          "WARNING: CUSTOM MyOp 'u' (operator 2) has no importer: " + consequence(),
                          "WARNING: GELU 'v' (operator 3) has no importer: " + consequence()));
  // They read only the model input and a weight (the constant "idx"): no cut in front of
  // them leaves a model to convert.
  EXPECT_EQ(error,
            "The model's outputs depend on operations that the converter cannot import: GATHER "
            "(operator 0, 'g'), TILE (operator 1, 't'), CUSTOM MyOp (operator 2, 'u'), GELU "
            "(operator 3, 'v'). Nothing in front of them can be converted on its own: they read "
            "only model inputs, constants and each other's results");
}

// An operator that reads the result of one without importer is passed over; the refusal
// names the operator without importer, not the one behind it, and none that the outputs do
// not need.
TEST(ImportOperationsTest, OnlyTheOperatorsWithoutImporterThatTheOutputsNeedAreNamed) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int logits = b.tensor("logits", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::RELU, {x}, {logits});
  const int axis = b.constant<std::int32_t>("axis", {1}, {1});
  const int best = b.tensor("best", TensorType::INT32, {1});
  b.op(BuiltinOperator::ARG_MAX, {logits, axis}, {best});
  const int side = b.tensor("side", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::LOG_SOFTMAX, {x}, {side});  // feeds no output
  const int y = b.tensor("y", TensorType::INT32, {1});
  b.op(BuiltinOperator::RESHAPE, {best, b.constant<std::int32_t>("shape", {1}, {1})}, {y});
  b.output(y);
  TFLiteImporter* reader = nullptr;
  const Walked w = walk(b.finish(), {}, &reader);
  EXPECT_THAT(w.warnings,
              ElementsAre("WARNING: ARG_MAX 'best' (operator 1) has no importer: " + consequence(),
                          "WARNING: LOG_SOFTMAX 'side' (operator 2) has no importer: " + consequence()));
  // The RESHAPE behind ARG_MAX added nothing.
  EXPECT_FALSE(reader->nxgraph.has_node("y"));
  EXPECT_TRUE(reader->nxgraph.has_node("logits"));
  try {
    reader->refuse_unsupported_outputs();
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The model's outputs depend on an operation that the converter cannot import: "
              "ARG_MAX (operator 1, 'best'). Convert the part of the model in front of them with "
              "--subgraph-outputs naming the tensors they read (for the first: "
              "--subgraph-outputs logits)");
  }

  // Cut in front of it, the model converts.
  Imported cut(b.finish(), SubgraphNames{{}, {"logits"}});
  EXPECT_THAT(cut.result.outputs, ElementsAre("logits"));
  EXPECT_EQ(cut.node("logits").at("op"), Value("relu"));
}

// One refusal names every operator without importer that the outputs depend on, those
// behind another included, so that one cut settles them all; the hint proposes a cut only
// where one can work.
TEST(ImportOperationsTest, TheRefusalNamesEveryOperatorWithoutImporterAtOnce) {
  // GATHER, RFFT2D and COMPLEX_ABS in a row; the RELU behind them has an importer: passed
  // over, not named.
  const auto [error, warnings] = refusal(testsupport::spectrum_model(/*relu_behind=*/true));
  EXPECT_EQ(error,
            "The model's outputs depend on operations that the converter cannot import: GATHER "
            "(operator 1, 'g'), RFFT2D (operator 2, 'r'), COMPLEX_ABS (operator 3, 'm'). Convert "
            "the part of the model in front of them with --subgraph-outputs naming the tensors "
            "they read (for the first: --subgraph-outputs a)");
  EXPECT_EQ(warnings.size(), 3u);

  // A recurrent operator on the model input, its weights and its state tensors: no cut in
  // front of it leaves a model to convert.
  TFLiteModelBuilder lstm;
  const int in = lstm.input("in", TensorType::FLOAT32, {1, 2, 4});
  const int w = lstm.constant<float>("w", {4, 4}, std::vector<float>(16, 0.5f));
  const int state = lstm.tensor("state", TensorType::FLOAT32, {1, 4});
  const int out = lstm.tensor("out", TensorType::FLOAT32, {1, 2, 4});
  lstm.op(BuiltinOperator::UNIDIRECTIONAL_SEQUENCE_LSTM, {in, w, state}, {out});
  lstm.output(out);
  EXPECT_EQ(refusal(lstm.finish()).first,
            "The model's outputs depend on an operation that the converter cannot import: "
            "UNIDIRECTIONAL_SEQUENCE_LSTM (operator 0, 'out'). Nothing in front of it can be "
            "converted on its own: it reads only model inputs and constants");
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
  const Walked w = walk(b.finish(), SubgraphNames{{}, {"kept"}});
  EXPECT_THAT(w.printed, ElementsAre());
  EXPECT_THAT(w.warnings,
              ElementsAre("WARNING: TILE 'kept' (operator 0) has no importer: " + consequence()));
  TFLiteModelBuilder empty;
  empty.output(empty.input("x", TensorType::FLOAT32, {1}));
  EXPECT_THAT(walk(empty.finish()).warnings, ElementsAre());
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
  // "feat" is made external when its operator is reached.
  {
    const auto warnings = walk(b.finish(), SubgraphNames{{"feat"}, {}}, &reader).warnings;
    const Record& r = reader->nxgraph.node("feat");
    EXPECT_EQ(r.at("op"), Value("external"));
    EXPECT_EQ(r.at("datatype"), Value(dtypes::int8));
    EXPECT_EQ(r.at("output_shape"), Value(IntList{1, 8, 8, 4}));
    EXPECT_EQ(r.at("quant_axis"), Value(3));
    EXPECT_EQ(r.at("quant_scale").as_array().size(), 4);
    EXPECT_FALSE(r.contains("format"));
    EXPECT_EQ(reader->tensor_map.at(feat), "feat");
    EXPECT_EQ(reader->nxgraph.in_degree("feat"), 0u);
    EXPECT_THAT(warnings, ElementsAre("WARNING: LOG_SOFTMAX 'top' (operator 1) has no importer: " +
                                      consequence()));
  }
}

// An operator without importer in front of a requested input is no refusal: the model
// receives that input, so the outputs do not depend on what computed it.
TEST(ImportOperationsTest, AnOperatorWithoutImporterInFrontOfARequestedInputIsNotRefused) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int s = b.tensor("s", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::LOG_SOFTMAX, {x}, {s});  // an operator without importer
  const int feat = b.tensor("feat", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::RELU, {s}, {feat});
  const int top = b.tensor("top", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::RELU6, {feat}, {top});
  b.output(top);
  Imported cut(b.finish(), SubgraphNames{{"feat"}, {}});
  EXPECT_THAT(cut.result.inputs, ElementsAre("feat"));
  EXPECT_THAT(cut.result.outputs, ElementsAre("top"));
  EXPECT_EQ(cut.node("top").at("op"), Value("relu6"));
}

TEST(ImportOperationsTest, AnOperatorCodeIndexWithoutEntryIsRefused) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1});
  const int y = b.tensor("y", TensorType::FLOAT32, {1});
  testsupport::OperatorSpec spec;
  spec.opcode_index = 5;
  spec.inputs = {x};
  spec.outputs = {y};
  b.op(spec);
  b.output(y);
  try {
    walk(b.finish());
    ADD_FAILURE() << "walked";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Operator 0 (output 'y') refers to operator code 5, but the model lists 0 "
                 "operator codes");
  }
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
