// Integer tensors of a type that no data field of a QNF file holds (int64 above all), where
// the file would hold them: a constant that a model output delivers (an ONNX Pad's pads or
// Reshape's shape that is also an output, an initializer read by nothing, a Shape result; a
// TFLite int64 tensor; an NNEF integer variable) is stored as int32 where int32 holds its values, and the output is
// declared int32 with the model's values, name and shape, under a name of its own too. A
// constant holding a value beyond int32 is refused naming it, its type and the value. An
// int64 model input stays an int64 input, and what the file computes from it (with an int64
// constant stored as int32) is the model's numbers, declared int64.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "convert_test_support.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
namespace ts = tflite_schema;
using ::testing::HasSubstr;
using TP = onnx::TensorProto;

constexpr std::int64_t kInt32Min = -2147483648LL;

// x [1, 1, 2, 2] padded by one row on top and one column on the right: [1, 1, 3, 3].
const std::vector<std::int64_t> kPads = {0, 0, 1, 0, 0, 0, 0, 1};
std::vector<double> padded(const NdArray& x) {
  return {0, 0, 0, x.get_double(0), x.get_double(1), 0, x.get_double(2), x.get_double(3), 0};
}

// x [1, 1, 2, 2] -> Pad(x, pads) -> y; the outputs y and pads.
ModelBytes onnx_pad_with_pads_out() {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 1, 2, 2});
  b.initializer(tensor<std::int64_t>("pads", {8}, kPads));
  b.node("Pad", {"x", "pads"}, {"y"});
  b.output("y");
  b.output("pads");
  return b.finish();
}

// x [1, 2, 3] -> Reshape(x, to = [1, -1]) -> y [1, 6]; the outputs y, the shape `to`, the
// initializer `unread` (read by nothing; the ends of int32's range) and s = Shape(x)[1:].
ModelBytes onnx_reshape_with_int64_outputs(std::int64_t unread_low = kInt32Min) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 3});
  b.initializer(tensor<std::int64_t>("to", {2}, {1, -1}));
  b.initializer(tensor<std::int64_t>("unread", {2}, {2147483647LL, unread_low}));
  b.node("Reshape", {"x", "to"}, {"y"});
  b.node("Shape", {"x"}, {"s"}, {attribute("start", std::int64_t{1})});
  b.output("y");
  b.output("to");
  b.output("unread");
  b.output("s");
  return b.finish();
}

// The same Pad in TFLite: x [1, 2, 2, 1] (NHWC), paddings int64 [4, 2], also an output; with
// `big`, the int64 constant [3, big] read by nothing is an output too.
ModelBytes tflite_pad_with_paddings_out(std::optional<std::int64_t> big = std::nullopt) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 2, 2, 1});
  const int p = b.constant<std::int64_t>("paddings", {4, 2}, {0, 0, 1, 0, 0, 1, 0, 0});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 3, 3, 1});
  b.op(BuiltinOperator::PAD, {x, p}, {y});
  b.output(y);
  b.output(p);
  if (big) b.output(b.constant<std::int64_t>("big", {2}, {3, *big}));
  return b.finish();
}

struct Output {
  std::string name;
  std::string summary;  // qnf-convert's line for it: shape and element type
  std::function<std::vector<double>(const NdArray& x)> values;
};

