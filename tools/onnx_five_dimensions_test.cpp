// ONNX tensors of five or more dimensions whose first extent is 1, which the file holds as
// four (without that extent): whichever node reads or computes one (a model input, an
// initializer, a Constant or ConstantOfShape, the result of a Squeeze, Gather, Expand, MatMul,
// Unsqueeze, ReduceMean, a Transpose that moves axis 0, ...), the file computes the model's
// numbers, and delivers each output under the model's name and type, in the model's shape held
// as four where it has five or more dimensions and a first extent of 1. Axes, per-axis grids,
// a Reshape's 0 entries and a Shape's values are the model's. The reference values are
// computed here, numpy-style, from the model's definition of each operator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "convert_test_support.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
using ::testing::HasSubstr;
using TP = onnx::TensorProto;
using Ints = std::vector<std::int64_t>;
using Arrays = std::map<std::string, NdArray>;

// The shape a file holds a tensor of the model's `shape` in.
Ints held(Ints shape) {
  // One extent is dropped at most: [1, 2, 3, 4, 5] becomes [2, 3, 4, 5], while [1, 1, 2, 3, 3, 2]
  // becomes [1, 2, 3, 3, 2] and still has five. A shape of four dimensions such as [1, 2, 3, 4]
  // keeps its leading 1.
  if (shape.size() > 4 && shape.front() == 1) shape.erase(shape.begin());
  return shape;
}

std::int64_t count(const Ints& shape) {
  // Starting from 1 gives a scalar, whose shape is empty, its one element.
  std::int64_t n = 1;
  for (const auto d : shape) n *= d;
  return n;
}

// Values of no pattern a wrong axis could keep: float32 multiples of 1/8 in [-2, 2], and int8
// values in [-20, 20].
NdArray floats(const Ints& shape, int salt) {
  std::vector<float> v(static_cast<std::size_t>(count(shape)));
  // The remainder is unsigned, so it must become an int before 16 is taken off, or small
  // remainders would wrap to huge values. With salt 1 the first element is (5 - 16) / 8 = -1.375.
  // Since 7 and 33 share no factor, 33 neighbouring elements all differ. The salt must not be
  // negative.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<int>((i * 7 + salt * 5) % 33) - 16) / 8;
  return reshape(NdArray::from_vector(v), Shape(shape.begin(), shape.end()));
}
NdArray int8s(const Ints& shape, int salt) {
  std::vector<std::int8_t> v(static_cast<std::size_t>(count(shape)));
  // Steps of 5 modulo 41 give 41 different neighbours, and the shift by 20 keeps them well inside
  // int8. With salt 1 the first element is 1 - 20 = -19.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int8_t>(static_cast<int>((i * 5 + salt) % 41) - 20);
  return reshape(NdArray::from_vector(v), Shape(shape.begin(), shape.end()));
}
std::vector<float> float_list(const NdArray& a) {
  std::vector<float> v;
  // Narrowing is exact for arrays made by floats(), whose values were float32 to begin with.
  for (const double d : a.to_doubles()) v.push_back(static_cast<float>(d));
  return v;
}

// The reference arithmetic runs in double, so its own rounding stays far below the tolerance that
// check() allows.
NdArray f64(const NdArray& a) { return astype(a, dtypes::float64); }
NdArray scalar(double v) { return NdArray::scalar(dtypes::float64, v); }
// `values` laid along axis `axis` of a tensor of `rank` dimensions (numpy broadcasting).
NdArray along(const std::vector<double>& values, std::size_t axis, std::size_t rank) {
  // Three values along axis 2 of five dimensions get the shape [1, 1, 3, 1, 1], which broadcasts
  // against any tensor with extent 3 there.
  Shape shape(rank, 1);
  shape[axis] = static_cast<std::int64_t>(values.size());
  return reshape(NdArray::from_vector(values), shape);
}

// The per-axis grid of the cases: three scales and zero points.
const std::vector<float> kScales = {0.07f, 0.11f, 0.13f};
const std::vector<std::int8_t> kZeros = {0, 5, -5};
// The float32 scales are widened, not written again as double literals, so the reference divides
// by the very numbers the model stores.
std::vector<double> scales_f64() { return {kScales[0], kScales[1], kScales[2]}; }
// These repeat kZeros by hand and must change together with it, or the reference leaves the
// model's grid.
std::vector<double> zeros_f64() { return {0, 5, -5}; }
// x on the grid along `axis`: QuantizeLinear then DequantizeLinear (int8).
NdArray fake_quant(const NdArray& x, std::size_t axis) {
  const std::size_t rank = x.shape().size();
  const NdArray s = along(scales_f64(), axis, rank), z = along(zeros_f64(), axis, rank);
  // The zero point is added before clipping, so the range of real values differs per slice. For x
  // = 1 with scale 0.11 and zero point 5: 1 / 0.11 rounds to 9, plus 5 is 14, and (14 - 5) * 0.11
  // gives 0.99. Inputs within [-2, 2] do not reach the clip, but sums from a MatMul can.
  const NdArray q = clip(add(round_half_even(divide(f64(x), s)), z), -128, 127);
  return multiply(subtract(q, z), s);
}
void add_grid(ONNXModelBuilder& b) {
  // The nodes refer to the grid by the names gs and gz, so a model calls this once and gives the
  // quantised axis an extent of 3.
  b.initializer(tensor<float>("gs", {3}, kScales));
  b.initializer(tensor<std::int8_t>("gz", {3}, kZeros));
}

