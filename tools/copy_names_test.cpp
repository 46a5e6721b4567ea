// --copy-layers and --save-layers speak of the model as written: a layer they name keeps its
// name through the readers' own folds and pruning, as through the passes (or the layer that
// takes over its values takes its name). Each model is converted as qnf-convert converts it
// (the same numbers with every pass key skipped: convert_each_pass_skipped); a file with a copy
// is run three times in a row against the numbers the model gives when its state is carried so,
// and a saved layer is read from the file under the model's name, holding the model's values.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "convert_test_support.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/seeded_values.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using testsupport::ONNXModelBuilder;
using testsupport::TempDir;
using testsupport::TFLiteModelBuilder;
using testsupport::ZIdudModelBuilder;
namespace ts = tflite_schema;
constexpr int FLOAT = onnx::TensorProto::FLOAT;

using Arrays = std::map<std::string, NdArray>;
// Writes a model into a folder and gives its path (a ZIdud model: its prefix).
using ModelWriter = std::function<std::string(const TempDir& dir)>;
struct Model {
  std::string label;
  ModelWriter write;
};

NdArray f64(const std::vector<double>& v, const Shape& shape) {
  return astype(NdArray::from_vector(v, shape), dtypes::float64);
}
NdArray seeded(const Shape& shape, std::uint64_t seed) {
  return astype(testsupport::SeededValues(seed).array(shape, -1, 1), dtypes::float64);
}
NdArray times(double k, const NdArray& a) { return multiply(NdArray::scalar(dtypes::float64, k), a); }

std::string onnx_file(const TempDir& dir, const ONNXModelBuilder& b) {
  return convert_test::write_bytes(dir / "m.onnx", b.finish());
}
std::string tflite_file(const TempDir& dir, const TFLiteModelBuilder& b) {
  return convert_test::write_bytes(dir / "m.tflite", b.finish());
}
std::string zidud_prefix(const TempDir& dir, const ZIdudModelBuilder& b) {
  b.write(dir / "m");
  return dir / "m";
}

constexpr testsupport::Tolerance kClose{1e-6, 1e-5};

const std::vector<std::int64_t> kToNhwc = {0, 2, 3, 1}, kToNchw = {0, 3, 1, 2};
// `expected`, a tensor of the model, as the file holds it where it holds the NHWC form of a
// four-dimensional tensor (its shape says so: the tests' tensors have unequal extents).
NdArray in_file_form(const NdArray& held, const NdArray& expected) {
  if (expected.ndim() != 4 || held.shape() == expected.shape()) return expected;
  const NdArray nhwc = transpose(expected, kToNhwc);
  return held.shape() == nhwc.shape() ? nhwc : expected;
}

// "" when the value the file holds gives `expected` (within one step of its grid, where it has
// one), else a line.
std::string compare_held(const std::string& what, const testsupport::EvalValue& held, const NdArray& expected) {
  return testsupport::compare_arrays(what, held.real, in_file_form(held.real, expected), kClose,
                                     held.grid ? std::optional<double>(held.grid->step()) : std::nullopt);
}

// "" when the model converts with `args` and run k of its file (from 1, one evaluator carrying
// its state) gives want(k) for every output and layer named there; else one line each.
std::string runs_differ(const std::string& model, const std::vector<std::string>& args, const Arrays& inputs,
                        int runs, const std::function<Arrays(int run)>& want) {
  const auto converted = convert_test::convert_each_pass_skipped(model, args);
  if (!converted.converted) return "not converted: " + converted.error + "\n";
  testsupport::QnfEvaluator e(converted.file);
  // Each input as the file holds it.
  Arrays fed;
  for (const auto& port : e.inputs()) {
    const auto it = inputs.find(port.name);
    if (it == inputs.end()) return "the file has the input " + port.name + ", which the test does not feed\n";
    const NdArray held = NdArray::full(dtypes::float64, Shape(port.shape.begin(), port.shape.end()), 0);
    fed[port.name] = in_file_form(held, it->second);
  }
  std::string report;
  for (int run = 1; run <= runs; ++run) {
    const auto outputs = e.run(fed);
    for (const auto& [name, expected] : want(run)) {
      const std::string what = fmt::format("run {}: {}", run, name);
      const auto it = outputs.find(name);
      if (it != outputs.end()) {
        report += compare_held(what, it->second, expected);
        continue;
      }
      // A layer the file keeps under the model's name (a saved layer, a copy's source).
      try {
        report += compare_held(what + " (layer)", e.value(name), expected);
      } catch (const std::exception& ex) {
        report += fmt::format("{}: no output or layer of that name ({})\n", what, ex.what());
      }
    }
  }
  return report;
}

