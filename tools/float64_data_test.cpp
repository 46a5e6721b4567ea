// Float data a model gives in float64 (an ONNX DOUBLE initializer, Constant, ConstantOfShape
// or Pad fill, a TFLite FLOAT64 tensor, a ZIdud DT_FLOAT64 Const or float64 weights, an NNEF
// 64-bit variable or a number of the graph file) is stored as float32, each value rounded to
// the nearest. A finite value whose nearest float32 is infinity is refused naming the tensor
// and the value, in every reader, as an integer beyond int32 is: written, it would compute
// infinity where the model computes a number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "convert_test_support.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
using ::testing::HasSubstr;
using TP = onnx::TensorProto;

// x [2, 3] (DOUBLE) times the initializer c: ONNX Runtime computes 1e300 * 1e-290 = 1e10.
ModelBytes onnx_mul_const() {
  ONNXModelBuilder b;
  b.input("x", TP::DOUBLE, {2, 3});
  b.initializer(tensor<double>("c", {2, 3}, {1e300, -2.0, 3.0, 1.0, 0.5, -1.0}));
  b.node("Mul", {"x", "c"}, {"y"});
  b.output("y", TP::DOUBLE);
  return b.finish();
}

// x [2, 3] (DOUBLE) plus a Constant k [3] given as a DOUBLE tensor attribute.
ModelBytes onnx_constant(double value) {
  ONNXModelBuilder b;
  b.input("x", TP::DOUBLE, {2, 3});
  b.node("Constant", {}, {"k"}, {attribute("value", tensor<double>("", {3}, {1.0, value, -0.5}))});
  b.node("Add", {"x", "k"}, {"y"});
  b.output("y", TP::DOUBLE);
  return b.finish();
}

// x [2, 3] (DOUBLE) times f = ConstantOfShape([2, 3]) of a DOUBLE value.
ModelBytes onnx_constant_of_shape(double value) {
  ONNXModelBuilder b;
  b.input("x", TP::DOUBLE, {2, 3});
  b.initializer(tensor<std::int64_t>("shape", {2}, {2, 3}));
  b.node("ConstantOfShape", {"shape"}, {"f"}, {attribute("value", tensor<double>("", {1}, {value}))});
  b.node("Mul", {"x", "f"}, {"y"});
  b.output("y", TP::DOUBLE);
  return b.finish();
}

// x [1, 1, 2, 2] (DOUBLE) padded by one row on top, filled with the DOUBLE initializer `fill`.
ModelBytes onnx_pad_fill(double value) {
  ONNXModelBuilder b;
  b.input("x", TP::DOUBLE, {1, 1, 2, 2});
  b.initializer(tensor<std::int64_t>("pads", {8}, {0, 0, 1, 0, 0, 0, 0, 0}));
  b.initializer(tensor<double>("fill", {}, {value}));
  b.node("Pad", {"x", "pads", "fill"}, {"y"});
  b.output("y", TP::DOUBLE);
  return b.finish();
}

// x [1, 4] -> RELU -> y; the FLOAT64 constant c [2], read by nothing, is an output too.
ModelBytes tflite_float64_constant_out(double value) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::RELU, {x}, {y});
  b.output(y);
  b.output(b.constant<double>("c", {2}, {0.5, value}));
  return b.finish();
}

// x [1, 2] plus the DT_FLOAT64 Const k [2]: raw content, or one value filling the shape.
std::string zidud_add_of_const(const TempDir& dir, double value, bool filled) {
  ZIdudModelBuilder b;
  set_output_shapes(b.data_input("x", {1, 2}), {{1, 2}});
  if (filled) {
    auto& k = b.node("k", "Const");
    auto& t = attr_tensor(k, "value");
    t.set_dtype(zidud_ir::DT_FLOAT64);
    set_tensor_shape(*t.mutable_tensor_shape(), {2});
    t.add_double_val(value);
    set_output_shapes(k, {{2}});
  } else {
    b.const_double("k", {2}, {0.5, value});
  }
  b.op("y", "Add", {"x", "k"}, {1, 2});
  b.write(dir / "m");
  return dir / "m";
}