// One tensor the file is fed with, described in the model's own shape. check() turns the shape
// into the held one before feeding.
struct Input {
  std::string name;
  Ints shape;
  bool int8 = false;
  bool requested = false;  // an inner tensor the conversion takes as input (--subgraph-inputs)
  // The salt is the length of the name, so repeated calls return the same array, and two inputs of
  // equal type, shape and name length hold equal values.
  NdArray values() const { return int8 ? int8s(shape, static_cast<int>(name.size())) : floats(shape, static_cast<int>(name.size())); }
};

// A model stated twice, once as ONNX nodes and once as plain array arithmetic. Constants, axes and
// salts appear in both halves and must be changed in both.
struct Case {
  const char* what;
  std::vector<Input> inputs;
  // Adds the model's nodes, initializers and outputs (the inputs are declared).
  std::function<void(ONNXModelBuilder&)> build;
  // The model's outputs, by name, in the model's shapes, computed from the inputs' values.
  // (Every output is float32.)
  std::function<Arrays(const Arrays&)> expected;
};

// The option that requests the inner tensors of `c` as inputs, if any.
std::vector<std::string> requested_inputs(const Case& c) {
  std::vector<std::string> names;
  for (const Input& in : c.inputs) {
    if (in.requested) names.push_back(in.name);
  }
  // Without a requested tensor the option is left out altogether, so the conversion starts at the
  // model's inputs.
  if (names.empty()) return {};
  return {"--subgraph-inputs", fmt::format("{}", fmt::join(names, ","))};
}

