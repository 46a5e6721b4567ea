// Model bytes are untrusted: a malformed model ends in a clear error, never a crash or a
// read outside the buffer (the sanitizer build checks the latter).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/tflite_reader/reader_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {
namespace {

using ::testing::HasSubstr;

// A small model touching every part the reader reads: inputs, a quantised constant, an
// operator with options, an operator without importer (which the output does not need),
// outputs.
TFLiteModelBuilder sample() {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::INT8, {1, 4}, Quant::per_tensor(0.5f, 0));
  const int k = b.constant<std::int8_t>("k", {4}, {1, 2, 3, 4},
                                        Quant::per_channel({1, 2, 3, 4}, {0, 0, 0, 0}, 0));
  const int y = b.tensor("y", TensorType::INT8, {1, 4});
  const int z = b.tensor("z", TensorType::INT8, {1, 4});
  tflite_schema::AddOptionsT add;
  add.fused_activation_function = tflite_schema::ActivationFunctionType::RELU;
  b.op(BuiltinOperator::ADD, {x, k}, {y}, add);
  b.op(BuiltinOperator::TILE, {y}, {z});
  b.output(y);
  return b;
}

// Constructs and runs a reader; returns the error, or nothing when the import succeeded.
// An exception that is no error of the converter's kinds fails the test; an import that
// succeeds must leave a graph whose every node has an op.
std::optional<std::pair<std::string, std::string>> import_error(const ModelBytes& bytes) {
  ConsoleCapture capture;
  try {
    TFLiteImporter reader(bytes);
    const ReaderResult result = reader.run();
    for (const auto& name : result.graph.nodes()) {
      EXPECT_TRUE(result.graph.node(name).contains("op")) << name;
    }
  } catch (const Error& e) {
    EXPECT_STRNE(e.what(), "") << e.kind();
    return std::make_pair(std::string(e.kind()), std::string(e.what()));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "an exception of no kind of the converter's: " << e.what();
    return std::make_pair(std::string("foreign"), std::string(e.what()));
  } catch (...) {
    ADD_FAILURE() << "an exception of no kind of the converter's";
    return std::make_pair(std::string("foreign"), std::string());
  }
  return std::nullopt;
}

ModelBytes with_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

TEST(MalformedModelTest, BytesThatAreNoModel) {
  EXPECT_THROW(TFLiteImporter(ModelBytes{}), ValueError);
  for (const std::vector<std::uint8_t>& bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
        std::vector<std::uint8_t>(64, 0xff), std::vector<std::uint8_t>(64, 0)}) {
    const auto error = import_error(with_bytes(bytes));
    ASSERT_TRUE(error) << bytes.size();
    EXPECT_EQ(error->first, "ValueError");
    EXPECT_THAT(error->second, HasSubstr("not a valid TFLite model"));
  }
}

TEST(MalformedModelTest, EveryTruncationIsRefused) {
  const ModelBytes full = sample().finish();
  ASSERT_FALSE(import_error(full));
  for (std::size_t n = 0; n < full->size(); ++n) {
    const auto error =
        import_error(with_bytes({full->begin(), full->begin() + static_cast<long>(n)}));
    ASSERT_TRUE(error) << "prefix of " << n << " bytes";
    EXPECT_EQ(error->first, "ValueError") << n;
  }
}

