// A constant of rank 0 (a scalar) that the model delivers as an output: the file delivers it
// with rank 0, as the model gives it, on every route; a node that reads the same constant
// computes what the model computes. A result the model gives rank 0 (an operation of a scalar
// constant whose result keeps its operand's rank, a reduction over no axes of one) has rank 0
// in the file, and the scalar's other readers compute what they did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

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
using ::testing::AnyOf;
using TP = onnx::TensorProto;

// 0.75 has an exact binary form, as do the inputs it is added to, so sums with it can be compared
// with EXPECT_EQ rather than with a tolerance.
constexpr float kScalar = 0.75f;

// x [1, 3] -> y, with the outputs y and c, c the scalar 0.75. `read`: y = x + c, else
// y = Relu(x). Each writer gives c in one of the forms its format has for a scalar.
enum class OnnxScalar { initializer, value_float, value_tensor, identity };

// Builds the model for one form of c. The read flag changes just the node that gives y, so a pair
// of models differs in whether c has a reader besides the output list.
ModelBytes onnx_model(OnnxScalar form, bool read) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3});
  switch (form) {
    // The shape {} has rank 0 and holds one value. It differs from {1}, which has rank 1 and one
    // value, and from {0}, which has rank 1 and none.
    case OnnxScalar::initializer: b.initializer(tensor<float>("c", {}, {kScalar})); break;
    case OnnxScalar::value_float: b.node("Constant", {}, {"c"}, {attribute("value_float", kScalar)}); break;
    case OnnxScalar::value_tensor:
      b.node("Constant", {}, {"c"}, {attribute("value", tensor<float>("c", {}, {kScalar}))});
      break;
    case OnnxScalar::identity:
      // Here the stored constant is k, and c is a node's result, so the output c is reached
      // through the Identity and is not itself an initializer.
      b.initializer(tensor<float>("k", {}, {kScalar}));
      b.node("Identity", {"k"}, {"c"});
      break;
  }
  if (read) {
    b.node("Add", {"x", "c"}, {"y"});
  } else {
    b.node("Relu", {"x"}, {"y"});
  }
  // y is declared before c. The test looks c up at position 1 of the file's outputs, and the route
  // with given names pairs o1 with y and o2 with c by this order.
  b.output("y");
  b.output("c");
  return b.finish();
}

// The TFLite counterpart of onnx_model. Operators refer to tensors by the index the builder
// returns, so a tensor has to be added before an operator can name it.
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
  // The constant is named k because the name c is taken by the Identity that delivers it; when
  // read is set, the Add reads k directly and not the Identity.
  ZIdudModelBuilder b;
  b.data_input("x", {1, 3});
  if (raw) {
    b.const_float("k", {}, {kScalar}, zidud_ir::DT_FLOAT32);
  } else {
    // The Const is filled in by hand here, with type, empty shape and a single entry in the float
    // list, so that the value arrives as a list entry instead of raw bytes.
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

// One way for a model to reach the converter. The model function writes its file into the given
// directory and returns the path, which the test passes as the first argument, with args appended
// after the output option.
struct Route {
  const char* what;
  std::function<std::string(const TempDir&, bool read)> model;  // the model's path
  std::vector<std::string> args;
  // A route whose args rename the outputs must set these to the same names, since the test looks
  // the outputs up by them.
  std::string y = "y", c = "c";  // the outputs' names in the file
};

// Lists the routes for the rank 0 output. The model functions run later, once for each value of
// read, so nothing is written while the list is built.
std::vector<Route> routes() {
  const auto onnx = [](OnnxScalar form) {
    // The form is captured by value because the returned function is called after this helper has
    // gone out of scope.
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
         // This route converts twice: the ONNX model is written as first.qnf here, and the test
         // then converts that file to out.qnf. The two names must differ, as both files lie in the
         // same directory.
         const std::string qnf = dir / "first.qnf";
         const Conversion first =
             qnf_convert({write_bytes(dir / "m.onnx", onnx_model(OnnxScalar::initializer, read)), "-o", qnf});
         // A fatal assertion can't be used in a function that returns a value, so a failed first
         // conversion is recorded here and the path is still returned to the caller.
         EXPECT_EQ(first.status, 0) << first.err;
         return qnf;
       },
       {}},
  };
}

// Runs nine routes, each with c unread and with c read by an Add, which makes 18 conversions. The
// rank is checked in the printed summary, in the file's declared output shape and in the evaluated
// value.
TEST(ScalarOutputs, AConstantOfRankZeroIsDeliveredWithRankZero) {
  const NdArray x = NdArray::from_vector(std::vector<float>{-1.5f, 0.25f, 2}, Shape{1, 3});
  for (const Route& route : routes()) {
    for (const bool read : {false, true}) {
      SCOPED_TRACE(std::string(route.what) + (read ? ", read by an Add" : ", read by nothing"));
      TempDir dir;
      std::vector<std::string> args{route.model(dir, read), "-o", dir / "out.qnf"};
      args.insert(args.end(), route.args.begin(), route.args.end());
      const Conversion r = qnf_convert(args);
      // A fatal failure here ends the whole test, so the routes after a failing one are not run;
      // the scope trace tells which route it was.
      ASSERT_EQ(r.status, 0) << r.err;
      // The two lines are matched as one string, so this also checks that y is listed directly
      // before c. The scalar's shape is printed as empty brackets, not as [1].
      EXPECT_THAT(r.out, HasSubstr(fmt::format("  output {}: [1, 3] float32\n  output {}: [] float32\n", route.y,
                                               route.c)));
      QnfEvaluator e(r.file);
      ASSERT_EQ(e.outputs().size(), 2u);
      EXPECT_EQ(e.outputs()[1].name, route.c);
      // This is the shape the file declares, while the check of c.shape() below is on the value
      // the evaluator computes. A rank lost in either place fails.
      EXPECT_EQ(e.outputs()[1].shape, std::vector<std::int64_t>{});
      const auto out = e.run({{e.inputs().at(0).name, x}});
      const NdArray& c = out.at(route.c).real;
      EXPECT_EQ(c.shape(), Shape{});
      EXPECT_EQ(c.to_doubles(), std::vector<double>{kScalar});
      const NdArray& y = out.at(route.y).real;
      ASSERT_EQ(y.shape(), (Shape{1, 3}));
      for (std::int64_t i = 0; i < 3; ++i) {
        const double v = x.get_double(i);
        // For x = [-1.5, 0.25, 2] the Add gives [-0.75, 1, 2.75] and the Relu gives [0, 0.25, 2],
        // with no rounding in either.
        EXPECT_EQ(y.get_double(i), read ? v + kScalar : std::max(v, 0.0)) << i;
      }
    }
  }
}

