// A constant of rank 0 (a scalar) that the model delivers as an output: the file delivers it
// with rank 0, as the model gives it, on every route; a node that reads the same constant
// computes what the model computes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "convert_test_support.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
using ::testing::HasSubstr;
using TP = onnx::TensorProto;

constexpr float kScalar = 0.75f;

// x [1, 3] -> y, with the outputs y and c, c the scalar 0.75. `read`: y = x + c, else
// y = Relu(x). Each writer gives c in one of the forms its format has for a scalar.
enum class OnnxScalar { initializer, value_float, value_tensor, identity };

ModelBytes onnx_model(OnnxScalar form, bool read) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3});
  switch (form) {
    case OnnxScalar::initializer: b.initializer(tensor<float>("c", {}, {kScalar})); break;
    case OnnxScalar::value_float: b.node("Constant", {}, {"c"}, {attribute("value_float", kScalar)}); break;
    case OnnxScalar::value_tensor:
      b.node("Constant", {}, {"c"}, {attribute("value", tensor<float>("c", {}, {kScalar}))});
      break;
    case OnnxScalar::identity:
      b.initializer(tensor<float>("k", {}, {kScalar}));
      b.node("Identity", {"k"}, {"c"});
      break;
  }
  if (read) {
    b.node("Add", {"x", "c"}, {"y"});
  } else {
    b.node("Relu", {"x"}, {"y"});
  }
  b.output("y");
  b.output("c");
  return b.finish();
}

ModelBytes tflite_model(bool read) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 3});
  const int c = b.constant<float>("c", {}, {kScalar});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 3});
  if (read) {
    b.op(BuiltinOperator::ADD, {x, c}, {y});
  } else {
    b.op(BuiltinOperator::RELU, {x}, {y});
  }
  b.output(y);
  b.output(c);
  return b.finish();
}

// The IR delivers the Const through an Identity named c (its outputs are the nodes nothing
// reads), with the value as raw content or as a value list.
std::string zidud_model(const std::string& prefix, bool raw, bool read) {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 3});
  if (raw) {
    b.const_float("k", {}, {kScalar}, zidud_ir::DT_FLOAT32);
  } else {
    auto& t = attr_tensor(b.node("k", "Const"), "value");
    t.set_dtype(zidud_ir::DT_FLOAT32);
    set_tensor_shape(*t.mutable_tensor_shape(), {});
    t.add_float_val(kScalar);
  }
  if (read) {
    b.op("y", "Add", {"x", "k"}, {-1, 3});
  } else {
    b.op("y", "Relu", {"x"}, {-1, 3});
  }
  b.op("c", "Identity", {"k"}, {});
  b.write(prefix);
  return prefix;
}

struct Route {
  const char* what;
  std::function<std::string(const TempDir&, bool read)> model;  // the model's path
  std::vector<std::string> args;
  std::string y = "y", c = "c";  // the outputs' names in the file
};

std::vector<Route> routes() {
  const auto onnx = [](OnnxScalar form) {
    return [form](const TempDir& dir, bool read) { return write_bytes(dir / "m.onnx", onnx_model(form, read)); };
  };
  return {
      {"ONNX initializer", onnx(OnnxScalar::initializer), {}},
      {"ONNX Constant value_float", onnx(OnnxScalar::value_float), {}},
      {"ONNX Constant value of no dimensions", onnx(OnnxScalar::value_tensor), {}},
      {"ONNX Identity of an initializer", onnx(OnnxScalar::identity), {}},
      {"ONNX initializer, names given", onnx(OnnxScalar::initializer), {"--output-names", "o1,o2"}, "o1", "o2"},
      {"TFLite", [](const TempDir& dir, bool read) { return write_bytes(dir / "m.tflite", tflite_model(read)); }, {}},
      {"ZIdud raw content", [](const TempDir& dir, bool read) { return zidud_model(dir / "m", true, read); }, {}},
      {"ZIdud value list", [](const TempDir& dir, bool read) { return zidud_model(dir / "m", false, read); }, {}},
      {"QNF (a file written from the ONNX model, converted again)",
       [](const TempDir& dir, bool read) {
         const std::string qnf = dir / "first.qnf";
         const Conversion first =
             qnf_convert({write_bytes(dir / "m.onnx", onnx_model(OnnxScalar::initializer, read)), "-o", qnf});
         EXPECT_EQ(first.status, 0) << first.err;
         return qnf;
       },
       {}},
  };
}

TEST(ScalarOutputs, AConstantOfRankZeroIsDeliveredWithRankZero) {
  const NdArray x = NdArray::from_vector(std::vector<float>{-1.5f, 0.25f, 2}, Shape{1, 3});
  for (const Route& route : routes()) {
    for (const bool read : {false, true}) {
      SCOPED_TRACE(std::string(route.what) + (read ? ", read by an Add" : ", read by nothing"));
      TempDir dir;
      std::vector<std::string> args{route.model(dir, read), "-o", dir / "out.qnf"};
      args.insert(args.end(), route.args.begin(), route.args.end());
      const Conversion r = qnf_convert(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr(fmt::format("  output {}: [1, 3] float32\n  output {}: [] float32\n", route.y,
                                               route.c)));
      QnfEvaluator e(r.file);
      ASSERT_EQ(e.outputs().size(), 2u);
      EXPECT_EQ(e.outputs()[1].name, route.c);
      EXPECT_EQ(e.outputs()[1].shape, std::vector<std::int64_t>{});
      const auto out = e.run({{e.inputs().at(0).name, x}});
      const NdArray& c = out.at(route.c).real;
      EXPECT_EQ(c.shape(), Shape{});
      EXPECT_EQ(c.to_doubles(), std::vector<double>{kScalar});
      const NdArray& y = out.at(route.y).real;
      ASSERT_EQ(y.shape(), (Shape{1, 3}));
      for (std::int64_t i = 0; i < 3; ++i) {
        const double v = x.get_double(i);
        EXPECT_EQ(y.get_double(i), read ? v + kScalar : std::max(v, 0.0)) << i;
      }
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
