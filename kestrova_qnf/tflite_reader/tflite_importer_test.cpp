// Construction of the TFLite reader: loading, subgraph choice, operator names, trim lists,
// and the test-model builder's output against the format's facts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"
#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

namespace ts = tflite_schema;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// x -> RELU -> y, with a constant c that nothing reads.
ModelBytes relu_model() {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
  b.constant<float>("c", {2}, {1.0f, 2.0f});
  b.op(BuiltinOperator::RELU, {x}, {y});
  b.output(y);
  return b.finish();
}

// Builds a reader while a ConsoleCapture is alive, so what the constructor prints can be handed to
// `printed`: ordinary text first, then warnings. The capture ends on return, so output from a
// later call on the reader is not included.
TFLiteImporter construct(const ModelBytes& bytes, std::string* printed = nullptr,
                         std::optional<SubgraphNames> names = std::nullopt) {
  ConsoleCapture capture;
  TFLiteImporter reader(bytes, Value("none"), Value(1), std::move(names));
  if (printed) *printed = capture.text() + capture.warnings_text();
  return reader;
}

// GELU is used because its code, 150, does not fit a signed 8-bit field. The two code fields
// therefore have to differ, which an operator with a small code would not show.
TEST(TFLiteBuilderTest, WritesTheFormatsIdentifierVersionAndBothCodeFields) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1});
  const int y = b.tensor("y", TensorType::FLOAT32, {1});
  b.op(BuiltinOperator::GELU, {x}, {y});
  b.constant<std::int32_t>("k", {3}, {1, 2, 3});
  const ModelBytes bytes = b.finish();

  ASSERT_GE(bytes->size(), 8u);
  // A FlatBuffers file identifier takes bytes 4 to 7, straight after the four-byte root offset.
  // The size assertion above keeps this range inside the buffer.
  EXPECT_EQ(std::string(bytes->begin() + 4, bytes->begin() + 8), "TFL3");
  flatbuffers::Verifier verifier(bytes->data(), bytes->size());
  ASSERT_TRUE(ts::VerifyModelBuffer(verifier));
  const ts::Model* model = ts::GetModel(bytes->data());
  EXPECT_EQ(model->version(), 3u);
  // Buffer 0 is the empty sentinel; a constant's data starts on a 16-byte boundary.
  EXPECT_EQ(model->buffers()->Get(0)->data(), nullptr);
  const auto* data = model->buffers()->Get(1)->data();
  // The distance is taken from the start of the buffer, so the result is an offset within the file
  // and does not depend on where the bytes were allocated.
  EXPECT_EQ((data->data() - bytes->data()) % 16, 0);
  const ts::OperatorCode* code = model->operator_codes()->Get(0);
  EXPECT_EQ(code->builtin_code(), ts::BuiltinOperator::GELU);
  // 127 is the largest signed 8-bit value; the older field holds it when the real code is only in
  // the wider one.
  EXPECT_EQ(code->deprecated_builtin_code(), 127);
}

TEST(TFLiteImporterConstructionTest, PathAndBytesGiveTheSameState) {
  const ModelBytes bytes = relu_model();
  const auto path = std::filesystem::temp_directory_path() / "kq_tflite_reader_test.tflite";
  {
    // The inner scope closes the stream, which flushes the bytes to disk before the reader opens
    // the path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
  }
  std::string printed;
  TFLiteImporter from_path(path.string());
  TFLiteImporter from_bytes = construct(bytes, &printed);
  // Removing the file here also prepares the last check, where constructing from the same path has
  // to throw FileNotFoundError.
  std::filesystem::remove(path);

  EXPECT_EQ(printed, "");  // one subgraph: nothing printed
  EXPECT_EQ(from_path.opcode_dict, from_bytes.opcode_dict);
  // The key is the position in the model's operator code list, not the builtin code; RELU is the
  // only entry, so it gets 0.
  EXPECT_EQ(from_bytes.opcode_dict, (std::map<std::int64_t, std::string>{{0, "RELU"}}));
  // The constructor reads no tensor and builds nothing.
  for (TFLiteImporter* r : {&from_path, &from_bytes}) {
    EXPECT_EQ(r->nxgraph.number_of_nodes(), 0u);
    EXPECT_EQ(r->import_nxgraph.number_of_nodes(), 0u);
    EXPECT_THAT(r->input_names, IsEmpty());
    EXPECT_THAT(r->output_names, IsEmpty());
    EXPECT_THAT(r->tensor_map, IsEmpty());
    EXPECT_EQ(r->input_format, Value("none"));
    EXPECT_EQ(r->batch, Value(1));
    EXPECT_EQ(r->op_not_supported_message, "Operation %s not supported");
    EXPECT_EQ(r->calc_not_implemented_message, "Calculation not implemented for %s");
    EXPECT_EQ(r->calc_warning_message,
              "Calculations are unable to provide output shape, using tensor shape, which may be "
              "incorrect in specific cases.");
  }
  EXPECT_THROW(TFLiteImporter(path.string()), FileNotFoundError);
}