// ---- a next state that only the copy reads -----------------------------------------------------

// State s (a constant of [1, 3]), y = x + s the output, n = y · 0.5 the next state, which nothing
// but the copy reads (the usual form of a state update). --copy-layers n:s: s is 0, then n of the
// run before, so y(1) = x and y(k+1) = x + 0.5 y(k). --save-layers n: a layer n holding
// 0.5 (x + s). (Readers that prune what the outputs do not need dropped n: "the model has no
// layer named n".)
TEST(CopyNames, ANextStateThatOnlyTheCopyReadsKeepsItsName) {
  const std::vector<float> s = {1.f, -2.f, 0.5f};
  const std::vector<Model> models = {
      {"ONNX",
       [&](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 3});
         b.initializer(testsupport::tensor<float>("s", {1, 3}, s));
         b.initializer(testsupport::tensor<float>("half", {}, {0.5f}));
         b.node("Add", {"x", "s"}, {"y"});
         b.node("Mul", {"y", "half"}, {"n"});
         b.output("y");
         return onnx_file(dir, b);
       }},
      {"TFLite",
       [&](const TempDir& dir) {
         TFLiteModelBuilder b;
         const int x = b.input("x", ts::TensorType::FLOAT32, {1, 3});
         const int st = b.constant<float>("s", {1, 3}, s);
         const int half = b.constant<float>("half", {1}, {0.5f});
         const int y = b.tensor("y", ts::TensorType::FLOAT32, {1, 3});
         const int n = b.tensor("n", ts::TensorType::FLOAT32, {1, 3});
         b.op(ts::BuiltinOperator::ADD, {x, st}, {y}, ts::AddOptionsT());
         b.op(ts::BuiltinOperator::MUL, {y, half}, {n}, ts::MulOptionsT());
         b.output(y);
         return tflite_file(dir, b);
       }},
  };
  const NdArray x = seeded({1, 3}, 31);
  const NdArray s0 = f64({1, -2, 0.5}, {1, 3});
  for (const auto& [format, write] : models) {
    SCOPED_TRACE(format);
    TempDir dir;
    const std::string model = write(dir);
    std::vector<NdArray> y = {x};
    for (int run = 1; run < 3; ++run) y.push_back(add(x, times(0.5, y.back())));
    EXPECT_EQ(runs_differ(model, {"--copy-layers", "n:s"}, {{"x", x}}, 3,
                          [&](int run) {
                            return Arrays{{"y", y[static_cast<std::size_t>(run - 1)]},
                                          {"n", times(0.5, y[static_cast<std::size_t>(run - 1)])}};
                          }),
              "");
    EXPECT_EQ(runs_differ(model, {"--save-layers", "n"}, {{"x", x}}, 1,
                          [&](int) {
                            return Arrays{{"y", add(x, s0)}, {"n", times(0.5, add(x, s0))}};
                          }),
              "");
  }
}

// ---- ONNX steps that fold nodes away ----------------------------------------------------------

// A 1x1 convolution of NCHW x with the filter w [O, I] and bias b [O].
NdArray conv1x1(const NdArray& x, const NdArray& w, const NdArray& b) {
  const auto& s = x.shape();
  const NdArray rows = reshape(transpose(x, kToNhwc), {s[0] * s[2] * s[3], s[1]});
  const NdArray out = add(matmul(rows, transpose(w, {1, 0})), reshape(b, {1, b.size()}));
  return transpose(reshape(out, {s[0], s[2], s[3], w.shape()[0]}), kToNchw);
}
// NCHW x with `k` zeros on each side of H and W.
NdArray pad_hw(const NdArray& x, std::int64_t k) {
  const auto& s = x.shape();
  const NdArray rows = NdArray::full(dtypes::float64, {s[0], s[1], k, s[3]}, 0);
  const NdArray tall = concatenate({rows, x, rows}, 2);
  const NdArray cols = NdArray::full(dtypes::float64, {s[0], s[1], s[2] + 2 * k, k}, 0);
  return concatenate({cols, tall, cols}, 3);
}