TEST(MalformedModelTest, CorruptedBytesEndInAnErrorOrAnImport) {
  // Every byte changed in turn, three ways: the reader either imports or raises one of its
  // errors; out-of-range offsets, lengths and indices must never be followed.
  const ModelBytes full = sample().finish();
  const std::set<std::string> kinds = {"ValueError", "IndexError", "KeyError", "TypeError",
                                       "AttributeError", "AssertionFailure"};
  std::size_t refused = 0;
  for (std::size_t i = 0; i < full->size(); ++i) {
    for (const std::uint8_t flip : {0x01, 0x80, 0xff}) {
      std::vector<std::uint8_t> bytes(*full);
      bytes[i] ^= flip;
      if (const auto error = import_error(with_bytes(std::move(bytes)))) {
        ++refused;
        EXPECT_TRUE(kinds.count(error->first)) << "byte " << i << ": " << error->first << ": "
                                               << error->second;
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(MalformedModelTest, IndicesOutOfRangeAreRefused) {
  struct Case {
    const char* what;
    std::function<void(TFLiteModelBuilder&)> damage;
    const char* kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"subgraph input", [](TFLiteModelBuilder& b) { b.inputs().push_back(99); }, "IndexError",
       "Tensor index 99 is out of range: the subgraph has 4 tensors"},
      {"subgraph output", [](TFLiteModelBuilder& b) { b.outputs().push_back(-3); }, "IndexError",
       "Tensor index -3"},
      {"operator input", [](TFLiteModelBuilder& b) { b.operators()[0].inputs[1] = 4; },
       "IndexError", "Tensor index 4"},
      {"operator input below -1", [](TFLiteModelBuilder& b) { b.operators()[0].inputs[1] = -2; },
       "IndexError", "Tensor index -2"},
      {"operator output", [](TFLiteModelBuilder& b) { b.operators()[1].outputs[0] = 1000; },
       "IndexError", "Tensor index 1000"},
      {"buffer index", [](TFLiteModelBuilder& b) { b.tensors()[1].buffer = 7; }, "IndexError",
       "Tensor 1 refers to buffer 7, but the model has 2 buffers"},
      {"operator code index", [](TFLiteModelBuilder& b) { b.operators()[1].opcode_index = 9; },
       "ValueError", "refers to operator code 9, but the model lists"},
      {"tensor without a name", [](TFLiteModelBuilder& b) { b.tensors()[3].name.reset(); },
       "ValueError", "Tensor 3 of the TFLite model has no name"},
      {"tensor with an empty name", [](TFLiteModelBuilder& b) { b.tensors()[2].name = ""; },
       "ValueError", "Tensor 2 of the TFLite model has no name"},
      {"name that is not UTF-8", [](TFLiteModelBuilder& b) { b.tensors()[0].name = "x\xc3("; },
       "ValueError", "not valid UTF-8"},
      {"overlong UTF-8", [](TFLiteModelBuilder& b) { b.tensors()[0].name = "\xc0\xaf"; },
       "ValueError", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    TFLiteModelBuilder b = sample();
    c.damage(b);
    const auto error = import_error(b.finish());
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->first, c.kind) << c.what << ": " << error->second;
    EXPECT_THAT(error->second, HasSubstr(c.text)) << c.what;
  }
}

TEST(MalformedModelTest, AnOperatorJoiningTooManyTensorsIsRefused) {
  // 4001 inputs and 4001 outputs would ask for 16,008,001 dependencies from a small file.
  TFLiteModelBuilder b;
  std::vector<std::int32_t> ins, outs;
  for (int i = 0; i < 4001; ++i) {
    ins.push_back(b.tensor(fmt::format("i{}", i), TensorType::FLOAT32, {1}));
    outs.push_back(b.tensor(fmt::format("o{}", i), TensorType::FLOAT32, {1}));
  }
  b.op(BuiltinOperator::CUSTOM, ins, outs);
  b.output(outs.front());
  const auto error = import_error(b.finish());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->first, "ValueError");
  EXPECT_THAT(error->second, HasSubstr("join more than 16000000 pairs of tensors"));
}

// A model with nothing to convert is refused naming what it lacks: no subgraph (a Model
// table without a subgraph list), or a main subgraph that lists no outputs.
TEST(MalformedModelTest, AModelWithNothingToConvertIsRefused) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(tflite_schema::CreateModel(fbb, 3), tflite_schema::ModelIdentifier());
  const auto error =
      import_error(with_bytes({fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->second, "The TFLite model has no subgraph, so there is nothing to convert");

  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::RELU, {x}, {y});
  const auto no_outputs = import_error(b.finish());
  ASSERT_TRUE(no_outputs);
  EXPECT_EQ(no_outputs->second, "The TFLite model has no outputs in its main subgraph, so there is nothing to convert");
}

TEST(MalformedModelTest, AnotherIdentifierIsReadLikeAnyOther) {
  ASSERT_FALSE(import_error(sample().finish(false)));
}

// An ONNX model given as a TFLite one: the file lacks the identifier, and looks like ONNX.
TEST(MalformedModelTest, AnOnnxModelIsToldApart) {
  // ir_version 8, producer_name "t", graph { name "g" }, opset_import { version 17 }.
  const std::vector<std::uint8_t> onnx = {0x08, 0x08, 0x12, 0x01, 't',  0x3a, 0x03,
                                          0x12, 0x01, 'g',  0x42, 0x02, 0x10, 0x11};
  const auto error = import_error(with_bytes(onnx));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->second,
            "The model is not a valid TFLite model: the file lacks the TFLite identifier 'TFL3' "
            "at bytes 4-7, and its bytes look like an ONNX model (a protobuf ModelProto): name "
            "the file with the suffix '.onnx'");
  // Bytes that are neither: the missing identifier is said.
  const auto other = import_error(with_bytes(std::vector<std::uint8_t>(64, 0xff)));
  ASSERT_TRUE(other);
  EXPECT_THAT(other->second, HasSubstr("lacks the TFLite identifier 'TFL3'"));
}

// Our own malformed fixtures (testdata/tflite_malformed): each refusal names the operator,
// the tensor and what is wrong, never a bare internal key.
TEST(MalformedModelTest, FixturesAreRefusedNamingOperatorAndTensor) {
  const char* root = std::getenv("KQ_TESTDATA");
  ASSERT_NE(root, nullptr) << "KQ_TESTDATA is not set (run through ctest)";
  struct Case {
    const char* file;
    std::vector<std::string> named;
  };
  for (const Case& c : std::vector<Case>{
           {"tflite_operator_input_minus_one.tflite", {"Operator 17 (output", "refers to operator code 4294967295, but the model lists 17 operator codes"}},
           {"tflite_input_name_missing.tflite", {"The model output 'output' (tensor 6) is written by no operator and holds no data"}},
           {"tflite_tensor_without_producer.tflite", {"ADD (operator 0, output 'y'): input 1 reads tensor 1 'c', which no model input, "
             "constant or operator defines"}},
       }) {
    SCOPED_TRACE(c.file);
    ConsoleCapture quiet;
    try {
      TFLiteImporter reader(std::string(root) + "/tflite_malformed/" + c.file);
      reader.run();
      ADD_FAILURE() << "imported";
    } catch (const Error& e) {
      for (const auto& part : c.named) EXPECT_THAT(e.what(), HasSubstr(part)) << e.kind();
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::tflite_reader_test