TEST(TFLiteImporterConstructionTest, MoreThanOneSubgraphWarnsOnceAndReadsTheFirst) {
  TFLiteModelBuilder b;
  b.output(b.input("x", TensorType::FLOAT32, {1}));
  b.add_empty_subgraph();
  b.add_empty_subgraph();
  std::string printed;
  TFLiteImporter reader = construct(b.finish(), &printed);
  // The whole captured text is compared, so a repeated warning would fail as well. The count of 3
  // is the main graph plus the two empty ones added above.
  EXPECT_EQ(printed,
            "WARNING: The TFLite model holds 3 subgraphs; the TFLite reader imports the first, "
            "the model's main graph (the others are bodies of control-flow operators, which the "
            "reader does not import)\n");
  // Pointers are compared: the reader must refer to the first subgraph inside its own model, not
  // to a copy with equal contents.
  EXPECT_EQ(reader.tflite_graph, reader.tflite_model->subgraphs()->Get(0));
}

TEST(TFLiteImporterConstructionTest, OperatorCodesAreNamedByTheLargerCodeField) {
  struct Case {
    const char* what;
    testsupport::OperatorCodeSpec code;
    const char* name;
  };
  // Each spec lists the 8-bit code, the 32-bit code and the custom name. An absent 32-bit field
  // reads as 0, so {3, absent} gives max(3, 0) = 3, CONV_2D, and {127, 150} gives 150, GELU. With
  // 0 in the 8-bit field and nothing in the other, the maximum is 0, which is ADD.
  const std::vector<Case> cases = {
      {"both fields", {3, 3, std::nullopt}, "CONV_2D"},
      {"8-bit field only (file before the 32-bit field)",
       {3, std::nullopt, std::nullopt},
       "CONV_2D"},
      {"code above 127", {127, 150, std::nullopt}, "GELU"},
      {"ADD in neither field", {0, std::nullopt, std::nullopt}, "ADD"},
      {"custom operator", {32, 32, "MyOp"}, "CUSTOM"},
  };
  TFLiteModelBuilder b;
  // Codes are added in table order, so case i must appear under key i in opcode_dict.
  for (const auto& c : cases) b.opcode(c.code);
  // Two codes with the same builtin get the same name under their own indices.
  b.opcode(testsupport::OperatorCodeSpec{3, 3, std::nullopt});
  TFLiteImporter reader = construct(b.finish());
  // An assertion rather than an expectation, so a dictionary of the wrong size stops the test
  // before the lookups.
  ASSERT_EQ(reader.opcode_dict.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reader.opcode_dict.at(static_cast<std::int64_t>(i)), cases[i].name) << cases[i].what;
  }
  EXPECT_EQ(reader.opcode_dict.at(static_cast<std::int64_t>(cases.size())), "CONV_2D");

  // A model without operator codes must still construct and leave the dictionary empty.
  TFLiteModelBuilder none;
  EXPECT_THAT(construct(none.finish()).opcode_dict, IsEmpty());
}