const std::vector<float> kW = {0.5f, -1.f, 0.25f, 2.f, -0.5f, 1.5f};  // [3, 2, 1, 1]
const std::vector<float> kB = {0.1f, -0.2f, 0.3f};

// x [1, 2, 3, 4] (NCHW) read by a 1x1 Conv of filter W [3, 2, 1, 1] and bias B through
// `between` (nodes from x to the conv's operand `into`); the outputs `outputs`.
std::string conv_model(const TempDir& dir, const std::function<void(ONNXModelBuilder&)>& between,
                       const std::string& into, const std::vector<std::string>& outputs) {
  ONNXModelBuilder b;
  b.input("x", FLOAT, {1, 2, 3, 4});
  b.initializer(testsupport::tensor<float>("W", {3, 2, 1, 1}, kW));
  b.initializer(testsupport::tensor<float>("B", {3}, kB));
  between(b);
  b.node("Conv", {into, "W", "B"}, {"c"});
  for (const auto& out : outputs) b.output(out);
  return onnx_file(dir, b);
}

// A zero Pad that the ONNX reader folds into the Conv that reads it (p = pad(x) by 1 on H and
// W, c = conv(p)), and two Transposes that cancel (t1 = x in NHWC order, t2 = t1 back in NCHW
// order, c = conv(t2)): --save-layers of p, t1 or t2 keeps a layer of that name holding the
// model's values. (Each was refused: "the model has no layer named p".)
TEST(CopyNames, ALayerTheONNXReaderFoldsAwayKeepsItsName) {
  const NdArray x = seeded({1, 2, 3, 4}, 32);
  const NdArray w = reshape(f64({0.5, -1, 0.25, 2, -0.5, 1.5}, {3, 2, 1, 1}), {3, 2});
  const NdArray bias = f64({0.1, -0.2, 0.3}, {3});
  struct Case {
    std::string label;
    std::function<void(ONNXModelBuilder&)> between;
    std::string into;
    Arrays layers;  // each saved in turn
    NdArray c;
  };
  const std::vector<Case> cases = {
      {"a zero Pad folded into the Conv",
       [](ONNXModelBuilder& b) {
         b.initializer(testsupport::tensor<std::int64_t>("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
         b.node("Pad", {"x", "pads"}, {"p"});
       },
       "p",
       {{"p", pad_hw(x, 1)}},
       conv1x1(pad_hw(x, 1), w, bias)},
      {"two Transposes that cancel",
       [](ONNXModelBuilder& b) {
         b.node("Transpose", {"x"}, {"t1"}, {testsupport::attribute("perm", kToNhwc)});
         b.node("Transpose", {"t1"}, {"t2"}, {testsupport::attribute("perm", kToNchw)});
       },
       "t2",
       {{"t1", transpose(x, kToNhwc)}, {"t2", x}},
       conv1x1(x, w, bias)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, value] : c.layers) {
      SCOPED_TRACE("--save-layers " + name);
      TempDir dir;
      const std::string model = conv_model(dir, c.between, c.into, {"c"});
      const Arrays want = {{name, value}, {"c", c.c}};
      EXPECT_EQ(runs_differ(model, {"--save-layers", name}, {{"x", x}}, 1, [&](int) { return want; }), "");
    }
  }
}

// numpy's round half to even, then saturation to [lo, hi].
NdArray quantised(const NdArray& real, double scale, double lo, double hi) {
  return clip(round_half_even(divide(real, NdArray::scalar(dtypes::float64, scale))), lo, hi);
}

// An NHWC uint8 input x [1, 3, 4, 2] read by a QLinearConv through its Transpose t to NCHW: the
// reader folds t into the input the conv reads. --save-layers t keeps a layer t holding x's
// integers in NCHW order (or the file's NHWC form of them). (It was refused: "the model has no
// layer named t".)
TEST(CopyNames, AnNHWCInputsTransposeBeforeAQLinearConvKeepsItsName) {
  TempDir dir;
  ONNXModelBuilder b;
  b.input("x", onnx::TensorProto::UINT8, {1, 3, 4, 2});
  b.initializer(testsupport::tensor<float>("sx", {}, {0.1f}));
  b.initializer(testsupport::tensor<std::uint8_t>("zx", {}, {128}));
  b.initializer(testsupport::tensor<std::uint8_t>("W", {3, 2, 1, 1}, {130, 120, 128, 140, 110, 129}));
  b.initializer(testsupport::tensor<float>("sw", {}, {0.05f}));
  b.initializer(testsupport::tensor<std::uint8_t>("zw", {}, {128}));
  b.initializer(testsupport::tensor<float>("sy", {}, {0.2f}));
  b.initializer(testsupport::tensor<std::uint8_t>("zy", {}, {100}));
  b.node("Transpose", {"x"}, {"t"}, {testsupport::attribute("perm", kToNchw)});
  b.node("QLinearConv", {"t", "sx", "zx", "W", "sw", "zw", "sy", "zy"}, {"y"});
  b.output("y", onnx::TensorProto::UINT8);
  const std::string model = onnx_file(dir, b);

  NdArray xq = round_half_even(times(127.5, add(seeded({1, 3, 4, 2}, 39), NdArray::scalar(dtypes::float64, 1))));
  const NdArray t = transpose(xq, kToNchw);
  const NdArray w = times(0.05, subtract(f64({130, 120, 128, 140, 110, 129}, {3, 2}), NdArray::scalar(dtypes::float64, 128)));
  const NdArray real = conv1x1(times(0.1, subtract(t, NdArray::scalar(dtypes::float64, 128))), w,
                               NdArray::full(dtypes::float64, {3}, 0));
  const NdArray y = add(quantised(real, 0.2, -100, 155), NdArray::scalar(dtypes::float64, 100));
  const auto converted = convert_test::convert_each_pass_skipped(model, {"--save-layers", "t"});
  ASSERT_TRUE(converted.converted) << converted.error;
  testsupport::QnfEvaluator e(converted.file);
  ASSERT_EQ(e.inputs().size(), 1u);
  const auto outputs = e.run({{"x", astype(xq, dtypes::uint8)}});
  ASSERT_EQ(outputs.count("y"), 1u);
  EXPECT_EQ(testsupport::compare_arrays("y", outputs.at("y").stored(), in_file_form(outputs.at("y").real, y),
                                        testsupport::Tolerance{1.0, 0}),
            "");
  const testsupport::EvalValue& held = e.value("t");
  EXPECT_EQ(testsupport::compare_arrays("t", held.stored(), in_file_form(held.real, t), testsupport::Tolerance{0, 0}),
            "");
}

// ---- a ZIdud Identity between nodes ---------------------------------------------------------

void zidud_input(ZIdudModelBuilder& b, const std::string& name, const IntList& shape) {
  testsupport::set_output_shapes(b.data_input(name, shape), {shape});
}

// Nodes read through an Identity to its source, so the reader drops an Identity between two
// nodes; one the host asks for stays, holding its source's values. r = relu(x), i = Identity(r),
// s = tanh(i): --save-layers i keeps a layer i holding relu(x). c a Const of [1, 3],
// t = tanh(x + c), ti = Identity(t), u = ti · ti: --copy-layers ti:c copies t into c, so c is 0,
// then t of the run before. (Both were refused: "the model has no layer named i".)
TEST(CopyNames, AZIdudIdentityTheHostAsksForKeepsItsName) {
  const NdArray x = seeded({1, 3}, 33);
  {
    SCOPED_TRACE("--save-layers i");
    TempDir dir;
    ZIdudModelBuilder b;
    zidud_input(b, "x", {1, 3});
    b.op("r", "Relu", {"x"}, {1, 3});
    b.op("i", "Identity", {"r"}, {1, 3});
    b.op("s", "Tanh", {"i"}, {1, 3});
    const NdArray r = maximum(x, NdArray::scalar(dtypes::float64, 0));
    EXPECT_EQ(runs_differ(zidud_prefix(dir, b), {"--save-layers", "i"}, {{"x", x}}, 1,
                          [&](int) { return Arrays{{"s", tanh(r)}, {"i", r}}; }),
              "");
  }
  {
    SCOPED_TRACE("--copy-layers ti:c");
    TempDir dir;
    ZIdudModelBuilder b;
    zidud_input(b, "x", {1, 3});
    b.const_float("c", {1, 3}, {0.2f, -0.4f, 0.6f});
    b.op("a", "Add", {"x", "c"}, {1, 3});
    b.op("t", "Tanh", {"a"}, {1, 3});
    b.op("ti", "Identity", {"t"}, {1, 3});
    b.op("u", "Mul", {"ti", "ti"}, {1, 3});
    std::vector<NdArray> t = {tanh(x)};
    for (int run = 1; run < 3; ++run) t.push_back(tanh(add(x, t.back())));
    EXPECT_EQ(runs_differ(zidud_prefix(dir, b), {"--copy-layers", "ti:c"}, {{"x", x}}, 3,
                          [&](int run) {
                            const NdArray& tk = t[static_cast<std::size_t>(run - 1)];
                            return Arrays{{"u", multiply(tk, tk)}, {"ti", tk}};
                          }),
              "");
  }
}

// ---- TFLite operators the reader computes at conversion time -------------------------------

// qc, int8 integers on the grid (0.05, 3), dq = DEQUANTIZE(qc), y1 = x · dq; ca + cb = sm (of
// constants alone), y2 = x · sm; k a float constant, y3 = x + k. The reader computes dq and sm
// and drops what only they read. --save-layers of dq, qc or ca keeps a layer of that name
// holding the model's values (qc: its integers on its grid); --copy-layers dq:k copies dq into k,
// so y3 is x, then x + dq. (Each was refused: "the model has no layer named dq".)
TEST(CopyNames, ATFLiteTensorTheReaderComputesOrLeavesUnreadKeepsItsName) {
  const std::vector<std::int8_t> q = {13, -7, 3};
  const std::vector<float> ca = {0.5f, -1.f, 2.f}, cb = {0.25f, 0.75f, -0.5f}, k = {1.f, 2.f, 3.f};
  TempDir dir;
  TFLiteModelBuilder b;
  const auto tensor = [&](const char* name) { return b.tensor(name, ts::TensorType::FLOAT32, {1, 3}); };
  const int x = b.input("x", ts::TensorType::FLOAT32, {1, 3});
  const int qc = b.constant<std::int8_t>("qc", {1, 3}, q, testsupport::Quant::per_tensor(0.05f, 3));
  const int cat = b.constant<float>("ca", {1, 3}, ca);
  const int cbt = b.constant<float>("cb", {1, 3}, cb);
  const int kt = b.constant<float>("k", {1, 3}, k);
  const int dq = tensor("dq"), sm = tensor("sm"), y1 = tensor("y1"), y2 = tensor("y2"), y3 = tensor("y3");
  b.op(ts::BuiltinOperator::DEQUANTIZE, {qc}, {dq});
  b.op(ts::BuiltinOperator::MUL, {x, dq}, {y1}, ts::MulOptionsT());
  b.op(ts::BuiltinOperator::ADD, {cat, cbt}, {sm}, ts::AddOptionsT());
  b.op(ts::BuiltinOperator::MUL, {x, sm}, {y2}, ts::MulOptionsT());
  b.op(ts::BuiltinOperator::ADD, {x, kt}, {y3}, ts::AddOptionsT());
  for (const int out : {y1, y2, y3}) b.output(out);
  const std::string model = tflite_file(dir, b);

  const NdArray xv = seeded({1, 3}, 34);
  const NdArray dqv = f64({0.05 * (13 - 3), 0.05 * (-7 - 3), 0.05 * (3 - 3)}, {1, 3});
  const NdArray cav = f64({0.5, -1, 2}, {1, 3}), smv = f64({0.75, -0.25, 1.5}, {1, 3});
  const Arrays outputs = {{"y1", multiply(xv, dqv)}, {"y2", multiply(xv, smv)}, {"y3", add(xv, f64({1, 2, 3}, {1, 3}))}};
  for (const auto& [name, value] : Arrays{{"dq", dqv}, {"qc", dqv}, {"ca", cav}}) {
    SCOPED_TRACE("--save-layers " + name);
    Arrays want = outputs;
    want[name] = value;
    EXPECT_EQ(runs_differ(model, {"--save-layers", name}, {{"x", xv}}, 1, [&](int) { return want; }), "");
  }
  SCOPED_TRACE("--copy-layers dq:k");
  EXPECT_EQ(runs_differ(model, {"--copy-layers", "dq:k"}, {{"x", xv}}, 3,
                        [&](int run) {
                          return Arrays{{"y1", multiply(xv, dqv)}, {"y3", run == 1 ? xv : add(xv, dqv)}};
                        }),
            "");
}

// x [1, 4] cut by SPLIT or SPLIT_V on axis 1 into a and b of [1, 2]; y = tanh(a).
std::string tflite_split(const TempDir& dir, ts::BuiltinOperator code) {
  TFLiteModelBuilder b;
  const int x = b.input("x", ts::TensorType::FLOAT32, {1, 4});
  const int axis = b.constant<std::int32_t>("axis", {}, {1});
  const int a = b.tensor("a", ts::TensorType::FLOAT32, {1, 2});
  const int part = b.tensor("b", ts::TensorType::FLOAT32, {1, 2});
  const int y = b.tensor("y", ts::TensorType::FLOAT32, {1, 2});
  if (code == ts::BuiltinOperator::SPLIT) {
    ts::SplitOptionsT o;
    o.num_splits = 2;
    b.op(code, {axis, x}, {a, part}, o);
  } else {
    ts::SplitVOptionsT o;
    o.num_splits = 2;
    b.op(code, {x, b.constant<std::int32_t>("sizes", {2}, {2, 2}), axis}, {a, part}, o);
  }
  b.op(ts::BuiltinOperator::TANH, {a}, {y});
  b.output(y);
  return tflite_file(dir, b);
}

// A model input cut into parts, of which only the first is read (y = tanh(a)): --save-layers b
// keeps the unread part b under its name, holding the model's values. TFLite SPLIT and SPLIT_V
// of x [1, 4] on axis 1 (b its last two columns), UNPACK of x [2, 2] on axis 0 (b its second
// row), ONNX Split alike. (Each was refused: "the model has no layer named b".)
TEST(CopyNames, AnUnreadPartOfASplitKeepsItsName) {
  const NdArray x = seeded({1, 4}, 35);
  const NdArray a = take(x, {0, 1}, 1), part = take(x, {2, 3}, 1);
  const std::vector<std::pair<std::string, ModelWriter>> models = {
      {"TFLite SPLIT", [](const TempDir& dir) { return tflite_split(dir, ts::BuiltinOperator::SPLIT); }},
      {"TFLite SPLIT_V", [](const TempDir& dir) { return tflite_split(dir, ts::BuiltinOperator::SPLIT_V); }},
      {"ONNX Split",
       [](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 4});
         b.node("Split", {"x"}, {"a", "b"}, {testsupport::attribute("axis", std::int64_t{1})});
         b.node("Tanh", {"a"}, {"y"});
         b.output("y");
         return onnx_file(dir, b);
       }},
  };
  for (const auto& [label, write] : models) {
    SCOPED_TRACE(label);
    TempDir dir;
    EXPECT_EQ(runs_differ(write(dir), {"--save-layers", "b"}, {{"x", x}}, 1,
                          [&](int) { return Arrays{{"y", tanh(a)}, {"b", part}}; }),
              "");
  }
  SCOPED_TRACE("TFLite UNPACK");
  TempDir dir;
  TFLiteModelBuilder b;
  const int xt = b.input("x", ts::TensorType::FLOAT32, {2, 2});
  const int at = b.tensor("a", ts::TensorType::FLOAT32, {2});
  const int bt = b.tensor("b", ts::TensorType::FLOAT32, {2});
  const int y = b.tensor("y", ts::TensorType::FLOAT32, {2});
  ts::UnpackOptionsT o;
  o.num = 2;
  o.axis = 0;
  b.op(ts::BuiltinOperator::UNPACK, {xt}, {at, bt}, o);
  b.op(ts::BuiltinOperator::TANH, {at}, {y});
  b.output(y);
  const NdArray x2 = reshape(x, {2, 2});
  EXPECT_EQ(runs_differ(tflite_file(dir, b), {"--save-layers", "b"}, {{"x", x2}}, 1,
                        [&](int) { return Arrays{{"y", tanh(reshape(take(x2, {0}, 0), {2}))},
                                                 {"b", reshape(take(x2, {1}, 0), {2})}}; }),
            "");
}