// ---- results of a scalar constant ----

constexpr float kMinus = -1.5f;  // the second scalar

// Computed in double as the reference value; the results are compared with it to within 1e-6, not
// bit for bit.
double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// One operation of the scalars c (0.75) and d (-1.5), delivered as the output y, of the shape
// and values the model gives; `build` adds the nodes of y (and what they read) to a model that
// has the input x [2, 3] and the scalars c and d (and gives y's tensor in the TFLite form).
template <class Build>
struct ScalarCase {
  const char* what;
  Build build;
  std::vector<std::int64_t> shape;
  // In row-major order. The count must equal the product of shape, which is 1 for the empty shape,
  // because expect_scalar_outputs compares it with the size of both y and u.
  std::vector<double> values;
};

// A case's build function must produce a tensor named y and may read x, c, d and axis0, which
// onnx_scalar_model adds before calling it. Its own names must not repeat those or u and z, since
// ONNX names are unique within a graph.
std::vector<ScalarCase<std::function<void(ONNXModelBuilder&)>>> onnx_scalar_cases() {
  // Makes the build function of a case that is a single node giving y. The captures are copies,
  // because the function is called after this one has returned.
  const auto one = [](const char* op, const std::vector<std::string>& in,
                      std::vector<onnx::AttributeProto> attrs = {}) {
    return [=](ONNXModelBuilder& b) { b.node(op, in, {"y"}, attrs); };
  };
  // y = DequantizeLinear(op(a[, b])) of the int8 scalars a (6) and b (9).
  const auto qlinear = [](const char* op, bool binary) {
    // The real values are a = (6 - 1) * 0.25 = 1.25 and b = (9 - 1) * 0.25 = 2.0. The result is
    // rounded to a step of 0.03 with zero point 0, so the expected value is a whole number of
    // steps.
    return [=](ONNXModelBuilder& b) {
      b.initializer(tensor<std::int8_t>("qa", {}, {6}));
      b.initializer(tensor<std::int8_t>("qb", {}, {9}));
      b.initializer(tensor<float>("qs", {}, {0.25f}));
      b.initializer(tensor<std::int8_t>("qz", {}, {1}));
      b.initializer(tensor<float>("ys", {}, {0.03f}));
      b.initializer(tensor<std::int8_t>("yz", {}, {0}));
      // The operands go in as triples of value, scale and zero point, one or two of them, followed
      // by the result's scale and zero point. The order is positional, so the inserts below can't
      // be swapped.
      std::vector<std::string> in{"qa", "qs", "qz"};
      if (binary) in.insert(in.end(), {"qb", "qs", "qz"});
      in.insert(in.end(), {"ys", "yz"});
      std::vector<onnx::AttributeProto> attrs;
      // The name is compared as a string, since op is a character pointer. Among the operators
      // used here, this is the one that takes a slope.
      if (std::string(op) == "QLinearLeakyRelu") attrs.push_back(attribute("alpha", 0.5f));
      // These operators are not in the default ONNX domain, so the node has to name its domain.
      b.node(op, in, {"yq"}, attrs, "com.microsoft");
      b.node("DequantizeLinear", {"yq", "ys", "yz"}, {"y"});
    };
  };
  // With c = 0.75 and d = -1.5, the sum is -0.75, the product -1.125 and d / c is -2. The Cast
  // truncates toward zero, so -1.5 becomes -1. On the 0.03 grid, 3.25 / 0.03 = 108.3 gives 108
  // steps, 2.5 / 0.03 = 83.3 gives 83, sigmoid(1.25) / 0.03 = 25.9 gives 26, and 1.25 / 0.03 =
  // 41.7 gives 42.
  return {
      {"Relu", one("Relu", {"d"}), {}, {0}},
      {"Sigmoid", one("Sigmoid", {"c"}), {}, {sigmoid(kScalar)}},
      {"Tanh", one("Tanh", {"d"}), {}, {std::tanh(double{kMinus})}},
      {"Exp", one("Exp", {"c"}), {}, {std::exp(double{kScalar})}},
      {"LeakyRelu", one("LeakyRelu", {"d"}, {attribute("alpha", 0.5f)}), {}, {kMinus * 0.5}},
      {"Add of two scalars", one("Add", {"c", "d"}), {}, {kScalar + kMinus}},
      {"Mul of two scalars", one("Mul", {"d", "c"}), {}, {kScalar * kMinus}},
      {"Div of two scalars", one("Div", {"d", "c"}), {}, {kMinus / kScalar}},
      {"Pow of two scalars", one("Pow", {"c", "d"}), {}, {std::pow(double{kScalar}, double{kMinus})}},
      {"Relu of an Add of two scalars",
       [](ONNXModelBuilder& b) {
         // The Relu reads a computed scalar and not the constant itself: 0.75 + 0.75 = 1.5 passes
         // through unchanged, and rank 0 has to survive two operations.
         b.node("Add", {"c", "c"}, {"s"});
         b.node("Relu", {"s"}, {"y"});
       },
       {},
       {2.0 * kScalar}},
      {"Relu of an Identity of a scalar",
       [](ONNXModelBuilder& b) {
         b.node("Identity", {"d"}, {"i"});
         b.node("Relu", {"i"}, {"y"});
       },
       {},
       {0}},
      {"Cast to int32",
       [](ONNXModelBuilder& b) { b.node("Cast", {"d"}, {"y"}, {attribute("to", std::int64_t{TP::INT32})}); },
       {},
       {-1}},
      {"Clip to [0, 6]",
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("lo", {}, {0}));
         b.initializer(tensor<float>("hi", {}, {6}));
         b.node("Clip", {"c", "lo", "hi"}, {"y"});
       },
       {},
       {kScalar}},
      {"Clip to bounds picked by scalar indices",
       [](ONNXModelBuilder& b) {
         // The bounds are themselves results of rank 0: the scalar index 0 picks 0 and the scalar
         // index 1 picks 6. Clipping d = -1.5 to them gives 0.
         b.initializer(tensor<float>("bounds", {2}, {0, 6}));
         b.initializer(tensor<std::int64_t>("first", {}, {0}));
         b.initializer(tensor<std::int64_t>("second", {}, {1}));
         b.node("Gather", {"bounds", "first"}, {"lo"});
         b.node("Gather", {"bounds", "second"}, {"hi"});
         b.node("Clip", {"d", "lo", "hi"}, {"y"});
       },
       {},
       {0}},
      {"Transpose", one("Transpose", {"c"}), {}, {kScalar}},
      {"Expand to the shape []",
       [](ONNXModelBuilder& b) {
         // The target shape is a list of length 0, which means rank 0. The list has the shape {0};
         // with the shape {} it would be a scalar holding one dimension.
         b.initializer(tensor<std::int64_t>("to", {0}, {}));
         b.node("Expand", {"d", "to"}, {"y"});
       },
       {},
       {kMinus}},
      {"ReduceMean over every axis of a scalar", one("ReduceMean", {"d"}), {}, {kMinus}},
      {"DequantizeLinear",
       [](ONNXModelBuilder& b) {
         // The value is (7 - 1) * 0.25 = 1.5.
         b.initializer(tensor<std::int8_t>("q", {}, {7}));
         b.initializer(tensor<float>("qs", {}, {0.25f}));
         b.initializer(tensor<std::int8_t>("qz", {}, {1}));
         b.node("DequantizeLinear", {"q", "qs", "qz"}, {"y"});
       },
       {},
       {1.5}},
      {"QuantizeLinear",
       [](ONNXModelBuilder& b) {
         // 0.75 is stored as 0.75 / 0.25 + 1 = 4. It lies exactly on the grid, so the real value
         // expected of y is 0.75 again.
         b.initializer(tensor<float>("qs", {}, {0.25f}));
         b.initializer(tensor<std::int8_t>("qz", {}, {1}));
         b.node("QuantizeLinear", {"c", "qs", "qz"}, {"y"});
       },
       {},
       {kScalar}},
      {"Gather by a scalar index",
       [](ONNXModelBuilder& b) {
         // A scalar index removes the axis it picks from, so entry 2 of the four values is 3 with
         // rank 0. An index of shape [1] would give the shape [1].
         b.initializer(tensor<float>("data", {4}, {1, 2, 3, 4}));
         b.initializer(tensor<std::int64_t>("at", {}, {2}));
         b.node("Gather", {"data", "at"}, {"y"});
       },
       {},
       {3}},
      {"Mod of two integer scalars",
       [](ONNXModelBuilder& b) {
         // The integer Mod of ONNX takes the sign of the divisor, so -7 mod 3 is 2; the remainder
         // operator of C++ would give -1.
         b.initializer(tensor<std::int32_t>("m", {}, {-7}));
         b.initializer(tensor<std::int32_t>("n", {}, {3}));
         b.node("Mod", {"m", "n"}, {"y"});
       },
       {},
       {2}},
      {"two Unsqueezes of a scalar",
       [](ONNXModelBuilder& b) {
         // The rank grows from [] to [1] to [1, 1]. Had the scalar been taken as [1] at the start,
         // y would come out with rank 3.
         b.node("Unsqueeze", {"c", "axis0"}, {"w"});
         b.node("Unsqueeze", {"w", "axis0"}, {"y"});
       },
       {1, 1},
       {kScalar}},
      {"ConstantOfShape of the Shape of a scalar",
       [](ONNXModelBuilder& b) {
         // The Shape of a scalar is an empty list, and a ConstantOfShape over an empty list gives
         // one value of rank 0, not an empty tensor.
         b.node("Shape", {"c"}, {"s"});
         b.node("ConstantOfShape", {"s"}, {"y"}, {attribute("value", tensor<float>("v", {1}, {2.5f}))});
       },
       {},
       {2.5}},
      // The quantised element-wise operators of scalars keep rank 0 as well: a = 1.25 and
      // b = 2.0 on the grid 0.25 (zero point 1), the result on the grid 0.03.
      {"QLinearAdd of two scalars", qlinear("QLinearAdd", true), {}, {108 * 0.03}},
      {"QLinearMul of two scalars", qlinear("QLinearMul", true), {}, {83 * 0.03}},
      {"QLinearSigmoid of a scalar", qlinear("QLinearSigmoid", false), {}, {26 * 0.03}},
      {"QLinearLeakyRelu of a scalar", qlinear("QLinearLeakyRelu", false), {}, {42 * 0.03}},
      // The integers of an int8 scalar expanded to the empty shape hold no grid of their own:
      // the DequantizeLinear computes (q - zero point) * scale, of rank 0.
      {"DequantizeLinear of an int8 scalar expanded to the empty shape",
       [](ONNXModelBuilder& b) {
         // The value is (-50 - 2) * 0.25 = -13. The Expand sits between the stored integers and
         // the node that holds their scale and zero point.
         b.initializer(tensor<std::int8_t>("q", {}, {-50}));
         b.initializer(tensor<std::int64_t>("empty", {0}, {}));
         b.initializer(tensor<float>("qs", {}, {0.25f}));
         b.initializer(tensor<std::int8_t>("qz", {}, {2}));
         b.node("Expand", {"q", "empty"}, {"e"});
         b.node("DequantizeLinear", {"e", "qs", "qz"}, {"y"});
       },
       {},
       {-13.0}},
      {"a scalar widened by two Unsqueezes beside a [2, 1] tensor",
       [](ONNXModelBuilder& b) {
         // w has the shape [1, 1] and is broadcast along the first axis against [2, 1], giving 1 +
         // 0.75 = 1.75 and -2 + 0.75 = -1.25.
         b.initializer(tensor<float>("v", {2, 1}, {1, -2}));
         b.initializer(tensor<std::int64_t>("axis", {1}, {0}));
         b.node("Unsqueeze", {"c", "axis"}, {"w1"});
         b.node("Unsqueeze", {"w1", "axis"}, {"w"});
         b.node("Add", {"w", "v"}, {"y"});
       },
       {2, 1},
       {1 + kScalar, -2 + kScalar}},
  };
}