TEST(TFLiteImporterConstructionTest, AnUnknownBuiltinCodeIsRefusedNamingTheCode) {
  TFLiteModelBuilder b;
  // The larger field wins here too: max(127, 300) = 300, which has no name. The message must give
  // both the position, 0, and that code.
  b.opcode(testsupport::OperatorCodeSpec{127, 300, std::nullopt});
  try {
    construct(b.finish());
    // Reached only when the constructor accepts the code; without it, a missing exception would
    // let the test pass.
    ADD_FAILURE() << "constructed";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Operator code 0 holds the builtin operator code 300, which the TFLite "
                           "schema this reader knows does not define");
  }
}

TEST(TFLiteImporterConstructionTest, SubgraphNamesBecomeTheTrimLists) {
  const ModelBytes bytes = relu_model();
  EXPECT_THAT(construct(bytes).trim_input_names, IsEmpty());
  // A pair of empty lists must act like no pair at all: neither trims anything.
  const TFLiteImporter empty_pair = construct(bytes, nullptr, SubgraphNames{});
  EXPECT_THAT(empty_pair.trim_input_names, IsEmpty());
  EXPECT_THAT(empty_pair.trim_output_names, IsEmpty());
  // The first list goes to the input names and the second to the output names; different lengths
  // make a swap visible.
  const TFLiteImporter named = construct(bytes, nullptr, SubgraphNames{{"a", "b"}, {"c"}});
  EXPECT_THAT(named.trim_input_names, ElementsAre("a", "b"));
  EXPECT_THAT(named.trim_output_names, ElementsAre("c"));
}

TEST(TFLiteImporterConstructionTest, InputFormatAndBatchAreStoredOnly) {
  const ModelBytes bytes = relu_model();
  // Kept alive for the whole test, so that anything printed by the constructors or by run() is
  // captured.
  ConsoleCapture capture;
  TFLiteImporter plain(bytes);
  TFLiteImporter other(bytes, Value("nchw"), Value(8));
  EXPECT_EQ(other.input_format, Value("nchw"));
  EXPECT_EQ(other.batch, Value(8));
  const ReaderResult a = plain.run();
  const ReaderResult b = other.run();
  // Format and batch must not affect the import, so both runs have to give the same node list and
  // then equal nodes. A mismatch prints the node's name.
  EXPECT_EQ(a.graph.nodes(), b.graph.nodes());
  for (const auto& n : a.graph.nodes()) EXPECT_EQ(a.graph.node(n), b.graph.node(n)) << n;
}

TEST(TFLiteImporterConstructionTest, GenEnumDictVisitsNamesInOrderAndSkipsUnderscores) {
  std::map<std::int64_t, std::string> dest{{7, "KEPT"}};
  // ALPHA and BETA share the value 1. In alphabetical order ALPHA is stored first and BETA then
  // replaces it, so 1 ends as BETA. The entry for 7 was there before and must survive, and 3 must
  // stay out because its name starts with an underscore.
  TFLiteImporter::gen_enum_dict({{"GAMMA", 2}, {"BETA", 1}, {"ALPHA", 1}, {"_HIDDEN", 3}}, dest);
  EXPECT_EQ(dest, (std::map<std::int64_t, std::string>{{1, "BETA"}, {2, "GAMMA"}, {7, "KEPT"}}));
}

TEST(TFLiteImporterConstructionTest, ModuleTables) {
  const auto& types = tflite_type_map();
  ASSERT_EQ(types.size(), 11u);
  // The position in this list is the type code, so the order matters: code 3 must give uint8 and
  // code 9 int8.
  const std::vector<std::string> names = {"float32",   "float16", "int32",  "uint8",
                                          "int64",     "object",  "bool",   "int16",
                                          "complex64", "int8",    "float64"};
  for (std::int64_t code = 0; code < 11; ++code) {
    EXPECT_EQ(types.at(code).name(), names[static_cast<std::size_t>(code)]);
  }
  // Code 2 has no entry, and because the whole map is compared, adding one would fail this check.
  EXPECT_EQ(activation_map(), (std::map<std::int64_t, std::string>{
                                  {0, "linear"}, {1, "relu"}, {3, "relu6"}, {4, "tanh"}}));
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