// ---- a copy source and a state as the model gives them ----------------------------------------

std::string nnef_folder(const TempDir& dir, const std::string& graph,
                        const std::vector<std::pair<std::string, NdArray>>& variables) {
  testsupport::write_nnef_folder(dir / "m", graph, variables);
  return dir / "m";
}

// NNEF variables b and c, both [1, 3]; s = tanh(x · c + x); b is read by nothing but the copy.
// --copy-layers b:c copies b into c as the model has them, [1, 3] into [1, 3]: s is tanh(x), then
// tanh(x · b + x). (The reader held b as a vector [3], which a [1, C] constant read as a bias
// is, and the pair was refused: "b has the shape [3] and c the shape [1, 3]".)
TEST(CopyNames, AnNNEFVariableOfOneRowIsACopySourceOfTheModelsShape) {
  TempDir dir;
  const std::string model = nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( s )
{
    x = external<scalar>(shape = [1, 3]);
    c = variable<scalar>(shape = [1, 3], label = 'c');
    b = variable<scalar>(shape = [1, 3], label = 'b');
    m0 = mul(x, c);
    m = add(m0, x);
    s = tanh(m);
}
)",
                                        {{"c", f64({0.3, -0.6, 0.9}, {1, 3})}, {"b", f64({0.5, -1, 2}, {1, 3})}});
  const NdArray x = seeded({1, 3}, 36);
  const NdArray bv = f64({0.5, -1, 2}, {1, 3});
  EXPECT_EQ(runs_differ(model, {"--copy-layers", "b:c"}, {{"x", x}}, 3,
                        [&](int run) {
                          return Arrays{{"s", run == 1 ? tanh(x) : tanh(add(multiply(x, bv), x))}};
                        }),
            "");
}