// x [2, 3] -> y of the case, u = Unsqueeze(y, [0]) (its rank decides u's) and z = x + c (the
// scalar read beside a tensor, as before).
ModelBytes onnx_scalar_model(const ScalarCase<std::function<void(ONNXModelBuilder&)>>& c) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {2, 3});
  // The shared constants come before the case's own nodes, so that a build function can read them
  // by name.
  b.initializer(tensor<float>("c", {}, {kScalar}));
  b.initializer(tensor<float>("d", {}, {kMinus}));
  b.initializer(tensor<std::int64_t>("axis0", {1}, {0}));
  c.build(b);
  // For a y of shape [], u has the shape [1]. If y were carried as [1], u would become [1, 1], so
  // a lost rank also shows in a node that reads y.
  b.node("Unsqueeze", {"y", "axis0"}, {"u"});
  b.node("Add", {"x", "c"}, {"z"});
  b.output("y");
  b.output("u");
  b.output("z");
  return b.finish();
}

// The TFLite cases. A build function returns the index of y, which tflite_scalar_model needs both
// to widen it and to declare it as an output.
std::vector<ScalarCase<std::function<int(TFLiteModelBuilder&)>>> tflite_scalar_cases() {
  namespace ts = tflite_schema;
  const auto one = [](BuiltinOperator op, const std::vector<std::string>& in) {
    return [=](TFLiteModelBuilder& b) {
      std::vector<std::int32_t> operands;
      // Names are mapped to fixed tensor indices: c is 1, and any other name is taken as d, which
      // is 2. This holds as long as tflite_scalar_model adds x, c and d in that order before
      // calling the build function.
      for (const auto& name : in) operands.push_back(name == "c" ? 1 : 2);
      const int y = b.tensor("y", TensorType::FLOAT32, {});
      b.op(op, operands, {y});
      return y;
    };
  };
  return {
      {"RELU", one(BuiltinOperator::RELU, {"d"}), {}, {0}},
      {"RELU6", one(BuiltinOperator::RELU6, {"c"}), {}, {kScalar}},
      {"LOGISTIC", one(BuiltinOperator::LOGISTIC, {"c"}), {}, {sigmoid(kScalar)}},
      {"TANH", one(BuiltinOperator::TANH, {"d"}), {}, {std::tanh(double{kMinus})}},
      {"EXP", one(BuiltinOperator::EXP, {"c"}), {}, {std::exp(double{kScalar})}},
      {"ABS", one(BuiltinOperator::ABS, {"d"}), {}, {-kMinus}},
      {"ADD of two scalars", one(BuiltinOperator::ADD, {"c", "d"}), {}, {kScalar + kMinus}},
      {"MUL of two scalars", one(BuiltinOperator::MUL, {"d", "c"}), {}, {kScalar * kMinus}},
      {"LEAKY_RELU",
       [](TFLiteModelBuilder& b) {
         ts::LeakyReluOptionsT o;
         o.alpha = 0.5f;
         const int y = b.tensor("y", TensorType::FLOAT32, {});
         b.op(BuiltinOperator::LEAKY_RELU, {2}, {y}, o);
         return y;
       },
       {},
       {kMinus * 0.5}},
      {"HARD_SWISH", one(BuiltinOperator::HARD_SWISH, {"c"}), {}, {kScalar * (kScalar + 3) / 6}},
      {"MEAN over no axes",
       [](TFLiteModelBuilder& b) {
         // An empty axes tensor has the shape {0} and no bytes. It names no axis to reduce, so the
         // mean is d itself.
         const int axes = b.constant_bytes("axes", TensorType::INT32, {0}, {});
         const int y = b.tensor("y", TensorType::FLOAT32, {});
         b.op(BuiltinOperator::MEAN, {2, axes}, {y}, ts::ReducerOptionsT{});
         return y;
       },
       {},
       {kMinus}},
      {"DEQUANTIZE",
       [](TFLiteModelBuilder& b) {
         // As in the ONNX case, (7 - 1) * 0.25 = 1.5; here the scale and zero point belong to the
         // tensor and are not separate operands.
         const int q = b.constant<std::int8_t>("q", {}, {7}, Quant::per_tensor(0.25f, 1));
         const int y = b.tensor("y", TensorType::FLOAT32, {});
         b.op(BuiltinOperator::DEQUANTIZE, {q}, {y});
         return y;
       },
       {},
       {1.5}},
      {"QUANTIZE",
       [](TFLiteModelBuilder& b) {
         // Operand 1 is c. It is stored as 0.75 / 0.25 + 1 = 4, which stands for exactly 0.75.
         const int y = b.tensor("y", TensorType::INT8, {}, Quant::per_tensor(0.25f, 1));
         b.op(BuiltinOperator::QUANTIZE, {1}, {y});
         return y;
       },
       {},
       {kScalar}},
      {"EXPAND_DIMS",
       [](TFLiteModelBuilder& b) {
         const int axis = b.constant<std::int32_t>("axis", {}, {0});
         const int y = b.tensor("y", TensorType::FLOAT32, {1});
         b.op(BuiltinOperator::EXPAND_DIMS, {1, axis}, {y});
         return y;
       },
       {1},
       {kScalar}},
      {"FILL of the SHAPE of a scalar",
       [](TFLiteModelBuilder& b) {
         // The shape of a scalar has no entries, so dims is a vector of length 0, and the FILL
         // over it gives a single value of rank 0.
         const int dims = b.tensor("dims", TensorType::INT32, {0});
         b.op(BuiltinOperator::SHAPE, {1}, {dims});
         const int v = b.constant<float>("v", {}, {2.5f});
         const int y = b.tensor("y", TensorType::FLOAT32, {});
         b.op(BuiltinOperator::FILL, {dims, v}, {y});
         return y;
       },
       {},
       {2.5}},
      {"a scalar widened by two EXPAND_DIMS beside a [2, 1] tensor",
       [](TFLiteModelBuilder& b) {
         // The two steps give w1 the shape [1] and w the shape [1, 1]. The ADD then broadcasts w
         // against [2, 1], with the results 1.75 and -1.25.
         const int axis = b.constant<std::int32_t>("axis", {}, {0});
         const int w1 = b.tensor("w1", TensorType::FLOAT32, {1});
         b.op(BuiltinOperator::EXPAND_DIMS, {1, axis}, {w1});
         const int w = b.tensor("w", TensorType::FLOAT32, {1, 1});
         b.op(BuiltinOperator::EXPAND_DIMS, {w1, axis}, {w});
         const int v = b.constant<float>("v", {2, 1}, {1, -2});
         const int y = b.tensor("y", TensorType::FLOAT32, {2, 1});
         b.op(BuiltinOperator::ADD, {w, v}, {y});
         return y;
       },
       {2, 1},
       {1 + kScalar, -2 + kScalar}},
  };
}

