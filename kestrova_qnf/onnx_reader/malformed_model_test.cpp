// Hostile and broken models end in clear errors of the converter's kinds, never in a crash
// or an allocation the file did not pay for.
#include <gtest/gtest.h>

#include "kestrova_qnf/onnx_reader/reader_test_support.hpp"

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

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