// A state of rank 0 that the model also delivers as an output: c a scalar, s = mean(tanh(x · c +
// x)) over every axis (rank 0), co = Identity(c) (ZIdud) or reshape(c, shape = []) (NNEF), the
// outputs s and co; --copy-layers s:c. co gives the state this run's layers read, 0 in run 1 and
// s of the run before after, as it does for a state of rank 1 (read from c_ks_read before the
// copy). (A state of rank 0 was refused: "c is also delivered as the model output co, which the
// file would deliver as the copy leaves the state".)
TEST(CopyNames, AStateOfRankZeroDeliveredAsAnOutputGivesTheStateThisRunReads) {
  const std::vector<Model> models = {
      {"ZIdud",
       [](const TempDir& dir) {
         ZIdudModelBuilder b;
         zidud_input(b, "x", {1, 3});
         b.const_float("c", {}, {0.7f});
         b.const_int("ax", {2}, {0, 1});
         b.op("m0", "Mul", {"x", "c"}, {1, 3});
         b.op("m", "Add", {"m0", "x"}, {1, 3});
         b.op("t", "Tanh", {"m"}, {1, 3});
         testsupport::set_attr_bool(b.op("s", "Mean", {"t", "ax"}, {}), "keep_dims", false);
         b.op("co", "Identity", {"c"}, {});
         return zidud_prefix(dir, b);
       }},
      {"NNEF",
       [](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( sr, co )
{
    x = external<scalar>(shape = [1, 3]);
    c = variable<scalar>(shape = [], label = 'c');
    m0 = mul(x, c);
    m = add(m0, x);
    t = tanh(m);
    s = mean_reduce(t, axes = [0, 1]);
    sr = reshape(s, shape = []);
    co = reshape(c, shape = []);
}
)",
                            {{"c", f64({0.7}, {})}});
       }},
  };
  const NdArray x = seeded({1, 3}, 37);
  std::vector<NdArray> c = {NdArray::full(dtypes::float64, {}, 0)};
  for (int run = 1; run <= 3; ++run) c.push_back(mean(tanh(add(multiply(x, c.back()), x))));
  for (const auto& [format, write] : models) {
    SCOPED_TRACE(format);
    TempDir dir;
    EXPECT_EQ(runs_differ(write(dir), {"--copy-layers", format == "NNEF" ? "sr:c" : "s:c"}, {{"x", x}}, 3,
                          [&](int run) {
                            const auto k = static_cast<std::size_t>(run);
                            return Arrays{{format == "NNEF" ? "sr" : "s", c[k]}, {"co", c[k - 1]}};
                          }),
              "");
  }
}

}  // namespace
}  // namespace kestrova_qnf