// The TFLite form of onnx_scalar_model: x (tensor 0), c (1) and d (2) first; u an
// EXPAND_DIMS of y.
ModelBytes tflite_scalar_model(const ScalarCase<std::function<int(TFLiteModelBuilder&)>>& c) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {2, 3});
  const int cc = b.constant<float>("c", {}, {kScalar});
  // The returned index is not kept, but the cases refer to this tensor as 2. A tensor added before
  // this one would shift their operands.
  b.constant<float>("d", {}, {kMinus});
  const int y = c.build(b);
  // TFLite tensors carry their shapes, so the shape of u is worked out here as the case's shape
  // with a 1 in front: [] becomes [1] and [2, 1] becomes [1, 2, 1].
  std::vector<std::int32_t> widened(c.shape.begin(), c.shape.end());
  widened.insert(widened.begin(), 1);
  const int u = b.tensor("u", TensorType::FLOAT32, widened);
  b.op(BuiltinOperator::EXPAND_DIMS, {y, b.constant<std::int32_t>("axis0", {}, {0})}, {u});
  const int z = b.tensor("z", TensorType::FLOAT32, {2, 3});
  b.op(BuiltinOperator::ADD, {x, cc}, {z});
  b.output(y);
  b.output(u);
  b.output(z);
  return b.finish();
}