// Axes and shapes on both sides are counted in the model's full rank. The held shapes are never
// written here, because check() derives them.
std::vector<Case> cases() {
  return {
      // ---- per-axis grids on a tensor held as four ----
      {"DequantizeLinear of an int8 model input along axis 2",
       {{"x", {1, 2, 3, 3, 5}, true}},
       [](ONNXModelBuilder& b) {
         add_grid(b);
         // Model axis 2 is axis 1 of the held [2, 3, 3, 5]. The next axis also has extent 3, so a
         // grid on the wrong one would still fit and would show in the numbers alone.
         b.node("DequantizeLinear", {"x", "gs", "gz"}, {"y"}, {attribute("axis", std::int64_t{2})});
         b.output("y");
       },
       [](const Arrays& in) {
         const NdArray& x = in.at("x");
         // An element of -20 in the third slice gives (-20 + 5) * 0.13 = -1.95.
         return Arrays{{"y", multiply(subtract(f64(x), along(zeros_f64(), 2, 5)), along(scales_f64(), 2, 5))}};
       }},
      {"DequantizeLinear of a six-dimensional int8 input along axis 3",
       {{"x", {1, 1, 2, 3, 3, 2}, true}},
       [](ONNXModelBuilder& b) {
         add_grid(b);
         // The held shape [1, 2, 3, 3, 2] still has five dimensions and starts with 1 again, yet
         // just one extent is gone, so model axis 3 is held axis 2.
         b.node("DequantizeLinear", {"x", "gs", "gz"}, {"y"}, {attribute("axis", std::int64_t{3})});
         b.output("y");
       },
       [](const Arrays& in) {
         const NdArray& x = in.at("x");
         return Arrays{{"y", multiply(subtract(f64(x), along(zeros_f64(), 3, 6)), along(scales_f64(), 3, 6))}};
       }},
      {"DequantizeLinear of an int8 initializer along axis 2, added to an input",
       {{"x", {1, 2, 3, 3, 5}}},
       [](ONNXModelBuilder& b) {
         add_grid(b);
         // Salt 9 must match the one in the expected lambda, which builds the same array again
         // instead of sharing it.
         const NdArray w = int8s({1, 2, 3, 3, 5}, 9);
         std::vector<std::int8_t> wv;
         for (const double d : w.to_doubles()) wv.push_back(static_cast<std::int8_t>(d));
         b.initializer(tensor<std::int8_t>("w", {1, 2, 3, 3, 5}, wv));
         b.node("DequantizeLinear", {"w", "gs", "gz"}, {"wd"}, {attribute("axis", std::int64_t{2})});
         b.node("Add", {"x", "wd"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) {
         const NdArray w = f64(int8s({1, 2, 3, 3, 5}, 9));
         return Arrays{{"y", add(f64(in.at("x")), multiply(subtract(w, along(zeros_f64(), 2, 5)),
                                                            along(scales_f64(), 2, 5)))}};
       }},
      {"QuantizeLinear and DequantizeLinear of a float input along axis 2",
       {{"x", {1, 2, 3, 3, 5}}},
       [](ONNXModelBuilder& b) {
         add_grid(b);
         b.node("QuantizeLinear", {"x", "gs", "gz"}, {"q"}, {attribute("axis", std::int64_t{2})});
         b.node("DequantizeLinear", {"q", "gs", "gz"}, {"y"}, {attribute("axis", std::int64_t{2})});
         b.output("y");
       },
       [](const Arrays& in) { return Arrays{{"y", fake_quant(in.at("x"), 2)}}; }},
      {"a grid along axis 4 of a MatMul's five-dimensional result",
       {{"x", {1, 2, 3, 4, 5}}},
       [](ONNXModelBuilder& b) {
         add_grid(b);
         b.initializer(tensor<float>("w", {5, 3}, float_list(floats({5, 3}, 4))));
         b.node("MatMul", {"x", "w"}, {"m"});
         // The product is [1, 2, 3, 4, 3], so axis 4 runs over the three columns of w, one grid
         // entry each.
         b.node("QuantizeLinear", {"m", "gs", "gz"}, {"q"}, {attribute("axis", std::int64_t{4})});
         b.node("DequantizeLinear", {"q", "gs", "gz"}, {"y"}, {attribute("axis", std::int64_t{4})});
         b.output("y");
       },
       [](const Arrays& in) {
         // Both factors are multiples of 1/8 and the sums stay small, so the product is exact in
         // float32 too, and rounding to the grid starts from the same value on both sides.
         return Arrays{{"y", fake_quant(matmul(f64(in.at("x")), f64(floats({5, 3}, 4))), 4)}};
       }},
      {"a grid along axis 2 moved by a Transpose that moves axis 0",
       {{"x", {1, 2, 3, 4, 1}}},
       [](ONNXModelBuilder& b) {
         add_grid(b);
         b.node("QuantizeLinear", {"x", "gs", "gz"}, {"q"}, {attribute("axis", std::int64_t{2})});
         // The result [1, 3, 2, 4, 1] takes its axis 1 from input axis 2, so the grid moves from
         // axis 2 to axis 1. Its leading 1 is the input's last axis, not the one the input was
         // held without.
         b.node("Transpose", {"q"}, {"t"}, {attribute("perm", Ints{4, 2, 1, 3, 0})});
         b.node("DequantizeLinear", {"t", "gs", "gz"}, {"y"}, {attribute("axis", std::int64_t{1})});
         b.output("y");
       },
       [](const Arrays& in) { return Arrays{{"y", transpose(fake_quant(in.at("x"), 2), {4, 2, 1, 3, 0})}}; }},
      {"a grid along axis 1 of a 4-D tensor, which an Unsqueeze moves to axis 2",
       {{"x", {1, 3, 2, 2}}},
       [](ONNXModelBuilder& b) {
         add_grid(b);
         b.initializer(tensor<std::int64_t>("a0", {1}, {0}));
         b.node("QuantizeLinear", {"x", "gs", "gz"}, {"q"}, {attribute("axis", std::int64_t{1})});
         // The result [1, 1, 3, 2, 2] is held as [1, 3, 2, 2], just like the input, while the
         // model's axis number for the grid goes from 1 to 2.
         b.node("Unsqueeze", {"q", "a0"}, {"u"});
         b.node("DequantizeLinear", {"u", "gs", "gz"}, {"y"}, {attribute("axis", std::int64_t{2})});
         b.output("y");
       },
       [](const Arrays& in) { return Arrays{{"y", reshape(fake_quant(in.at("x"), 1), {1, 1, 3, 2, 2})}}; }},
      {"QLinearMatMul of an int8 input held as four, its result reshaped by [0, -1]",
       {{"a", {1, 2, 3, 4, 5}, true}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("sa", {}, {0.05f}));
         b.initializer(tensor<std::int8_t>("za", {}, {2}));
         b.initializer(tensor<std::int8_t>("w", {5, 3}, {3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9}));
         b.initializer(tensor<float>("sw", {}, {0.1f}));
         b.initializer(tensor<std::int8_t>("zw", {}, {0}));
         b.initializer(tensor<float>("sy", {}, {0.2f}));
         b.initializer(tensor<std::int8_t>("zy", {}, {-3}));
         b.initializer(tensor<std::int64_t>("to", {2}, {0, -1}));
         b.node("QLinearMatMul", {"a", "sa", "za", "w", "sw", "zw", "sy", "zy"}, {"q"});
         b.node("DequantizeLinear", {"q", "sy", "zy"}, {"d"});
         // The product is [1, 2, 3, 4, 3], so the 0 copies the extent 1 and -1 becomes 72. Reading
         // the 0 from the held shape would give [2, 36].
         b.node("Reshape", {"d", "to"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) {
         const NdArray w = reshape(NdArray::from_vector(std::vector<double>{3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9}),
                                   {5, 3});
         // The scales keep their f suffix because 0.05 and 0.1 are not exact in binary, and the
         // model stores the float32 values.
         const NdArray real = matmul(multiply(subtract(f64(in.at("a")), scalar(2)), scalar(0.05f)),
                                     multiply(w, scalar(0.1f)));
         const NdArray q = clip(add(round_half_even(divide(real, scalar(0.2f))), scalar(-3)), -128, 127);
         return Arrays{{"y", reshape(multiply(subtract(q, scalar(-3)), scalar(0.2f)), {1, 72})}};
       }},
      {"QLinearMatMul of a six-dimensional quantised input by [5, 3]",
       {{"x", {1, 2, 2, 3, 4, 5}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("sx", {}, {0.046875f}));
         b.initializer(tensor<std::int8_t>("zx", {}, {-4}));
         b.initializer(tensor<std::int8_t>("w", {5, 3}, {3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9}));
         b.initializer(tensor<float>("sw", {}, {0.125f}));
         b.initializer(tensor<std::int8_t>("zw", {}, {1}));
         b.initializer(tensor<float>("sy", {}, {0.0625f}));
         b.initializer(tensor<std::int8_t>("zy", {}, {6}));
         b.node("QuantizeLinear", {"x", "sx", "zx"}, {"q"});
         // The six-dimensional result [1, 2, 2, 3, 4, 3] is held with five dimensions, so the
         // product still has three batch extents to run over.
         b.node("QLinearMatMul", {"q", "sx", "zx", "w", "sw", "zw", "sy", "zy"}, {"m"});
         b.node("DequantizeLinear", {"m", "sy", "zy"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) {
         const NdArray w = reshape(NdArray::from_vector(std::vector<double>{3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9}),
                                   {5, 3});
         // The product works on the rounded input, so the reference must quantise x first: 2 /
         // 0.046875 = 42.67 rounds to 43, and adding -4 stores 39. These scales are exact in
         // binary, so no f suffix is needed.
         const NdArray xq = clip(add(round_half_even(divide(f64(in.at("x")), scalar(0.046875))), scalar(-4)), -128, 127);
         const NdArray real = matmul(multiply(subtract(xq, scalar(-4)), scalar(0.046875)),
                                     multiply(subtract(w, scalar(1)), scalar(0.125)));
         const NdArray q = clip(add(round_half_even(divide(real, scalar(0.0625))), scalar(6)), -128, 127);
         return Arrays{{"y", multiply(subtract(q, scalar(6)), scalar(0.0625))}};
       }},
      {"QLinearMatMul of an int8 input held as four by a vector: the product [2, 3, 4], the model's [1, 2, 3, 4]",
       {{"a", {1, 2, 3, 4, 5}, true}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("sa", {}, {0.0625f}));
         b.initializer(tensor<std::int8_t>("za", {}, {2}));
         b.initializer(tensor<std::int8_t>("v", {5}, {3, -7, 4, 1, -5}));
         b.initializer(tensor<float>("sv", {}, {0.125f}));
         b.initializer(tensor<std::int8_t>("zv", {}, {-1}));
         b.initializer(tensor<float>("sy", {}, {0.09375f}));
         b.initializer(tensor<std::int8_t>("zy", {}, {-3}));
         // Multiplying by a vector removes the last axis. The model's result has four dimensions,
         // a rank at which the leading 1 is kept, so it has to come back.
         b.node("QLinearMatMul", {"a", "sa", "za", "v", "sv", "zv", "sy", "zy"}, {"q"});
         b.node("DequantizeLinear", {"q", "sy", "zy"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) {
         const NdArray v = NdArray::from_vector(std::vector<double>{3, -7, 4, 1, -5});
         const NdArray real = matmul(multiply(subtract(f64(in.at("a")), scalar(2)), scalar(0.0625)),
                                     multiply(subtract(v, scalar(-1)), scalar(0.125)));
         // Halves can occur here: the product is a multiple of 1/128, which divided by 0.09375
         // gives twelfths. A quotient of 30/12 = 2.5 goes to the even 2 and is stored as -1.
         const NdArray q = clip(add(round_half_even(divide(real, scalar(0.09375))), scalar(-3)), -128, 127);
         return Arrays{{"y", multiply(subtract(q, scalar(-3)), scalar(0.09375))}};
       }},
      // ---- results that keep or drop the leading 1 ----
      {"MatMul of a tensor held as four by a vector: [1, 2, 3, 4]",
       {{"x", {1, 2, 3, 4, 5}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("v", {5}, {0.5f, -1, 0.25f, 2, -0.75f}));
         b.node("MatMul", {"x", "v"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) {
         return Arrays{{"y", matmul(f64(in.at("x")), NdArray::from_vector(std::vector<double>{0.5, -1, 0.25, 2, -0.75}))}};
       }},
      {"a Reshape by [0, 0, -1] and a Shape of that MatMul's result copy the model's extents",
       {{"x", {1, 2, 3, 4, 5}}, {"f", {24}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("v", {5}, {0.5f, -1, 0.25f, 2, -0.75f}));
         b.initializer(tensor<std::int64_t>("to", {3}, {0, 0, -1}));
         b.node("MatMul", {"x", "v"}, {"m"});
         // The two zeros copy 1 and 2, which leaves 12 for -1. Copied from a product of shape [2,
         // 3, 4], they would give [2, 3, 4] instead.
         b.node("Reshape", {"m", "to"}, {"y"});
         b.node("Shape", {"m"}, {"s"});
         // The 24 elements of f take their shape from the values of s, so z comes out as [1, 2, 3,
         // 4] just when Shape reports the model's four extents.
         b.node("Reshape", {"f", "s"}, {"z"});
         b.output("y");
         b.output("z");
       },
       [](const Arrays& in) {
         const NdArray m = matmul(f64(in.at("x")), NdArray::from_vector(std::vector<double>{0.5, -1, 0.25, 2, -0.75}));
         return Arrays{{"y", reshape(m, {1, 2, 12})}, {"z", reshape(f64(in.at("f")), {1, 2, 3, 4})}};
       }},
      {"MatMul of a six-dimensional tensor",
       {{"x", {1, 2, 3, 2, 2, 3}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<float>("w", {3, 4}, float_list(floats({3, 4}, 2))));
         b.node("MatMul", {"x", "w"}, {"m"});
         b.node("Relu", {"m"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) {
         return Arrays{{"y", maximum(matmul(f64(in.at("x")), f64(floats({3, 4}, 2))), scalar(0))}};
       }},
      {"Squeeze of a six-dimensional input, added to a five-dimensional constant",
       {{"x", {1, 2, 1, 3, 1, 2}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<std::int64_t>("a", {1}, {2}));
         b.initializer(tensor<float>("c", {1, 1, 3, 1, 2}, {1, 2, 3, 4, 5, 6}));
         // Axis 2 goes and the other extents of 1 stay: [1, 2, 1, 3, 1, 2] becomes [1, 2, 3, 1,
         // 2]. The held form goes from five dimensions to four.
         b.node("Squeeze", {"x", "a"}, {"s"});
         b.node("Add", {"s", "c"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) {
         return Arrays{{"y", add(reshape(f64(in.at("x")), {1, 2, 3, 1, 2}),
                                 reshape(NdArray::from_vector(std::vector<double>{1, 2, 3, 4, 5, 6}), {1, 1, 3, 1, 2}))}};
       }},
      {"Gather of a six-dimensional input by a scalar index, through a Relu",
       {{"x", {1, 2, 3, 2, 2, 2}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<std::int64_t>("i", {}, {1}));
         // A scalar index removes the gathered axis, so the six dimensions become the five of [1,
         // 2, 2, 2, 2].
         b.node("Gather", {"x", "i"}, {"g"}, {attribute("axis", std::int64_t{2})});
         b.node("Relu", {"g"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) {
         return Arrays{{"y", maximum(reshape(take(f64(in.at("x")), {1}, 2), {1, 2, 2, 2, 2}), scalar(0))}};
       }},
      {"Expand to [1, 2, 3, 4, 5] added to a constant, and one delivered as an output",
       {{"x", {1, 2, 3, 4, 1}}, {"w", {2, 3, 4, 1}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<std::int64_t>("to", {5}, {1, 2, 3, 4, 5}));
         b.initializer(tensor<float>("c", {1, 1, 1, 1, 5}, {1, 2, 3, 4, 5}));
         b.node("Expand", {"x", "to"}, {"e"});
         b.node("Add", {"e", "c"}, {"y"});
         // The target gives w, which has four dimensions, a new leading 1. With no node after it,
         // z checks the name and held shape of the Expand's own result.
         b.node("Expand", {"w", "to"}, {"z"});
         b.output("y");
         b.output("z");
       },
       [](const Arrays& in) {
         return Arrays{{"y", add(f64(in.at("x")), NdArray::from_vector(std::vector<double>{1, 2, 3, 4, 5}))},
                       {"z", broadcast_to(f64(in.at("w")), {1, 2, 3, 4, 5})}};
       }},
      {"a five-dimensional Constant and ConstantOfShape, each added to an input",
       {{"x", {1, 2, 3, 4, 5}}},
       [](ONNXModelBuilder& b) {
         b.node("Constant", {}, {"c"}, {attribute("value", tensor<float>("c", {1, 2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}))});
         b.node("Add", {"x", "c"}, {"y"});
         b.initializer(tensor<std::int64_t>("dims", {5}, {1, 2, 3, 4, 5}));
         // The value tensor has one element, which fills the whole shape read from dims.
         b.node("ConstantOfShape", {"dims"}, {"k"}, {attribute("value", tensor<float>("v", {1}, {0.5f}))});
         b.node("Mul", {"x", "k"}, {"z"});
         b.output("y");
         b.output("z");
       },
       [](const Arrays& in) {
         const NdArray x = f64(in.at("x"));
         return Arrays{{"y", add(x, reshape(NdArray::from_vector(std::vector<double>{1, 2, 3, 4, 5, 6}), {1, 2, 3, 1, 1}))},
                       {"z", multiply(x, scalar(0.5))}};
       }},
      {"Transpose without perm of [1, 2, 3, 4, 1]: the result's first extent is 1",
       {{"x", {1, 2, 3, 4, 1}}},
       [](ONNXModelBuilder& b) {
         // Without perm the axes are reversed, giving [1, 4, 3, 2, 1]. The new leading 1 was the
         // input's axis 4, and the input's own leading 1 ends up last.
         b.node("Transpose", {"x"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) { return Arrays{{"y", transpose(f64(in.at("x")), {4, 3, 2, 1, 0})}}; }},
      {"ReduceMean of a six-dimensional tensor over axis 1, keepdims 0; of a five-dimensional one to four",
       {{"x", {1, 2, 3, 2, 2, 3}}, {"w", {1, 2, 3, 4, 5}}},
       [](ONNXModelBuilder& b) {
         b.node("ReduceMean", {"x"}, {"y"}, {attribute("axes", Ints{1}), attribute("keepdims", std::int64_t{0})});
         // Dropping axis 2 leaves [1, 2, 4, 5], which keeps its leading 1, whereas y drops to [1,
         // 3, 2, 2, 3] and is held as [3, 2, 2, 3].
         b.node("ReduceMean", {"w"}, {"z"}, {attribute("axes", Ints{2}), attribute("keepdims", std::int64_t{0})});
         b.output("y");
         b.output("z");
       },
       [](const Arrays& in) {
         return Arrays{{"y", mean(f64(in.at("x")), Ints{1})}, {"z", mean(f64(in.at("w")), Ints{2})}};
       }},
      {"Unsqueeze to six dimensions, Squeeze back to five, added to a constant",
       {{"x", {2, 3, 4, 5}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<std::int64_t>("a01", {2}, {0, 1}));
         b.initializer(tensor<std::int64_t>("a1", {1}, {1}));
         b.initializer(tensor<float>("c", {1, 1, 1, 1, 5}, {1, 2, 3, 4, 5}));
         // The shape goes from [2, 3, 4, 5] to [1, 1, 2, 3, 4, 5] and back to five dimensions, so
         // the held rank goes from four to five to four.
         b.node("Unsqueeze", {"x", "a01"}, {"u"});
         b.node("Squeeze", {"u", "a1"}, {"s"});
         b.node("Add", {"s", "c"}, {"y"});
         b.output("y");
       },
       [](const Arrays& in) {
         return Arrays{{"y", add(reshape(f64(in.at("x")), {1, 2, 3, 4, 5}),
                                 NdArray::from_vector(std::vector<double>{1, 2, 3, 4, 5}))}};
       }},
      {"a requested input of five dimensions, multiplied by a vector and dequantised along axis 3",
       {{"x", {1, 2, 3, 4, 5}}, {"w", {1, 2, 1, 3, 2}}, {"e", {1, 2, 3, 4, 5}, false, true},
        {"q", {1, 2, 1, 3, 2}, true, true}},
       [](ONNXModelBuilder& b) {
         add_grid(b);
         b.initializer(tensor<float>("v", {5}, {0.5f, -1, 0.25f, 2, -0.75f}));
         // The conversion starts at e, so this node drops out and the expected y uses the values
         // fed as e, not the exponential of x.
         b.node("Exp", {"x"}, {"e"});
         b.node("MatMul", {"e", "v"}, {"y"});
         b.node("QuantizeLinear", {"w", "gs", "gz"}, {"q"}, {attribute("axis", std::int64_t{3})});
         b.node("DequantizeLinear", {"q", "gs", "gz"}, {"z"}, {attribute("axis", std::int64_t{3})});
         b.output("y");
         b.output("z");
       },
       [](const Arrays& in) {
         // q is fed as int8 values in the same way, so the reference dequantises them and never
         // quantises w.
         const NdArray& q = in.at("q");
         return Arrays{
             {"y", matmul(f64(in.at("e")), NdArray::from_vector(std::vector<double>{0.5, -1, 0.25, 2, -0.75}))},
             {"z", multiply(subtract(f64(q), along(zeros_f64(), 3, 5)), along(scales_f64(), 3, 5))}};
       }},
      // ---- axes of a tensor held as four ----
      {"Slice, Split and Gather on the leading 1, and a Slice along axis 2",
       {{"x", {1, 2, 3, 4, 5}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<std::int64_t>("st", {2}, {0, 1}));
         b.initializer(tensor<std::int64_t>("en", {2}, {1, 3}));
         b.initializer(tensor<std::int64_t>("ax", {2}, {0, 2}));
         b.initializer(tensor<std::int64_t>("one", {1}, {1}));
         b.initializer(tensor<std::int64_t>("i0", {}, {0}));
         b.initializer(tensor<std::int64_t>("i1", {1}, {0}));
         // Axis 0 is sliced from 0 to 1, which keeps all of it, though the held tensor has no such
         // axis. Axis 2 is cut to elements 1 and 2.
         b.node("Slice", {"x", "st", "en", "ax"}, {"s"});
         b.node("Split", {"x", "one"}, {"p"}, {attribute("axis", std::int64_t{0})});
         // The scalar index removes the leading 1 and delivers [2, 3, 4, 5], while the one-element
         // index of the next Gather keeps all five dimensions.
         b.node("Gather", {"x", "i0"}, {"g"}, {attribute("axis", std::int64_t{0})});
         b.node("Gather", {"x", "i1"}, {"h"}, {attribute("axis", std::int64_t{0})});
         b.node("Relu", {"p"}, {"r"});
         b.node("Add", {"r", "h"}, {"k"});
         b.output("s");
         b.output("g");
         b.output("k");
       },
       [](const Arrays& in) {
         const NdArray x = f64(in.at("x"));
         return Arrays{{"s", slice(x, {SliceSpec{0, 1, 1}, SliceSpec{0, 2, 1}, SliceSpec{1, 3, 1}})},
                       {"g", reshape(x, {2, 3, 4, 5})},
                       {"k", add(maximum(x, scalar(0)), x)}};
       }},
      {"Concat along axis 2, Softmax along axis 2, Flatten at axis 2 and Pad along axis 3",
       {{"x", {1, 2, 3, 4, 5}}},
       [](ONNXModelBuilder& b) {
         // All the begins come first, then all the ends. Entry 3 puts one element before axis 3
         // and entry 8 puts two after it, so that extent grows from 4 to 7.
         b.initializer(tensor<std::int64_t>("pads", {10}, {0, 0, 0, 1, 0, 0, 0, 0, 2, 0}));
         b.node("Concat", {"x", "x"}, {"c"}, {attribute("axis", std::int64_t{2})});
         b.node("Softmax", {"x"}, {"s"}, {attribute("axis", std::int64_t{2})});
         // The extents before axis 2 multiply to 2 and the rest to 60. Splitting the held shape at
         // 2 would give [6, 20].
         b.node("Flatten", {"x"}, {"f"}, {attribute("axis", std::int64_t{2})});
         b.node("Pad", {"x", "pads"}, {"p"});
         b.output("c");
         b.output("s");
         b.output("f");
         b.output("p");
       },
       [](const Arrays& in) {
         const NdArray x = f64(in.at("x"));
         // Taking off the maximum keeps the exponentials at 1 or below, and the shift cancels in
         // the quotient.
         const NdArray e = exp(subtract(x, amax(x, Ints{2}, true)));
         const NdArray at = concatenate({NdArray::zeros(dtypes::float64, {1, 2, 3, 1, 5}), x,
                                         NdArray::zeros(dtypes::float64, {1, 2, 3, 2, 5})},
                                        3);
         return Arrays{{"c", concatenate({x, x}, 2)},
                       {"s", divide(e, sum(e, Ints{2}, true))},
                       {"f", reshape(x, {2, 60})},
                       {"p", at}};
       }},
      {"Mod of two five-dimensional constants, added to an input and flattened at axis 1",
       {{"x", {1, 2, 1, 1, 3}}},
       [](ONNXModelBuilder& b) {
         b.initializer(tensor<std::int64_t>("a", {1, 2, 1, 1, 3}, {7, -7, 9, 10, 11, -12}));
         b.initializer(tensor<std::int64_t>("d", {1, 1, 1, 1, 3}, {3, 4, 5}));
         b.node("Mod", {"a", "d"}, {"m"});
         b.node("Cast", {"m"}, {"c"}, {attribute("to", std::int64_t{TP::FLOAT})});
         b.node("Add", {"x", "c"}, {"y"});
         // At the model's axis 1 the result is [1, 6]. The same number applied to the held [2, 1,
         // 1, 3] would give [2, 3].
         b.node("Flatten", {"c"}, {"z"}, {attribute("axis", std::int64_t{1})});
         b.output("y");
         b.output("z");
       },
       [](const Arrays& in) {
         // Floored remainders: the divisor's sign.
         const NdArray m = NdArray::from_vector(std::vector<double>{1, 1, 4, 1, 3, 3});
         return Arrays{{"y", add(f64(in.at("x")), reshape(m, {1, 2, 1, 1, 3}))}, {"z", reshape(m, {1, 6})}};
       }},
  };
}

// Converts the model of `c` and compares what the file computes with the model's outputs.
void check(const Case& c) {
  ONNXModelBuilder b;
  Arrays given;
  for (const Input& in : c.inputs) {
    const int type = in.int8 ? TP::INT8 : TP::FLOAT;
    const std::vector<Dim> dims(in.shape.begin(), in.shape.end());
    if (in.requested) {
      // A requested tensor is produced by one of the nodes that build adds, so its type and shape
      // are declared without making it a graph input.
      b.value_info(in.name, type, dims);
    } else {
      b.input(in.name, type, dims);
    }
    // The feed and the reference both read this map, so they work from the same values.
    given[in.name] = in.values();
  }
  c.build(b);
  TempDir dir;
  std::vector<std::string> args{write_bytes(dir / "m.onnx", b.finish()), "-o", dir / "m.qnf"};
  const std::vector<std::string> requested = requested_inputs(c);
  args.insert(args.end(), requested.begin(), requested.end());
  const Conversion r = qnf_convert(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The evaluator is built inside the try block but used after it, hence the optional. FAIL
  // returns from check(), so the dereference below is reached with a value present.
  std::optional<QnfEvaluator> evaluator;
  try {
    evaluator.emplace(r.file);
  } catch (const EvaluationError& x) {
    FAIL() << x.what();
  }
  QnfEvaluator& e = *evaluator;
  std::map<std::string, NdArray> feed;
  // The file's ports drive the loop, since a graph input behind a requested tensor need not be a
  // port. A port that no input of the case names stops the check.
  for (const auto& port : e.inputs()) {
    const Input* in = nullptr;
    for (const Input& i : c.inputs) {
      if (i.name == port.name) in = &i;
    }
    ASSERT_NE(in, nullptr) << port.name;
    EXPECT_EQ(port.shape, held(in->shape)) << port.name;
    // Dropping an extent of 1 does not reorder elements, so a reshape is enough to get the held
    // form.
    feed[port.name] = reshape(given.at(port.name), Shape(port.shape.begin(), port.shape.end()));
  }
  std::map<std::string, EvalValue> out;
  try {
    out = e.run(feed);
  } catch (const EvaluationError& x) {
    FAIL() << x.what();
  }
  const Arrays expected = c.expected(given);
  // Equal counts, together with finding each expected name below, rule out extra outputs.
  ASSERT_EQ(e.outputs().size(), expected.size());
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    const Ints model_shape(want.shape().begin(), want.shape().end());
    // The converter's printed line has to match to the character, for example "  output y: [2, 3,
    // 3, 5] float32" for a model shape of [1, 2, 3, 3, 5].
    EXPECT_THAT(r.out, HasSubstr(fmt::format("  output {}: [{}] float32\n", name, fmt::join(held(model_shape), ", "))));
    ASSERT_EQ(out.count(name), 1u);
    const NdArray& got = out.at(name).real;
    // Equal shapes also mean equal lengths, so indexing g by the positions of w stays in range.
    ASSERT_EQ(Ints(got.shape().begin(), got.shape().end()), held(model_shape));
    const std::vector<double> g = got.to_doubles(), w = want.to_doubles();
    for (std::size_t i = 0; i < w.size(); ++i) {
      // At a value of 2 the tolerance is 0.00003, which leaves room for float32 arithmetic. An
      // error of one step on the finest output grid, 0.0625, is far outside it.
      ASSERT_NEAR(g[i], w[i], 1e-5 + 1e-5 * std::fabs(w[i])) << "at flat index " << i;
    }
  }
}

TEST(ONNXFiveDimensions, TheFileComputesTheModelsNumbersNamesShapesAndTypes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // A failed ASSERT leaves check() but not this loop, so the remaining cases still run, and the
    // trace tells which one failed.
    check(c);
  }
}

}  // namespace
}  // namespace kestrova_qnf
