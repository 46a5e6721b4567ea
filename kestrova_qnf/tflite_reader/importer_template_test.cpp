// The steps shared by the operator importers, exercised the way an importer uses them.
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

namespace ts = tflite_schema;
using ::testing::ElementsAre;

// x (int8 input), k (constant); operators:
//   0: ADD(x, k) -> y, AddOptions with fused code 3, y quantised per tensor
//   1: ADD(y, -1) -> z, no options table
//   2: MUL(x, k) -> z2, options of another operator's table (AddOptions)
//   3: RELU(unmapped) -> r
class ImporterTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::INT8, {1, 4}, Quant::per_tensor(0.5f, 1));
    const int k = b.constant<std::int8_t>("k", {4}, {1, 2, 3, 4});
    const int y = b.tensor("y", TensorType::INT8, {1, 4}, Quant::per_tensor(0.25f, -2));
    const int z = b.tensor("z", TensorType::FLOAT32, {1, 4});
    const int z2 = b.tensor("z2", TensorType::FLOAT32, {1, 4});
    const int unmapped = b.tensor("unmapped", TensorType::FLOAT32, {1, 4});
    const int r = b.tensor("r", TensorType::FLOAT32, {1, 4});
    tflite_schema::AddOptionsT add;
    add.fused_activation_function = tflite_schema::ActivationFunctionType::RELU6;
    b.op(BuiltinOperator::ADD, {x, k}, {y}, add);
    b.op(BuiltinOperator::ADD, {y, -1}, {z});
    b.op(BuiltinOperator::MUL, {x, k}, {z2}, add);
    b.op(BuiltinOperator::RELU, {unmapped}, {r});
    b.output(r);
    bytes_ = b.finish();
    reader_ = std::make_unique<TFLiteImporter>(bytes_);
    reader_->generate_import_graph();
    reader_->import_inputs();
    reader_->import_constants();
  }
  const ts::Operator& op(int i) const {
    return *reader_->tflite_graph->operators()->Get(static_cast<flatbuffers::uoffset_t>(i));
  }

  ModelBytes bytes_;
  std::unique_ptr<TFLiteImporter> reader_;
};