// Built once and shared, so that the expected z is computed from the same values that were fed to
// the file.
const NdArray& scalar_test_input() {
  static const NdArray x = NdArray::from_vector(std::vector<float>{-1.5f, 0.25f, 2, 3, -4, 0.5f}, Shape{2, 3});
  return x;
}

// The outputs y, u and z of a file converted from a model of onnx_scalar_model's outputs.
void expect_scalar_outputs(const std::vector<std::uint8_t>& file, const std::vector<std::int64_t>& shape,
                           const std::vector<double>& values) {
  // The outputs are first counted, and y's declared shape is read by position; the values are then
  // looked up by name. A fatal assertion in here leaves just this function, so the calling loop
  // goes on to its next case.
  QnfEvaluator e(file);
  ASSERT_EQ(e.outputs().size(), 3u);
  EXPECT_EQ(e.outputs()[0].shape, shape);
  const auto out = e.run({{e.inputs().at(0).name, scalar_test_input()}});
  Shape widened(shape.begin(), shape.end());
  widened.insert(widened.begin(), 1);
  // u holds the same values as y under a shape with a leading 1, so one loop checks both against
  // the same list.
  for (const auto& [name, expected_shape] : {std::pair{"y", Shape(shape.begin(), shape.end())}, std::pair{"u", widened}}) {
    const NdArray& v = out.at(name).real;
    EXPECT_EQ(v.shape(), expected_shape) << name;
    // The size is checked before the loop, which would otherwise index past the end of a result
    // that came out too small.
    ASSERT_EQ(v.size(), static_cast<std::int64_t>(values.size())) << name;
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(v.get_double(static_cast<std::int64_t>(i)), values[i], 1e-6) << name;
  }
  const NdArray& z = out.at("z").real;
  ASSERT_EQ(z.shape(), (Shape{2, 3}));
  // z must stay exact: an operation on c alone must not change what the Add of x and c reads.
  for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(z.get_double(i), scalar_test_input().get_double(i) + kScalar) << i;
}