// x [1, 3] -> FullyConnected of 2 units whose weights file holds float64 weights.
std::string zidud_dense_of_float64_weights(const TempDir& dir, double value) {
  ZIdudModelBuilder b;
  set_output_shapes(b.data_input("x", {1, 3}), {{1, 3}});
  auto& fc = b.op("fc", "FullyConnected", {"x"}, {1, 2});
  set_attr_int(fc, "units", 2);
  set_attr_bool(fc, "use_bias", false);
  b.weight("fc", "weights", NdArray::from_vector<double>({0.5, -1.0, 0.25, 2.0, value, 1.5}, Shape{3, 2}));
  b.write(dir / "m");
  return dir / "m";
}

// An NNEF graph of input [1, 4, 8, 8] whose body ends in `output`.
std::string nnef_net(const TempDir& dir, const std::string& body,
                     const std::vector<std::pair<std::string, NdArray>>& variables = {}) {
  write_nnef_folder(dir / "net",
                    "version 1.0;\ngraph net( input ) -> ( output )\n{\n  input = external(shape = [1, 4, 8, 8]);\n" +
                        body + "\n}\n",
                    variables);
  return dir / "net";
}

TEST(Float64Data, AValueBeyondFloat32IsRefusedNamingTheTensorAndTheValue) {
  const auto onnx = [](std::function<ModelBytes()> model) {
    return [model](const TempDir& dir) { return write_bytes(dir / "m.onnx", model()); };
  };
  const auto beyond = [](const std::string& tensor, const std::string& type, const std::string& value) {
    return "ValueError: Tensor " + tensor + " holds " + type + " values, and its value " + value +
           " lies beyond float32, the widest float type a QNF file stores data in";
  };
  struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> model;  // its path
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ONNX: a DOUBLE initializer", onnx(onnx_mul_const), beyond("'c'", "float64", "1e+300")},
      {"ONNX: a Constant of DOUBLE", onnx([] { return onnx_constant(-1e39); }), beyond("'k'", "float64", "-1e+39")},
      // Just beyond the midpoint between float32's largest value and 2^128.
      {"ONNX: a ConstantOfShape of a DOUBLE value", onnx([] { return onnx_constant_of_shape(3.4028236e38); }),
       beyond("'f'", "float64", "3.4028236e+38")},
      {"ONNX: a Pad's DOUBLE fill", onnx([] { return onnx_pad_fill(1e40); }), beyond("'fill'", "float64", "1e+40")},
      {"TFLite: a FLOAT64 constant",
       [](const TempDir& dir) { return write_bytes(dir / "m.tflite", tflite_float64_constant_out(-1e300)); },
       beyond("'c'", "float64", "-1e+300")},
      {"ZIdud: a DT_FLOAT64 Const of raw content",
       [](const TempDir& dir) { return zidud_add_of_const(dir, 1e300, false); }, beyond("'k'", "float64", "1e+300")},
      {"ZIdud: a DT_FLOAT64 Const of one value filling its shape",
       [](const TempDir& dir) { return zidud_add_of_const(dir, -5e38, true); }, beyond("'k'", "float64", "-5e+38")},
      {"ZIdud: float64 weights", [](const TempDir& dir) { return zidud_dense_of_float64_weights(dir, 1e39); },
       beyond("'fc' (its weight 'weights')", "float64", "1e+39")},
      {"NNEF: a variable of 64-bit floats",
       [](const TempDir& dir) {
         return nnef_net(dir, "  k = variable(shape = [1, 4, 1, 1], label = 'k');\n  output = add(input, k);",
                         {{"k", NdArray::from_vector<double>({0.5, 1e300, 2.0, 3.0}, Shape{1, 4, 1, 1})}});
       },
       beyond("'k' (label 'k')", "float64", "1e+300")},
      {"NNEF: a constant's value",
       [](const TempDir& dir) {
         return nnef_net(dir, "  k = constant(shape = [1, 4, 1, 1], value = [0.5, -1e300, 2.0, 3.0]);\n"
                              "  output = add(input, k);");
       },
       beyond("'k'", "scalar", "-1e+300")},
      {"NNEF: a pad's fill",
       [](const TempDir& dir) {
         return nnef_net(dir, "  output = pad(input, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], value = 1e39);");
       },
       beyond("'output' (attribute 'value' of its pad)", "scalar", "1e+39")},
      {"NNEF: a literal operand",
       [](const TempDir& dir) { return nnef_net(dir, "  output = mul(input, 1e300);"); },
       beyond("'output' (operand 'y' of its mul)", "scalar", "1e+300")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Conversion r = qnf_convert({c.model(dir), "-o", dir / "out.qnf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_TRUE(r.file.empty());
  }
}

}  // namespace
}  // namespace kestrova_qnf
