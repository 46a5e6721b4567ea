// QUANTIZE and DEQUANTIZE importers.
#include "kestrova_qnf/tflite_reader/importers/elementwise_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The order is significant. The last three keys appear only when the output tensor has usable
// parameters, and the tests take the first five as the list for a node without them, so a key
// inserted here shifts that cut.
const std::vector<std::string> kQuantKeys = {
    "op", "x", "datatype", "format", "output_shape", "quant_scale", "zero_point", "quant_axis"};

TEST(ElementwiseQuantizeTest, TheNodeTakesTheOutputTensorsTypeAndParameters) {
  const struct {
    std::string name;
    std::optional<Quant> out_quant;
    // An empty vector means that no quantisation keys are expected; the zero point and the axis of
    // such a case are then not looked at.
    std::vector<double> scale;
    std::vector<std::int64_t> zero_point;
    std::int64_t axis;
  } cases[] = {
      {"per tensor", Quant::per_tensor(0.5f, -3), {0.5}, {-3}, 0},
      {"per channel",
       Quant::per_channel({0.1f, 0.2f, 0.3f}, {1, 2, 3}, 3),
       {0.1, 0.2, 0.3},
       {1, 2, 3},
       3},
      {"scales only", scales_only({0.5f}), {}, {}, 0},
      {"no table", std::nullopt, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    // An int8 operand with parameters of its own: a requantisation.
    const int x = b.input("x", TensorType::INT8, {1, 2, 2, 3}, Quant::per_tensor(2.0f, 7));
    // Type and shape both differ from the operand on purpose. The node should take uint8 from this
    // tensor but {1, 2, 2, 3} from x, and not the declared {5}.
    const int y = b.tensor("y", TensorType::UINT8, {5}, c.out_quant);
    b.op(BuiltinOperator::QUANTIZE, {x}, {y});
    b.output(y);
    Walked w(b.finish());
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    const Record& n = w.node("y");
    if (c.scale.empty()) {
      EXPECT_EQ(n.keys(), std::vector<std::string>(kQuantKeys.begin(), kQuantKeys.begin() + 5));
    } else {
      EXPECT_EQ(n.keys(), kQuantKeys);
      // The scales are stored as float, and 0.1f widened to double is not exactly 0.1, so plain
      // equality would fail.
      EXPECT_THAT(n.at("quant_scale").as_array().to_doubles(), Near4(c.scale));
      EXPECT_EQ(n.at("zero_point").as_array().to_ints(), c.zero_point);
      EXPECT_EQ(n.at("quant_axis"), Value(c.axis));
    }
    EXPECT_EQ(n.at("op"), Value("quant"));
    EXPECT_EQ(n.at("datatype"), Value(dtypes::uint8));
    EXPECT_EQ(n.at("format"), Value("none"));
    EXPECT_EQ(n.at("output_shape"), Value(IntList{1, 2, 2, 3}));
    EXPECT_THAT(w.in("y"), ElementsAre("x"));
  }
}

// A constant operand is stored on the output's grid: round(v / scale) + zero point (half away
// from zero, clamped); stored integers are first read on their own grid.
TEST(ElementwiseQuantizeTest, AConstantOperandIsStoredOnTheOutputsGrid) {
  struct Case {
    const char* what;
    // Builds the operand inside the model and returns its tensor index. The name has to be "c",
    // since the edge is checked by that name below.
    std::function<int(TFLiteModelBuilder&)> operand;
    std::vector<double> stored;
  };
  // With scale 0.5 and zero point 2, 0.75 gives 1.5, rounded to 2, plus 2 = 4; -1.25 gives -2.5,
  // rounded to -3, plus 2 = -1; 100 gives 202, clamped to 127. The int8 values 3, -5 and 1 stand
  // for 0.75, -1.25 and 0.25, and the last gives 0.5, rounded to 1, plus 2 = 3.
  for (const Case& c : std::vector<Case>{
           {"float", [](TFLiteModelBuilder& b) { return b.constant<float>("c", {3}, {0.75f, -1.25f, 100}); },
            {4, -1, 127}},
           {"int8 on another grid",
            [](TFLiteModelBuilder& b) {
              return b.constant<std::int8_t>("c", {3}, {3, -5, 1}, Quant::per_tensor(0.25f, 0));
            },
            {4, -1, 3}},
       }) {
    SCOPED_TRACE(c.what);
    TFLiteModelBuilder b;
    const int x = c.operand(b);
    const int y = b.tensor("y", TensorType::INT8, {3}, Quant::per_tensor(0.5f, 2));
    b.op(BuiltinOperator::QUANTIZE, {x}, {y});
    b.output(y);
    Walked w(b.finish());
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    std::vector<std::string> keys(kQuantKeys.begin(), kQuantKeys.end());
    // The stored values come after the quantisation keys, because folding needs the grid that the
    // node already holds.
    keys.push_back("np_tensor");
    EXPECT_EQ(w.keys("y"), keys);
    EXPECT_EQ(doubles(w.value("y"), dtypes::int8), c.stored);
    EXPECT_THAT(w.in("y"), ElementsAre("c"));
  }
}

// ---- DEQUANTIZE ----

struct DequantCase {
  std::string name;
  // The operand must be named "q", as the checks look up its node to compare shapes.
  std::function<int(TFLiteModelBuilder&)> operand;
  TensorType out_type;
  // When present, these parameters replace the operand's in the conversion and also put three more
  // keys on the node.
  std::optional<Quant> out_quant;
  DType payload_type;
  std::vector<double> payload;
};

TEST(ElementwiseDequantizeTest, ConstantsBecomeRealValues) {
  const DequantCase cases[] = {
      {"uint8 per tensor",
       [](TFLiteModelBuilder& b) {
         // (0 - 128) * 0.5 = -64 and (255 - 128) * 0.5 = 63.5.
         return b.constant<std::uint8_t>("q", {3}, {0, 128, 255}, Quant::per_tensor(0.5f, 128));
       },
       TensorType::FLOAT32,
       std::nullopt,
       dtypes::float32,
       {-64.0, 0.0, 63.5}},
      {"int8, differences beyond int8",
       [](TFLiteModelBuilder& b) {
         // 127 - (-128) = 255 does not fit in int8, so the subtraction has to be done in a wider
         // type; 255 * 0.25 = 63.75.
         return b.constant<std::int8_t>("q", {3}, {-128, 0, 127}, Quant::per_tensor(0.25f, -128));
       },
       TensorType::FLOAT32,
       std::nullopt,
       dtypes::float32,
       {0.0, 32.0, 63.75}},
      {"the output tensor's own parameters",
       [](TFLiteModelBuilder& b) {
         // The output's grid wins: (3 - 1) * 0.25 = 0.5, where the operand's own would give 3 *
         // 0.5 = 1.5.
         return b.constant<std::int8_t>("q", {1}, {3}, Quant::per_tensor(0.5f, 0));
       },
       TensorType::FLOAT32,
       Quant::per_tensor(0.25f, 1),
       dtypes::float32,
       {0.5}},
      {"float16 output",
       [](TFLiteModelBuilder& b) {
         return b.constant<std::uint8_t>("q", {2}, {0, 3}, Quant::per_tensor(0.5f, 1));
       },
       TensorType::FLOAT16,
       std::nullopt,
       dtypes::float16,
       {-0.5, 1.0}},
      {"per channel along axis 0",
       [](TFLiteModelBuilder& b) {
         // Along axis 0 the rows are the channels: 1 and 2 use scale 1 and zero point 0, while 3
         // and 4 use scale 10 and zero point 1, giving 20 and 30.
         return b.constant<std::int8_t>("q", {2, 2}, {1, 2, 3, 4},
                                        Quant::per_channel({1.0f, 10.0f}, {0, 1}, 0));
       },
       TensorType::FLOAT32,
       std::nullopt,
       dtypes::float32,
       {1, 2, 20, 30}},
      {"per channel along axis 1",
       [](TFLiteModelBuilder& b) {
         // The same data along axis 1: the second column uses scale 10 and zero point 1, so 2
         // becomes 10 and 4 becomes 30.
         return b.constant<std::int8_t>("q", {2, 2}, {1, 2, 3, 4},
                                        Quant::per_channel({1.0f, 10.0f}, {0, 1}, 1));
       },
       TensorType::FLOAT32,
       std::nullopt,
       dtypes::float32,
       {1, 10, 3, 30}},
      {"per-channel scales, one zero point",
       [](TFLiteModelBuilder& b) {
         // A single zero point serves both channels, so the second column is now 2 * 10 = 20 and 4
         // * 10 = 40.
         return b.constant<std::int8_t>("q", {2, 2}, {1, 2, 3, 4},
                                        Quant::per_channel({1.0f, 10.0f}, {0}, 1));
       },
       TensorType::FLOAT32,
       std::nullopt,
       dtypes::float32,
       {1, 20, 3, 40}},
      // A float16-compressed model: float16 weights without parameters, converted.
      {"float16 weights",
       [](TFLiteModelBuilder& b) {
         return b.constant_f16("q", {2}, {1.5f, -2.0f});
       },
       TensorType::FLOAT32,
       std::nullopt,
       dtypes::float32,
       {1.5, -2.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFLiteModelBuilder b;
    const int q = c.operand(b);
    // The declared {9} fits none of the operands; the node's shape is compared with that of "q"
    // instead.
    const int y = b.tensor("y", c.out_type, {9}, c.out_quant);
    b.op(BuiltinOperator::DEQUANTIZE, {q}, {y});
    b.output(y);
    Walked w(b.finish());
    w.rethrow();
    EXPECT_THAT(w.printed, IsEmpty());
    std::vector<std::string> keys = {"op", "x", "datatype", "output_shape"};
    // Even on a float output the parameters are recorded, and they stand before the payload, which
    // is set last.
    if (c.out_quant) keys.insert(keys.end(), {"quant_scale", "zero_point", "quant_axis"});
    keys.push_back("np_tensor");
    EXPECT_EQ(w.keys("y"), keys);
    EXPECT_EQ(w.node("y").at("op"), Value("dequant"));
    EXPECT_EQ(w.node("y").at("output_shape"), w.node("q").at("output_shape"));
    EXPECT_EQ(w.value("y").shape(), w.value("q").shape());
    EXPECT_EQ(doubles(w.value("y"), c.payload_type), c.payload);
  }
}

TEST(ElementwiseDequantizeTest, AFoldedDequantizeIsAConstantAfterTheCleanUp) {
  TFLiteModelBuilder b;
  const int w = b.constant_f16("w", {2}, {1.5f, -2.0f});
  const int x = b.input("x", TensorType::FLOAT32, {2});
  const int wf = b.tensor("wf", TensorType::FLOAT32, {2});
  const int y = b.tensor("y", TensorType::FLOAT32, {2});
  b.op(BuiltinOperator::DEQUANTIZE, {w}, {wf});
  b.op(BuiltinOperator::MUL, {x, wf}, {y}, ts::MulOptionsT{});
  b.output(y);
  Imported m(b.finish());
  EXPECT_THAT(messages(m.printed), IsEmpty());
  // "w" had the folded node as its one reader, so the clean-up removes it once "wf" holds the
  // converted values.
  EXPECT_EQ(m.graph().nodes(), (std::vector<std::string>{"x", "wf", "y"}));
  // Compared with the node right after the walk, the "x" key is gone: a constant reads no operand,
  // and a leftover name would point at a removed node.
  EXPECT_EQ(m.node("wf").keys(),
            (std::vector<std::string>{"op", "datatype", "output_shape", "np_tensor"}));
  EXPECT_EQ(m.node("wf").at("op"), Value("constant"));
  EXPECT_EQ(m.node("wf").at("np_tensor").as_array().dtype(), dtypes::float32);
}

TEST(ElementwiseDequantizeTest, NonConstantOperandsGiveAPlainNode) {
  TFLiteModelBuilder b;
  // The operand has a scale and a zero point, so it passes the importer's check, but it has no
  // payload and the importer returns before converting anything.
  const int x = b.input("x", TensorType::INT8, {1, 4}, Quant::per_tensor(0.5f, 3));
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::DEQUANTIZE, {x}, {y});
  b.output(y);
  Walked w(b.finish());
  w.rethrow();
  EXPECT_THAT(w.printed, IsEmpty());
  EXPECT_EQ(w.keys("y"), (std::vector<std::string>{"op", "x", "datatype", "output_shape"}));
  EXPECT_EQ(w.node("y").at("datatype"), Value(dtypes::float32));
}

TEST(ElementwiseDequantizeTest, OperandsWithoutUsableParametersEndInErrors) {
  // The names "q" and "y" and the position of the single operator all appear in the expected
  // message.
  const auto model = [](const std::function<int(TFLiteModelBuilder&)>& operand) {
    TFLiteModelBuilder b;
    const int q = operand(b);
    const int y = b.tensor("y", TensorType::FLOAT32, {2});
    b.op(BuiltinOperator::DEQUANTIZE, {q}, {y});
    b.output(y);
    return b.finish();
  };
  const struct {
    std::string name;
    std::function<int(TFLiteModelBuilder&)> operand;
  } missing[] = {
      {"float input", [](TFLiteModelBuilder& b) { return b.input("q", TensorType::FLOAT32, {2}); }},
      {"integer constant without parameters",
       [](TFLiteModelBuilder& b) {
         return b.constant<std::int8_t>("q", {2}, {1, 2});
       }},
      // An input with scales but no zero points carries no parameters at all.
      {"scales only",
       [](TFLiteModelBuilder& b) {
         return b.input("q", TensorType::INT8, {2}, scales_only({0.5f}));
       }},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    Walked w(model(c.operand));
    try {
      w.rethrow();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // The whole text is compared, so a change to the wording in the importer has to be made here
      // as well.
      EXPECT_EQ(std::string(e.what()),
                "DEQUANTIZE (operator 0, output 'y'): input 'q' carries no quantisation parameters (a scale "
                "and a zero point), so its values have no real numbers to take");
    }
    // The importer checks the parameters before it adds the output node.
    EXPECT_TRUE(w.walk_added_nothing());
  }

  // Parameters that do not fit the payload: the node stands, without a payload.
  const struct {
    std::string name;
    Quant quant;
  } unfit[] = {
      {"three scales for two channels", Quant::per_channel({1.0f, 2.0f, 3.0f}, {0, 0, 0}, 0)},
      {"empty vectors", Quant::per_channel({}, {}, 0)},
      {"axis beyond the payload", Quant::per_channel({1.0f, 2.0f}, {0, 0}, 4)},
  };
  for (const auto& c : unfit) {
    SCOPED_TRACE(c.name);
    Walked w(model([&](TFLiteModelBuilder& b) {
      return b.constant<std::int8_t>("q", {2}, {1, 2}, c.quant);
    }));
    // Both keys are present here, so the importer's check passes and the node is added; the
    // conversion then fails on counts or an axis that do not match the two values, before a
    // payload is set.
    EXPECT_THROW(w.rethrow(), Error);
    EXPECT_EQ(w.node("y").at("op"), Value("dequant"));
    EXPECT_FALSE(w.node("y").contains("np_tensor"));
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