// Each case is converted from ONNX and checked, and the resulting file is then converted again and
// checked against the same expectations, so a rank lost in writing or in reading back shows up.
TEST(ScalarResults, AnOperationOfAScalarConstantKeepsRankZeroInTheONNXAndQNFForms) {
  for (const auto& c : onnx_scalar_cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string model = write_bytes(dir / "m.onnx", onnx_scalar_model(c));
    const testsupport::ConvertedModel first = convert_each_pass_skipped(model);
    // The failure is recorded without ending the test, so the remaining cases still run.
    if (!first.converted) {
      ADD_FAILURE() << first.error;
      continue;
    }
    expect_scalar_outputs(first.file, c.shape, c.values);
    // The file read back and converted again (where the QNF reader reads its layers back).
    const std::string qnf = write_bytes(dir / "first.qnf", std::make_shared<const std::vector<std::uint8_t>>(first.file));
    const testsupport::ConvertedModel again = testsupport::convert_model(qnf);
    if (!again.converted) {
      // A second conversion may be refused, but just for one of these two reasons. Another error
      // message is a failure, and a file that does convert has to meet the full expectations.
      EXPECT_THAT(again.error, AnyOf(HasSubstr("is a layer the reader does not read back"),
                                     HasSubstr("holds quantised data; the reader does not restore")));
      continue;
    }
    expect_scalar_outputs(again.file, c.shape, c.values);
  }
}

// A QLinearAdd or QLinearMul of a model input of shape [] (quantised by a QuantizeLinear) and
// a scalar constant, or of two such inputs: y has the shape [] in each. x = 1.25 and b = 2.0
// on the grid 0.25 (zero point 1), y on the grid 0.03.
TEST(ScalarResults, AQLinearOperationOfAScalarInputKeepsRankZero) {
  // Four models: each operator with a constant and with a second input. Unlike the cases above, x
  // is not known at conversion, so the result can't be computed ahead of time.
  for (const char* op : {"QLinearAdd", "QLinearMul"}) {
    for (const bool constant : {true, false}) {
      SCOPED_TRACE(std::string(op) + (constant ? " of x and a scalar constant" : " of two inputs"));
      ONNXModelBuilder b;
      b.input("x", TP::FLOAT, {});
      b.initializer(tensor<float>("qs", {}, {0.25f}));
      b.initializer(tensor<std::int8_t>("qz", {}, {1}));
      b.initializer(tensor<float>("ys", {}, {0.03f}));
      b.initializer(tensor<std::int8_t>("yz", {}, {0}));
      b.node("QuantizeLinear", {"x", "qs", "qz"}, {"xq"});
      if (constant) {
        // The stored 9 stands for (9 - 1) * 0.25 = 2.0, the value fed to b in the other form, so
        // both forms share one expected result.
        b.initializer(tensor<std::int8_t>("bq", {}, {9}));
      } else {
        b.input("b", TP::FLOAT, {});
        b.node("QuantizeLinear", {"b", "qs", "qz"}, {"bq"});
      }
      b.node(op, {"xq", "qs", "qz", "bq", "qs", "qz", "ys", "yz"}, {"yq"}, {}, "com.microsoft");
      b.node("DequantizeLinear", {"yq", "ys", "yz"}, {"y"});
      b.output("y");
      TempDir dir;
      const testsupport::ConvertedModel converted = convert_each_pass_skipped(write_bytes(dir / "m.onnx", b.finish()));
      ASSERT_TRUE(converted.converted) << converted.error;
      QnfEvaluator e(converted.file);
      std::map<std::string, NdArray> feeds{{"x", NdArray::from_vector(std::vector<float>{1.25f}, Shape{})}};
      // b is an input of the model just in the form without the constant, so it is fed just there.
      if (!constant) feeds.emplace("b", NdArray::from_vector(std::vector<float>{2.0f}, Shape{}));
      const NdArray y = e.run(feeds).at("y").real;
      EXPECT_EQ(y.shape(), Shape{});
      ASSERT_EQ(y.size(), 1);
      // The sum 3.25 rounds to 108 steps of 0.03 and the product 2.5 to 83 steps, which is 3.24
      // and 2.49.
      EXPECT_NEAR(y.get_double(0), (std::string(op) == "QLinearAdd" ? 108 : 83) * 0.03, 1e-6);
    }
  }
}

TEST(ScalarResults, AnOperationOfAScalarConstantKeepsRankZeroInTheTFLiteForm) {
  for (const auto& c : tflite_scalar_cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string model = write_bytes(dir / "m.tflite", tflite_scalar_model(c));
    const testsupport::ConvertedModel converted = convert_each_pass_skipped(model);
    if (!converted.converted) {
      ADD_FAILURE() << converted.error;
      continue;
    }
    expect_scalar_outputs(converted.file, c.shape, c.values);
  }
}

