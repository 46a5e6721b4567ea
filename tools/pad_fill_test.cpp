// A pad fills with the model's value, whatever its size: a float pad keeps its float fill (a
// whole one such as 40000.0 or -1e9 too), an integer pad's fill beyond the 16-bit integers
// is written as the 32-bit float equal to it, and an integer fill that no 32-bit float equals
// is refused naming the node and the value. The files are judged on their numbers, also once
// read back by the QNF reader and written again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "convert_test_support.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
namespace ts = tflite_schema;
using TP = onnx::TensorProto;

// x [1, 2, 2] padded by one entry before axis 1 and one after axis 2: [1, 3, 3].
std::vector<double> padded(const std::vector<double>& x, double fill) {
  return {fill, fill, fill, x[0], x[1], fill, x[2], x[3], fill};
}

// y = Pad(x [1, 2, 2], pads, fill) of `type` elements, the fill a constant operand.
ModelBytes onnx_pad(TP::DataType type, double fill) {
  ONNXModelBuilder b;
  b.input("x", type, {1, 2, 2});
  b.initializer(tensor<std::int64_t>("pads", {6}, {0, 1, 0, 0, 0, 1}));
  if (type == TP::FLOAT) {
    b.initializer(tensor<float>("fill", {}, {static_cast<float>(fill)}));
  } else {
    b.initializer(tensor<std::int32_t>("fill", {}, {static_cast<std::int32_t>(fill)}));
  }
  b.node("Pad", {"x", "pads", "fill"}, {"y"}).set_name("fill_pad");
  b.output("y");
  return b.finish();
}

// The same as a TFLite PADV2.
ModelBytes tflite_padv2(TensorType type, double fill) {
  TFLiteModelBuilder b;
  const int x = b.input("x", type, {1, 2, 2});
  const int paddings = b.constant<std::int32_t>("paddings", {3, 2}, {0, 0, 1, 0, 0, 1});
  const int value = type == TensorType::FLOAT32
                        ? b.constant<float>("fill", {}, {static_cast<float>(fill)})
                        : b.constant<std::int32_t>("fill", {}, {static_cast<std::int32_t>(fill)});
  const int y = b.tensor("y", type, {1, 3, 3});
  b.op(BuiltinOperator::PADV2, {x, paddings, value}, {y}, ts::PadV2OptionsT());
  b.output(y);
  return b.finish();
}

struct Form {
  const char* what;
  std::function<ModelBytes()> model;
  const char* file;
  bool integer;  // int32 data
  double fill;
};

const std::vector<Form> kConverting = {
    {"ONNX Pad of float data filling with 40000", [] { return onnx_pad(TP::FLOAT, 40000); }, "m.onnx", false, 40000},
    {"ONNX Pad of float data filling with -1e9", [] { return onnx_pad(TP::FLOAT, -1e9); }, "m.onnx", false, -1e9},
    {"ONNX Pad of int32 data filling with 100000", [] { return onnx_pad(TP::INT32, 100000); }, "m.onnx", true, 100000},
    {"ONNX Pad of int32 data filling with -1e9", [] { return onnx_pad(TP::INT32, -1e9); }, "m.onnx", true, -1e9},
    {"TFLite PADV2 of float data filling with 40000", [] { return tflite_padv2(TensorType::FLOAT32, 40000); },
     "m.tflite", false, 40000},
    {"TFLite PADV2 of int32 data filling with 100000", [] { return tflite_padv2(TensorType::INT32, 100000); },
     "m.tflite", true, 100000},
    {"TFLite PADV2 of int32 data filling with -32769", [] { return tflite_padv2(TensorType::INT32, -32769); },
     "m.tflite", true, -32769},
};

TEST(PadFill, APadFillsWithTheModelsValueBeyondSixteenBits) {
  const std::vector<double> x = {1, -2, 3, 40};
  for (const Form& f : kConverting) {
    SCOPED_TRACE(f.what);
    TempDir dir;
    const std::string model = write_bytes(dir / f.file, f.model());
    const Conversion r = qnf_convert({model, "-o", dir / "out.qnf"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Conversion again = qnf_convert({dir / "out.qnf", "-o", dir / "again.qnf"});
    ASSERT_EQ(again.status, 0) << again.err;
    const NdArray input = f.integer ? NdArray::from_vector<std::int32_t>({1, -2, 3, 40}, Shape{1, 2, 2})
                                    : NdArray::from_vector<float>({1, -2, 3, 40}, Shape{1, 2, 2});
    for (const auto* file : {&r.file, &again.file}) {
      SCOPED_TRACE(file == &r.file ? "converted" : "read back and written again");
      QnfEvaluator e(*file);
      const auto out = e.run({{"x", input}});
      EXPECT_EQ(out.at("y").real.shape(), (Shape{1, 3, 3}));
      EXPECT_EQ(out.at("y").real.to_doubles(), padded(x, f.fill));
    }
  }
}

// 2^24 + 1 and int32's largest lie beyond int16, and no float32 equals them.
TEST(PadFill, AnIntegerFillNoFieldHoldsIsRefusedNamingTheNodeAndTheValue) {
  const std::vector<std::pair<Form, std::string>> cases = {
      {{"ONNX Pad", [] { return onnx_pad(TP::INT32, 2147483647); }, "m.onnx", true, 0}, "2147483647"},
      {{"TFLite PADV2", [] { return tflite_padv2(TensorType::INT32, 16777217); }, "m.tflite", true, 0}, "16777217"},
  };
  for (const auto& [f, value] : cases) {
    SCOPED_TRACE(f.what);
    TempDir dir;
    const Conversion r = qnf_convert({write_bytes(dir / f.file, f.model()), "-o", dir / "out.qnf"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.file.empty());
    EXPECT_EQ(r.err, "ValueError: Node 'y' (op 'pad') cannot be written as a QNF layer: its fill value " + value +
                         " lies beyond the 16-bit integers and no 32-bit float equals it, the two forms in which a "
                         "pad layer holds its fill\n");
  }
}

}  // namespace
}  // namespace kestrova_qnf