TEST(Int64Tensors, AConstantTheFileHoldsIsStoredAsInt32WithTheModelsValues) {
  const NdArray x4 = NdArray::from_vector<float>({1.5f, -2.0f, 0.25f, 3.0f}, Shape{1, 1, 2, 2});
  const NdArray x6 = NdArray::from_vector<float>({1, -2, 3, -4, 5, -6}, Shape{1, 2, 3});
  const auto same = [](const NdArray& x) { return x.to_doubles(); };
  const auto fixed = [](std::vector<double> v) { return [v](const NdArray&) { return v; }; };
  const std::vector<Output> reshaped = {
      {"y", "[1, 6] float32", same},
      {"to", "[2] int32", fixed({1, -1})},
      {"unread", "[2] int32", fixed({2147483647.0, static_cast<double>(kInt32Min)})},
      {"s", "[2] int32", fixed({2, 3})},
  };
  std::vector<Output> renamed = reshaped;
  for (auto& o : renamed) o.name += "_out";
  const auto file = [](std::function<ModelBytes()> model, std::string name) {
    return [model, name](const TempDir& dir) { return write_bytes(dir / name, model()); };
  };
  struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> model;  // its path
    std::vector<std::string> args;
    NdArray x;
    std::vector<Output> outputs;
  };
  const std::vector<Case> cases = {
      {"ONNX: a Pad's pads, also an output",
       file(onnx_pad_with_pads_out, "m.onnx"),
       {},
       x4,
       {{"y", "[1, 1, 3, 3] float32", padded}, {"pads", "[8] int32", fixed({0, 0, 1, 0, 0, 0, 0, 1})}}},
      {"ONNX: a Reshape's shape, an unread initializer and a Shape result as outputs",
       file([] { return onnx_reshape_with_int64_outputs(); }, "m.onnx"), {}, x6, reshaped},
      {"ONNX: the same under names of their own (identity copies of the constants)",
       file([] { return onnx_reshape_with_int64_outputs(); }, "m.onnx"),
       {"--output-names", "y_out,to_out,unread_out,s_out"}, x6, renamed},
      {"TFLite: a PAD's int64 paddings, also an output",
       file([] { return tflite_pad_with_paddings_out(); }, "m.tflite"),
       {},
       NdArray::from_vector<float>({1.5f, -2.0f, 0.25f, 3.0f}, Shape{1, 2, 2, 1}),
       {{"y", "[1, 3, 3, 1] float32", padded}, {"paddings", "[4, 2] int32", fixed({0, 0, 1, 0, 0, 1, 0, 0})}}},
      {"NNEF: integer variables of int64 and uint64 values as outputs (the reader keeps the latter as uint32)",
       [](const TempDir& dir) {
         write_nnef_folder(dir / "net",
                           "version 1.0;\ngraph net( x ) -> ( y, v, u )\n{\n  x = external(shape = [1, 4]);\n"
                           "  y = relu(x);\n  v = variable<integer>(shape = [2], label = 'v');\n"
                           "  u = variable<integer>(shape = [2], label = 'u');\n}\n",
                           {{"v", NdArray::from_vector<std::int64_t>({3, kInt32Min})},
                            {"u", NdArray::from_vector<std::uint64_t>({7, 2147483647ULL})}});
         return dir / "net";
       },
       {},
       NdArray::from_vector<float>({1.5f, -2.0f, 0.25f, 3.0f}, Shape{1, 4}),
       {{"y", "[1, 4] float32", fixed({1.5, 0, 0.25, 3})},
        {"v", "[2] int32", fixed({3, static_cast<double>(kInt32Min)})},
        {"u", "[2] int32", fixed({7, 2147483647.0})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> args{c.model(dir), "-o", dir / "out.qnf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Conversion r = qnf_convert(args);
    ASSERT_EQ(r.status, 0) << r.err;
    QnfEvaluator e(r.file);
    const auto out = e.run({{"x", c.x}});
    ASSERT_EQ(e.outputs().size(), c.outputs.size());
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      const Output& o = c.outputs[i];
      SCOPED_TRACE(o.name);
      EXPECT_EQ(e.outputs()[i].name, o.name);
      EXPECT_THAT(r.out, HasSubstr("  output " + o.name + ": " + o.summary + "\n"));
      EXPECT_EQ(out.at(o.name).real.to_doubles(), o.values(c.x));
    }
  }
}

TEST(Int64Tensors, AnInt64ModelInputStaysInt64AndItsConstantOperandIsStoredAsInt32) {
  // y = i + k with i [1, 4] an int64 model input, k an int64 constant; i is also an output.
  const std::vector<std::int64_t> k = {5, -7, 0, 100000};
  ONNXModelBuilder o;
  o.input("i", TP::INT64, {1, 4});
  o.initializer(tensor<std::int64_t>("k", {4}, k));
  o.node("Add", {"i", "k"}, {"y"});
  o.output("y");
  o.output("i");
  TFLiteModelBuilder t;
  const int i = t.input("i", TensorType::INT64, {1, 4});
  const int y = t.tensor("y", TensorType::INT64, {1, 4});
  t.op(BuiltinOperator::ADD, {i, t.constant<std::int64_t>("k", {4}, k)}, {y}, ts::AddOptionsT());
  t.output(y);
  t.output(i);
  for (const auto& [form, bytes] : {std::pair{"m.onnx", o.finish()}, {"m.tflite", t.finish()}}) {
    SCOPED_TRACE(form);
    TempDir dir;
    const Conversion r = qnf_convert({write_bytes(dir / form, bytes), "-o", dir / "out.qnf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  input i: [1, 4] int64\n  output y: [1, 4] int64\n  output i: [1, 4] int64\n"));
    const qnfx::Model* m = verified_model(r.file);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(layer_named(*m, "k")->Datatype(), qnfx::Datatype::I32);
    QnfEvaluator e(r.file);
    const auto out = e.run({{"i", NdArray::from_vector<std::int64_t>({1, 2, -3, 40}, Shape{1, 4})}});
    EXPECT_EQ(out.at("y").real.to_doubles(), (std::vector<double>{6, -5, -3, 100040}));
    EXPECT_EQ(out.at("i").real.to_doubles(), (std::vector<double>{1, 2, -3, 40}));
  }
}

TEST(Int64Tensors, AConstantBeyondInt32IsRefusedNamingIt) {
  // An int64 constant read by a layer: y = i + k.
  ONNXModelBuilder read;
  read.input("i", TP::INT64, {1, 2});
  read.initializer(tensor<std::int64_t>("k", {2}, {1, -(1LL << 40)}));
  read.node("Add", {"i", "k"}, {"y"});
  read.output("y");
  struct Case {
    const char* what;
    std::function<ModelBytes()> model;
    const char* extension;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ONNX: an initializer read by nothing, listed as an output",
       [] { return onnx_reshape_with_int64_outputs(kInt32Min - 1); }, ".onnx",
       "ValueError: Tensor 'unread' holds int64 values, and its value -2147483649 lies beyond int32"},
      {"ONNX: an initializer that an Add reads", [&read] { return read.finish(); }, ".onnx",
       "ValueError: Tensor 'k' holds int64 values, and its value -1099511627776 lies beyond int32"},
      {"TFLite: a constant read by nothing, listed as an output",
       [] { return tflite_pad_with_paddings_out(1LL << 31); }, ".tflite",
       "ValueError: Tensor 'big' holds int64 values, and its value 2147483648 lies beyond int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Conversion r =
        qnf_convert({write_bytes(dir / (std::string("m") + c.extension), c.model()), "-o", dir / "out.qnf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_TRUE(r.file.empty());
  }
}

}  // namespace
}  // namespace kestrova_qnf