// The scalar c read by a Relu (whose result has rank 0) and by the nodes around a 1x1 conv that
// the passes fold into it (an Add and a Mul of c), and the Relu's result added to the conv's:
// each computes what the model does. x [x0, x1]; conv = [x0 + 2 x1 + 0.5, 3 x0 + 4 x1 - 0.5];
// m = (conv + c) c, s = conv + relu(c), r = relu(c).
struct ConvBeside {
  std::string model;
  std::string m = "m", s = "s", r = "r";
};

TEST(ScalarResults, TheScalarsOtherReadersBesideAConvComputeWhatTheModelDoes) {
  TempDir dir;
  ONNXModelBuilder o;
  o.input("x", TP::FLOAT, {1, 2, 1, 1});
  // The weights run by output channel and then by input channel, so the first output uses 1 and 2
  // and the second 3 and 4. With a 1x1 kernel the flat order is the same in the TFLite layout
  // below, and both models share the numbers.
  o.initializer(tensor<float>("w", {2, 2, 1, 1}, {1, 2, 3, 4}));
  o.initializer(tensor<float>("b", {2}, {0.5f, -0.5f}));
  o.initializer(tensor<float>("c", {}, {kScalar}));
  // conv has two readers, the Add that leads to m and the Add that gives s. Folding the first
  // chain into the convolution must leave the values that s reads as they were.
  o.node("Conv", {"x", "w", "b"}, {"conv"});
  o.node("Add", {"conv", "c"}, {"a"});
  o.node("Mul", {"a", "c"}, {"m"});
  o.node("Relu", {"c"}, {"r"});
  o.node("Add", {"conv", "r"}, {"s"});
  for (const char* out : {"m", "s", "r"}) o.output(out);

  TFLiteModelBuilder t;
  const int x = t.input("x", TensorType::FLOAT32, {1, 1, 1, 2});
  const int w = t.constant<float>("w", {2, 1, 1, 2}, {1, 2, 3, 4});
  const int b = t.constant<float>("b", {2}, {0.5f, -0.5f});
  const int c = t.constant<float>("c", {}, {kScalar});
  const int conv = t.tensor("conv", TensorType::FLOAT32, {1, 1, 1, 2});
  tflite_schema::Conv2DOptionsT options;
  // The strides in the TFLite schema default to 0, so they have to be set for a valid convolution.
  options.stride_h = options.stride_w = 1;
  t.op(BuiltinOperator::CONV_2D, {x, w, b}, {conv}, options);
  const int a = t.tensor("a", TensorType::FLOAT32, {1, 1, 1, 2});
  t.op(BuiltinOperator::ADD, {conv, c}, {a});
  const int m = t.tensor("m", TensorType::FLOAT32, {1, 1, 1, 2});
  t.op(BuiltinOperator::MUL, {a, c}, {m});
  const int r = t.tensor("r", TensorType::FLOAT32, {});
  t.op(BuiltinOperator::RELU, {c}, {r});
  const int s = t.tensor("s", TensorType::FLOAT32, {1, 1, 1, 2});
  t.op(BuiltinOperator::ADD, {conv, r}, {s});
  for (const int out : {m, s, r}) t.output(out);

  const double x0 = -1.25, x1 = 0.5;
  // With x = [-1.25, 0.5] this is [0.25, -2.25]. Then m is [0.75, -1.125], s is [1, -1.5], and r
  // is 0.75, as c is positive.
  const std::vector<double> conv_values{x0 + 2 * x1 + 0.5, 3 * x0 + 4 * x1 - 0.5};
  for (const auto& [what, model] : {std::pair{"ONNX", write_bytes(dir / "m.onnx", o.finish())},
                                    std::pair{"TFLite", write_bytes(dir / "m.tflite", t.finish())}}) {
    SCOPED_TRACE(what);
    const testsupport::ConvertedModel converted = convert_each_pass_skipped(model);
    if (!converted.converted) {
      ADD_FAILURE() << converted.error;
      continue;
    }
    QnfEvaluator e(converted.file);
    // The input shape is read from the converted file, because the two models place the channel
    // axis differently. The two values keep their order in either layout.
    const Shape in_shape(e.inputs().at(0).shape.begin(), e.inputs().at(0).shape.end());
    const auto out = e.run({{e.inputs().at(0).name, NdArray::from_vector(std::vector<float>{-1.25f, 0.5f}, in_shape)}});
    const NdArray& mv = out.at("m").real;
    const NdArray& sv = out.at("s").real;
    ASSERT_EQ(mv.size(), 2);
    ASSERT_EQ(sv.size(), 2);
    for (std::int64_t i = 0; i < 2; ++i) {
      // m and s are compared by size and value and not by shape, since their layout depends on the
      // source format. The rank is checked on r.
      EXPECT_NEAR(mv.get_double(i), (conv_values[static_cast<std::size_t>(i)] + kScalar) * kScalar, 1e-5) << i;
      EXPECT_NEAR(sv.get_double(i), conv_values[static_cast<std::size_t>(i)] + kScalar, 1e-5) << i;
    }
    EXPECT_EQ(out.at("r").real.shape(), Shape{});
    EXPECT_EQ(out.at("r").real.to_doubles(), std::vector<double>{kScalar});
  }
}

// ---- reductions over no axes ----

