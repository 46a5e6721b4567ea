// A pad fills with the model's value, whatever its size: a float pad keeps its float fill (a
// whole one such as 40000.0 or -1e9 too), an integer pad's fill beyond the 16-bit integers
// is written as the 32-bit float equal to it, and an integer fill that no 32-bit float equals
// is refused naming the node and the value. The files are judged on their numbers, also once
// read back by the QNF reader and written again. A TFLite PAD or PADV2 fills as TFLite's one
// kernel for both does: with input 2 where the operator has one, else with 0 (the zero point of
// a quantised tensor), on data the model computes and on constants the converter pads itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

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

// y = PAD or PADV2 of x [2, 2] by [[1, 0], [1, 1]]: [3, 4], with `fill` as input 2 when given
// (-1: an absent input 2), float or int8 on the grid of steps of 0.5 about -3. With
// `constant_data` x is the constant k and y is added to the model input z [3, 4] (the pad of k
// is worked out when the model converts). The reference: real values, padded with the fill's.
struct TFLitePad {
  const char* what;
  BuiltinOperator code;
  bool int8;
  std::optional<float> fill;  // a float fill, or an int8 one stored on the grid
  bool absent_fill = false;
  bool constant_data = false;
};

constexpr float kPadScale = 0.5f;
constexpr std::int32_t kPadZero = -3;
const std::vector<float> kPadData = {1.5f, -2, 3, 0.5f};  // on the grid: stored 0, -7, 3, -2

ModelBytes tflite_pad(const TFLitePad& c) {
  TFLiteModelBuilder b;
  const TensorType type = c.int8 ? TensorType::INT8 : TensorType::FLOAT32;
  const std::optional<Quant> grid =
      c.int8 ? std::optional<Quant>(Quant::per_tensor(kPadScale, kPadZero)) : std::nullopt;
  std::vector<std::int8_t> stored;
  for (const float v : kPadData) stored.push_back(static_cast<std::int8_t>(v / kPadScale + kPadZero));
  const int x = c.constant_data ? (c.int8 ? b.constant<std::int8_t>("k", {2, 2}, stored, grid)
                                          : b.constant<float>("k", {2, 2}, kPadData))
                                : b.input("x", type, {2, 2}, grid);
  std::vector<std::int32_t> operands{x, b.constant<std::int32_t>("paddings", {2, 2}, {1, 0, 1, 1})};
  if (c.absent_fill) operands.push_back(-1);
  if (c.fill) {
    operands.push_back(c.int8 ? b.constant<std::int8_t>("fill", {}, {static_cast<std::int8_t>(*c.fill)}, grid)
                              : b.constant<float>("fill", {}, {*c.fill}));
  }
  const int padded_x = b.tensor(c.constant_data ? "p" : "y", type, {3, 4}, grid);
  if (c.code == BuiltinOperator::PAD) {
    b.op(c.code, operands, {padded_x}, ts::PadOptionsT());
  } else {
    b.op(c.code, operands, {padded_x}, ts::PadV2OptionsT());
  }
  if (!c.constant_data) {
    b.output(padded_x);
    return b.finish();
  }
  const int z = b.input("z", type, {3, 4}, grid);
  const int y = b.tensor("y", type, {3, 4}, grid);
  b.op(BuiltinOperator::ADD, {padded_x, z}, {y}, ts::AddOptionsT());
  b.output(y);
  return b.finish();
}

TEST(PadFill, TFLitePadAndPadV2FillWithInputTwoWhereTheyHaveOneElseWithZero) {
  const std::vector<TFLitePad> cases = {
      {"float PAD with a fill of -5", BuiltinOperator::PAD, false, -5.0f},
      {"float PAD without a fill", BuiltinOperator::PAD, false, std::nullopt},
      {"float PADV2 with a fill of -5", BuiltinOperator::PADV2, false, -5.0f},
      {"float PADV2 without a fill", BuiltinOperator::PADV2, false, std::nullopt},
      {"float PADV2 of an absent fill", BuiltinOperator::PADV2, false, std::nullopt, true},
      {"int8 PAD with a fill stored as 7 (real 5)", BuiltinOperator::PAD, true, 7.0f},
      {"int8 PAD without a fill (the zero point)", BuiltinOperator::PAD, true, std::nullopt},
      {"int8 PADV2 with a fill stored as 7", BuiltinOperator::PADV2, true, 7.0f},
      {"int8 PADV2 without a fill (the zero point)", BuiltinOperator::PADV2, true, std::nullopt},
      {"float PAD of a constant with a fill of -5", BuiltinOperator::PAD, false, -5.0f, false, true},
      {"float PADV2 of a constant without a fill", BuiltinOperator::PADV2, false, std::nullopt, false, true},
      {"int8 PAD of a constant with a fill stored as 7", BuiltinOperator::PAD, true, 7.0f, false, true},
      {"int8 PADV2 of a constant without a fill", BuiltinOperator::PADV2, true, std::nullopt, false, true},
  };
  for (const TFLitePad& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Conversion r = qnf_convert({write_bytes(dir / "m.tflite", tflite_pad(c)), "-o", dir / "out.qnf"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fill as a real value: a stored int8 fill on the grid.
    const double fill = !c.fill ? 0.0 : c.int8 ? kPadScale * (*c.fill - kPadZero) : *c.fill;
    std::vector<double> want = {fill, fill, fill, fill, fill, kPadData[0], kPadData[1], fill, fill, kPadData[2], kPadData[3], fill};
    std::map<std::string, NdArray> feed;
    const auto stored_input = [&](const std::vector<double>& real, Shape shape) {
      if (!c.int8) {
        std::vector<float> f(real.begin(), real.end());
        return NdArray::from_vector(f, std::move(shape));
      }
      std::vector<std::int8_t> q;
      for (const double v : real) q.push_back(static_cast<std::int8_t>(v / kPadScale + kPadZero));
      return NdArray::from_vector(q, std::move(shape));
    };
    if (c.constant_data) {
      const std::vector<double> z = {0.5, -1, 1, 2, -0.5, 0, 1.5, -2, 2.5, 1, -1.5, 0.5};
      feed["z"] = stored_input(z, Shape{3, 4});
      for (std::size_t i = 0; i < want.size(); ++i) want[i] += z[i];
    } else {
      feed["x"] = stored_input({kPadData.begin(), kPadData.end()}, Shape{2, 2});
    }
    QnfEvaluator e(r.file);
    const auto out = e.run(feed);
    EXPECT_EQ(out.at("y").real.shape(), (Shape{3, 4}));
    EXPECT_EQ(out.at("y").real.to_doubles(), want);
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