TEST_F(ImporterTemplateTest, AnImporterBuiltFromTheStepsLeavesNodeEdgesMapAndQuantisation) {
  TFLiteImporter& r = *reader_;
  const auto& add = op(0);
  const OutputTensor out = r.output_tensor(add);
  EXPECT_EQ(out.index, 2);
  EXPECT_EQ(out.name, "y");
  const std::string& x = r.input_name(add, 0);
  const std::string& k = r.input_name(add, 1);
  const auto& options = r.options<ts::AddOptions>(add);
  const std::string activation =
      r.fused_activation(add, static_cast<std::int64_t>(options.fused_activation_function()));
  ConsoleCapture capture;
  Record& node = r.add_output_node(
      out,
      Record{{"op", "add"},
             {"x", x},
             {"y", k},
             {"activation", activation},
             {"datatype", TFLiteImporter::datatype_of(*out.tensor)},
             {"output_shape", TFLiteImporter::calc_binary_shape(
                                  r.input_node(add, 0).at("output_shape").as_int_list(),
                                  r.input_node(add, 1).at("output_shape").as_int_list())}},
      {x, k});
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(node.keys(),
            (std::vector<std::string>{"op", "x", "y", "activation", "datatype", "output_shape",
                                      "quant_scale", "zero_point", "quant_axis"}));
  EXPECT_EQ(node.at("activation"), Value("relu6"));
  EXPECT_EQ(node.at("datatype"), Value(dtypes::int8));
  EXPECT_EQ(node.at("output_shape"), Value(IntList{1, 4}));
  // The output tensor's parameters, not an operand's.
  EXPECT_EQ(node.at("quant_scale").as_array().to_doubles(), std::vector<double>{0.25});
  EXPECT_EQ(node.at("zero_point").as_array().to_ints(), std::vector<std::int64_t>{-2});
  EXPECT_THAT(r.nxgraph.predecessors("y"), ElementsAre("x", "k"));
  EXPECT_EQ(r.tensor_map.at(2), "y");
  EXPECT_FALSE(TFLiteImporter::is_constant(r.input_node(add, 0)));
  EXPECT_TRUE(TFLiteImporter::is_constant(r.input_node(add, 1)));
  EXPECT_EQ(r.constant_value("k").to_ints(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_THROW(r.constant_value("x"), ValueError);

  // A later node of the same name receives the keys and keeps its place.
  r.add_output_node(out, Record{{"op", "sub"}}, {});
  EXPECT_EQ(r.nxgraph.nodes(), (std::vector<std::string>{"x", "k", "y"}));
  EXPECT_EQ(r.nxgraph.node("y").at("op"), Value("sub"));
  EXPECT_EQ(r.nxgraph.node("y").at("activation"), Value("relu6"));
}

TEST_F(ImporterTemplateTest, LookupsEndInClearErrors) {
  TFLiteImporter& r = *reader_;
  // Each names the operator, the input and what is wrong with it.
  for (const auto& [at, k, message] : std::vector<std::tuple<int, std::size_t, std::string>>{
           {1, 0,
            "ADD (operator 1, output 'z'): input 0 reads tensor 2 'y', which no model input, "
            "constant or operator defines (its buffer holds no data and no operator before "
            "this one writes it)"},  // y: no node made yet
           {1, 1, "ADD (operator 1, output 'z'): input 1 is absent (-1), but the operator needs it"},
           {3, 0,
            "RELU (operator 3, output 'r'): input 0 reads tensor 5 'unmapped', which no model "
            "input, constant or operator defines (its buffer holds no data and no operator "
            "before this one writes it)"},
       }) {
    try {
      r.input_name(op(at), k);
      ADD_FAILURE() << at << " " << k;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_THROW(r.input_name(op(0), 2), IndexError);         // ADD has two inputs
  EXPECT_THROW(r.output_tensor(op(0), 1), IndexError);      // and one output
  EXPECT_EQ(r.input_index(op(1), 1), -1);
  EXPECT_EQ(r.input_count(op(0)), 2u);
  EXPECT_EQ(r.output_count(op(0)), 1u);
  // Options: none at all reads the table's defaults (pot_scale_int16's is true); a table of
  // another type is an AttributeError naming the operator and both types.
  EXPECT_EQ(r.options<ts::AddOptions>(op(1)).fused_activation_function(), ts::ActivationFunctionType::NONE);
  EXPECT_TRUE(r.options<ts::AddOptions>(op(1)).pot_scale_int16());
  // Defaults that describe no operator (a window of stride and size 0) are a ValueError.
  EXPECT_THROW(r.options<ts::Pool2DOptions>(op(3)), ValueError);
  try {
    r.options<ts::MulOptions>(op(2));
    ADD_FAILURE() << "a MUL with AddOptions";
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(),
                 "MUL (operator 2, output 'z2') carries an options table of type AddOptions, where it reads one of "
                 "type MulOptions");
  }
  EXPECT_EQ(r.builtin_name(op(2)), "MUL");
}

TEST_F(ImporterTemplateTest, MessagesAndFusedActivations) {
  TFLiteImporter& r = *reader_;
  ConsoleCapture capture;
  for (const auto& [code, name] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, "linear"}, {1, "relu"}, {3, "relu6"}, {4, "tanh"}}) {
    EXPECT_EQ(r.fused_activation(op(0), code), name) << code;
  }
  // Codes without a QNF form: refused naming the operator, its output and the activation,
  // where an output needs the operator (z reads y).
  r.output_names = {"z"};
  for (const auto& [code, activation] : std::vector<std::pair<std::int64_t, std::string>>{
           {2, "RELU_N1_TO_1 (code 2)"},
           {5, "SIGN_BIT (code 5)"},
           {6, "of code 6, which TFLite does not define"},
           {-1, "of code -1, which TFLite does not define"}}) {
    try {
      r.fused_activation(op(0), code);
      ADD_FAILURE() << code;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "ADD (operator 0, output 'y') fuses the activation " + activation +
                    ", which no QNF layer computes: the converted model would compute something "
                    "else. Nothing in front of it can be converted on its own: it reads only "
                    "model inputs and constants");
    }
  }
  r.report_not_implemented(op(3));
  r.warn_calc(op(2), {1, 4}, "why");
  EXPECT_THAT(lines_of(capture.warnings_text()),
              ElementsAre(not_implemented("RELU", 3, "r"),
                          "WARNING: MUL (operator 2, output 'z2'): Calculations are unable to "
                          "provide output shape, using tensor shape, which may be incorrect in "
                          "specific cases. The shape taken is [1, 4]: why."));
  EXPECT_EQ(TFLiteImporter::fill("a %s b %s", "X"), "a X b %s");
  EXPECT_EQ(TFLiteImporter::fill("code %d.", "7"), "code 7.");
}

TEST_F(ImporterTemplateTest, TypesAndShapesOfTensors) {
  TFLiteImporter& r = *reader_;
  EXPECT_EQ(TFLiteImporter::datatype_of(r.tensor(0)), dtypes::int8);
  EXPECT_EQ(TFLiteImporter::stored_shape(r.tensor(0)), (IntList{1, 4}));
  EXPECT_THROW(r.tensor(7), IndexError);
  EXPECT_THROW(r.tensor(-1), IndexError);
  EXPECT_EQ(r.tensor_name(6), "r");
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