// A mean over no axes is its input, whatever keep_dims says: an ONNX ReduceMean of operator
// set 18 with noop_with_empty_axes (axes left out, or an empty list), a TFLite MEAN of an empty
// axes tensor (on float values, and on int8 integers whose output grid is another: the values
// are moved onto it). An ONNX empty list without noop_with_empty_axes reduces every axis.
TEST(ReductionsOverNoAxes, AMeanOverNoAxesIsItsInput) {
  // The values sum to 0.25, so a mean over both axes is 0.25 / 6, about 0.0417, which can't be
  // mistaken for the input passed through.
  const std::vector<float> xs{-1.5f, 0.25f, 2, 3, -4, 0.5f};
  const NdArray x = NdArray::from_vector(xs, Shape{2, 3});
  struct Case {
    std::string what;
    ModelBytes model;
    std::vector<std::int64_t> shape;
    // True where y must equal x value for value; false where both axes are reduced to one mean.
    bool identity;
  };
  std::vector<Case> cases;
  for (const bool keep : {false, true}) {
    // With both values of keep, the three ONNX forms and the one TFLite form make eight float
    // cases.
    for (const int axes_form : {0, 1, 2}) {  // noop without axes, noop with [], [] alone
      ONNXModelBuilder b;
      b.input("x", TP::FLOAT, {2, 3});
      std::vector<std::string> in{"x"};
      if (axes_form != 0) {
        b.initializer(tensor<std::int64_t>("axes", {0}, {}));
        in.push_back("axes");
      }
      std::vector<onnx::AttributeProto> attrs{attribute("keepdims", std::int64_t{keep})};
      if (axes_form != 2) attrs.push_back(attribute("noop_with_empty_axes", std::int64_t{1}));
      b.node("ReduceMean", in, {"y"}, attrs);
      b.output("y");
      // The axes are an input of ReduceMean, and noop_with_empty_axes exists for it, from operator
      // set 18 on, so the version is set before the model is finished.
      b.model().mutable_opset_import(0)->set_version(18);
      const bool identity = axes_form != 2;
      // Where nothing is reduced the shape stays [2, 3] for either keepdims. The full reduction
      // gives [1, 1] when the axes are kept and [] when they are not.
      cases.push_back({fmt::format("ONNX, axes form {}, keepdims {}", axes_form, keep), b.finish(),
                       identity ? std::vector<std::int64_t>{2, 3}
                       : keep   ? std::vector<std::int64_t>{1, 1}
                                : std::vector<std::int64_t>{},
                       identity});
    }
    TFLiteModelBuilder t;
    const int tx = t.input("x", TensorType::FLOAT32, {2, 3});
    const int axes = t.constant_bytes("axes", TensorType::INT32, {0}, {});
    const int ty = t.tensor("y", TensorType::FLOAT32, {2, 3});
    tflite_schema::ReducerOptionsT options;
    options.keep_dims = keep;
    t.op(BuiltinOperator::MEAN, {tx, axes}, {ty}, options);
    t.output(ty);
    cases.push_back({fmt::format("TFLite, keep_dims {}", keep), t.finish(), {2, 3}, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The start of the label decides the file name, so the label of an ONNX case has to begin with
    // ONNX.
    const std::string path =
        write_bytes(dir / (c.what.rfind("ONNX", 0) == 0 ? "m.onnx" : "m.tflite"), c.model);
    const testsupport::ConvertedModel converted = convert_each_pass_skipped(path);
    if (!converted.converted) {
      ADD_FAILURE() << converted.error;
      continue;
    }
    QnfEvaluator e(converted.file);
    EXPECT_EQ(e.outputs().at(0).shape, c.shape);
    const NdArray y = e.run({{e.inputs().at(0).name, x}}).at("y").real;
    if (c.identity) {
      EXPECT_EQ(y.to_doubles(), std::vector<double>(xs.begin(), xs.end()));
    } else {
      EXPECT_NEAR(y.get_double(0), 0.25 / 6, 1e-6);
    }
  }
  // int8: the stored x q on 0.5 (zero 0), y on 0.25 (zero 1): y stores 2 q + 1.
  TFLiteModelBuilder t;
  // A stored q stands for 0.5 q, and the output stores 0.5 q / 0.25 + 1 = 2 q + 1. For example, -3
  // stands for -1.5 and is stored as -5.
  const int tx = t.input("x", TensorType::INT8, {2, 3}, Quant::per_tensor(0.5f, 0));
  const int axes = t.constant_bytes("axes", TensorType::INT32, {0}, {});
  const int ty = t.tensor("y", TensorType::INT8, {2, 3}, Quant::per_tensor(0.25f, 1));
  t.op(BuiltinOperator::MEAN, {tx, axes}, {ty}, tflite_schema::ReducerOptionsT{});
  t.output(ty);
  TempDir dir;
  const testsupport::ConvertedModel converted = convert_each_pass_skipped(write_bytes(dir / "q.tflite", t.finish()));
  ASSERT_TRUE(converted.converted) << converted.error;
  QnfEvaluator e(converted.file);
  // The input is fed as stored integers. They are small enough that 2 q + 1 stays within int8,
  // from -15 to 13, so no value is clamped.
  const NdArray q = NdArray::from_vector(std::vector<std::int8_t>{-3, 0, 4, 6, -8, 1}, Shape{2, 3});
  const EvalValue y = e.run({{e.inputs().at(0).name, q}}).at("y");
  // Both views are compared exactly, because a step of 0.5 is two steps of 0.25 and nothing is
  // rounded. Copying the integers across unchanged would fail both checks.
  EXPECT_EQ(y.stored().to_doubles(), (std::vector<double>{-5, 1, 9, 13, -15, 3}));
  EXPECT_EQ(y.real.to_doubles(), (std::vector<double>{-1.5, 0, 2, 3, -4, 0.5}));
}

}  // namespace
}  // namespace kestrova_qnf
