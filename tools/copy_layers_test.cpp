// --copy-layers SRC:TGT makes TGT the model's state: a variable that starts as zeros, into
// which the copy layer writes SRC at the end of each run, and which every layer that reads TGT
// reads in the next run. Each model is converted as qnf-convert converts it (the same numbers
// with every pass key skipped, over three runs: convert_each_pass_skipped), in each format that
// can write it, and its file run three times in a row against the numbers the model gives when
// its state is carried so, by the model's names. A state that a reader lays out for a
// convolution takes that layout for all its readers, and a state is held in the form its
// copy's source is held in (NHWC or the model's order); otherwise the pair is refused by its
// cause.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "convert_test_support.hpp"
#include "copy_runs.hpp"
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

using ::testing::HasSubstr;
using testsupport::ONNXModelBuilder;
using testsupport::TempDir;
using testsupport::TFLiteModelBuilder;
using testsupport::ZIdudModelBuilder;
namespace ts = tflite_schema;
constexpr int FLOAT = onnx::TensorProto::FLOAT;

constexpr int kRuns = convert_test::kCopyRuns;
using Outputs = std::map<std::string, NdArray>;

NdArray values(const std::vector<double>& v, const Shape& shape) { return NdArray::from_vector(v, shape); }
NdArray seeded(const Shape& shape, std::uint64_t seed) { return testsupport::SeededValues(seed).array(shape, -1, 1); }
std::vector<double> doubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }
std::vector<float> floats(const NdArray& a) {
  const auto v = astype(a, dtypes::float32).values<float>();
  return {v.begin(), v.end()};
}
NdArray relu_of(const NdArray& a) { return maximum(astype(a, dtypes::float64), NdArray::scalar(dtypes::float64, 0)); }

// Writes a model of one format into `dir` and returns its path (a ZIdud model: its prefix;
// an NNEF model: its folder).
using ModelWriter = std::function<std::string(const TempDir& dir)>;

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
std::string nnef_folder(const TempDir& dir, const std::string& graph,
                        const std::vector<std::pair<std::string, NdArray>>& variables) {
  testsupport::write_nnef_folder(dir / "m", graph, variables);
  return dir / "m";
}
void zidud_input(ZIdudModelBuilder& b, const std::string& name, const IntList& shape) {
  testsupport::set_output_shapes(b.data_input(name, shape), {shape});
}

using convert_test::compare_run;
using convert_test::runs_of;

// ---- a state that arithmetic of constants reads ---------------------------------------------

// b = [0.5, -1, 2] and c = [0.25, 0.75, -0.5], constants of [1, 3]; z = b + c (of constants
// alone), r = relu(x), m = x * c.
const std::vector<float> kB = {0.5f, -1.f, 2.f}, kC = {0.25f, 0.75f, -0.5f};

const std::vector<std::pair<std::string, ModelWriter>>& sum_of_constants_models() {
  static const std::vector<std::pair<std::string, ModelWriter>> models = {
      {"ONNX",
       [](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 3});
         b.initializer(testsupport::tensor<float>("b", {1, 3}, kB));
         b.initializer(testsupport::tensor<float>("c", {1, 3}, kC));
         b.node("Add", {"b", "c"}, {"z"});
         b.node("Relu", {"x"}, {"r"});
         b.node("Mul", {"x", "c"}, {"m"});
         for (const char* out : {"z", "r", "m"}) b.output(out);
         return onnx_file(dir, b);
       }},
      {"ZIdud",
       [](const TempDir& dir) {
         ZIdudModelBuilder b;
         zidud_input(b, "x", {1, 3});
         b.const_float("b", {1, 3}, kB);
         b.const_float("c", {1, 3}, kC);
         b.op("z", "Add", {"b", "c"}, {1, 3});
         b.op("r", "Relu", {"x"}, {1, 3});
         b.op("m", "Mul", {"x", "c"}, {1, 3});
         return zidud_prefix(dir, b);
       }},
      {"NNEF",
       [](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( z, r, m )
{
    x = external<scalar>(shape = [1, 3]);
    b = variable<scalar>(shape = [1, 3], label = 'b');
    c = variable<scalar>(shape = [1, 3], label = 'c');
    z = add(b, c);
    r = relu(x);
    m = mul(x, c);
}
)",
                            {{"b", values({0.5, -1, 2}, {1, 3})}, {"c", values({0.25, 0.75, -0.5}, {1, 3})}});
       }},
      {"TFLite",
       [](const TempDir& dir) {
         TFLiteModelBuilder b;
         const int x = b.input("x", ts::TensorType::FLOAT32, {1, 3});
         const int bb = b.constant<float>("b", {1, 3}, kB);
         const int c = b.constant<float>("c", {1, 3}, kC);
         const int z = b.tensor("z", ts::TensorType::FLOAT32, {1, 3});
         const int r = b.tensor("r", ts::TensorType::FLOAT32, {1, 3});
         const int m = b.tensor("m", ts::TensorType::FLOAT32, {1, 3});
         b.op(ts::BuiltinOperator::ADD, {bb, c}, {z}, ts::AddOptionsT());
         b.op(ts::BuiltinOperator::RELU, {x}, {r});
         b.op(ts::BuiltinOperator::MUL, {x, c}, {m}, ts::MulOptionsT());
         for (const int out : {z, r, m}) b.output(out);
         return tflite_file(dir, b);
       }},
  };
  return models;
}

// --copy-layers z:c: c starts as zeros and takes z after each run, so z is b, 2b, 3b and m
// reads 0, b, 2b, also where z is a sum of constants alone, which the file must not compute
// at conversion time. --copy-layers r:c ([1, 3] into the [1, 3] c): m is 0, then x · relu(x).
// Both say that c's values are lost, naming every layer that reads c.
TEST(CopyLayers, AConstantThatArithmeticOfConstantsReadsIsTheStateInEveryRun) {
  const NdArray x = seeded({1, 3}, 11);
  const NdArray b = astype(values({0.5, -1, 2}, {1, 3}), dtypes::float64);
  const NdArray r = relu_of(x);
  const auto times = [](double k, const NdArray& a) { return multiply(NdArray::scalar(dtypes::float64, k), a); };
  const auto product = [&](const NdArray& c) { return multiply(astype(x, dtypes::float64), c); };
  for (const auto& [format, write] : sum_of_constants_models()) {
    SCOPED_TRACE(format);
    TempDir dir;
    const std::string model = write(dir);
    {
      SCOPED_TRACE("--copy-layers z:c");
      const auto converted = convert_test::convert_each_pass_skipped(model, {"--copy-layers", "z:c"});
      EXPECT_THAT(converted.warnings, HasSubstr("the constant c becomes a variable that starts as zeros"));
      for (const char* reader : {"m", "z"}) EXPECT_THAT(converted.warnings, HasSubstr(reader)) << reader;
      const auto runs = runs_of(converted, {{"x", x}});
      for (int run = 1; run <= kRuns; ++run) {
        EXPECT_EQ(compare_run(runs, run, {{"z", times(run, b)}, {"m", product(times(run - 1, b))}, {"r", r}}), "");
      }
    }
    {
      SCOPED_TRACE("--copy-layers r:c");
      const auto runs = runs_of(convert_test::convert_each_pass_skipped(model, {"--copy-layers", "r:c"}), {{"x", x}});
      for (int run = 1; run <= kRuns; ++run) {
        const NdArray c = run == 1 ? times(0, r) : r;
        EXPECT_EQ(compare_run(runs, run, {{"z", add(b, c)}, {"m", product(c)}, {"r", r}}), "");
      }
    }
  }
}

// ---- where the copy layer stands -------------------------------------------------------------

// The state c of the model above read late: t = tanh(relu(x)), m = t · c and n = tf · cf, with tf
// and cf t and c reshaped to [3]; z = b + c; --copy-layers z:c. A layer stored after the copy reads the
// copied value (also through a reshape of c), so the copy stands behind m and n, whose chains
// are longer than z's: m and n read (k - 1) · b in run k, as every reader of the state reads the
// state the run before left. (The copy used to be stored as soon as z was, before m and n.)
TEST(CopyLayers, TheCopyIsStoredBehindEveryLayerThatReadsItsTarget) {
  const std::vector<std::pair<std::string, ModelWriter>> models = {
      {"ONNX",
       [](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 3});
         b.initializer(testsupport::tensor<float>("b", {1, 3}, kB));
         b.initializer(testsupport::tensor<float>("c", {1, 3}, kC));
         b.initializer(testsupport::tensor<std::int64_t>("flat", {1}, {3}));
         b.node("Add", {"b", "c"}, {"z"});
         b.node("Relu", {"x"}, {"r"});
         b.node("Tanh", {"r"}, {"t"});
         b.node("Mul", {"t", "c"}, {"m"});
         b.node("Reshape", {"c", "flat"}, {"cf"});
         b.node("Reshape", {"t", "flat"}, {"tf"});
         b.node("Mul", {"tf", "cf"}, {"n"});
         for (const char* out : {"z", "m", "n"}) b.output(out);
         return onnx_file(dir, b);
       }},
      {"ZIdud",
       [](const TempDir& dir) {
         ZIdudModelBuilder b;
         zidud_input(b, "x", {1, 3});
         b.const_float("b", {1, 3}, kB);
         b.const_float("c", {1, 3}, kC);
         b.const_int("flat", {1}, {3});
         b.op("z", "Add", {"b", "c"}, {1, 3});
         b.op("r", "Relu", {"x"}, {1, 3});
         b.op("t", "Tanh", {"r"}, {1, 3});
         b.op("m", "Mul", {"t", "c"}, {1, 3});
         b.op("cf", "Reshape", {"c", "flat"}, {3});
         b.op("tf", "Reshape", {"t", "flat"}, {3});
         b.op("n", "Mul", {"tf", "cf"}, {3});
         return zidud_prefix(dir, b);
       }},
      {"NNEF",
       [](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( z, m, n )
{
    x = external<scalar>(shape = [1, 3]);
    b = variable<scalar>(shape = [1, 3], label = 'b');
    c = variable<scalar>(shape = [1, 3], label = 'c');
    z = add(b, c);
    r = relu(x);
    t = tanh(r);
    m = mul(t, c);
    cf = reshape(c, shape = [3]);
    tf = reshape(t, shape = [3]);
    n = mul(tf, cf);
}
)",
                            {{"b", values({0.5, -1, 2}, {1, 3})}, {"c", values({0.25, 0.75, -0.5}, {1, 3})}});
       }},
      {"TFLite",
       [](const TempDir& dir) {
         TFLiteModelBuilder b;
         const int x = b.input("x", ts::TensorType::FLOAT32, {1, 3});
         const int bb = b.constant<float>("b", {1, 3}, kB);
         const int c = b.constant<float>("c", {1, 3}, kC);
         const int flat = b.constant<std::int32_t>("flat", {1}, {3});
         const auto tensor = [&](const char* name, const std::vector<std::int32_t>& shape) {
           return b.tensor(name, ts::TensorType::FLOAT32, shape);
         };
         const int z = tensor("z", {1, 3}), r = tensor("r", {1, 3}), t = tensor("t", {1, 3});
         const int m = tensor("m", {1, 3}), cf = tensor("cf", {3}), tf = tensor("tf", {3}), n = tensor("n", {3});
         b.op(ts::BuiltinOperator::ADD, {bb, c}, {z}, ts::AddOptionsT());
         b.op(ts::BuiltinOperator::RELU, {x}, {r});
         b.op(ts::BuiltinOperator::TANH, {r}, {t});
         b.op(ts::BuiltinOperator::MUL, {t, c}, {m}, ts::MulOptionsT());
         b.op(ts::BuiltinOperator::RESHAPE, {c, flat}, {cf}, ts::ReshapeOptionsT());
         b.op(ts::BuiltinOperator::RESHAPE, {t, flat}, {tf}, ts::ReshapeOptionsT());
         b.op(ts::BuiltinOperator::MUL, {tf, cf}, {n}, ts::MulOptionsT());
         for (const int out : {z, m, n}) b.output(out);
         return tflite_file(dir, b);
       }},
  };
  const NdArray x = seeded({1, 3}, 21);
  const NdArray b = astype(values({0.5, -1, 2}, {1, 3}), dtypes::float64);
  const NdArray t = tanh(relu_of(x));
  const auto times = [](double k, const NdArray& a) { return multiply(NdArray::scalar(dtypes::float64, k), a); };
  for (const auto& [format, write] : models) {
    SCOPED_TRACE(format);
    TempDir dir;
    const auto converted = convert_test::convert_each_pass_skipped(write(dir), {"--copy-layers", "z:c"});
    const auto runs = runs_of(converted, {{"x", x}});
    for (int run = 1; run <= kRuns; ++run) {
      const NdArray read = multiply(t, times(run - 1, b));
      EXPECT_EQ(compare_run(runs, run, {{"z", times(run, b)}, {"m", read}, {"n", reshape(read, {3})}}), "");
    }
  }
}

// Two copies that swap two states, --copy-layers a:b --copy-layers b:a: each reads the state the
// other writes, so whichever the file stores first, the second copies the new value where the
// state of the run before is due. Refused naming both pairs.
TEST(CopyLayers, CopiesThatSwapTwoStatesAreRefused) {
  TempDir dir;
  ONNXModelBuilder b;
  b.input("x", FLOAT, {1, 3});
  b.initializer(testsupport::tensor<float>("a", {1, 3}, kB));
  b.initializer(testsupport::tensor<float>("b", {1, 3}, kC));
  b.node("Add", {"x", "a"}, {"xa"});
  b.node("Add", {"xa", "b"}, {"y"});
  b.output("y");
  const auto converted =
      testsupport::convert_model(onnx_file(dir, b), {"--copy-layers", "a:b", "--copy-layers", "b:a"});
  EXPECT_EQ(converted.error,
            "ValueError: copy_layers (--copy-layers a:b --copy-layers b:a) cannot be applied: each of these copies "
            "reads a state that another of them writes into, in a cycle, so no order of the copy layers lets every "
            "layer read the states as the run before left them");
}

// State c (a constant of [1, 3]), y = x + c, and the model output cs = c (an Identity, a
// Reshape to c's shape); --copy-layers y:c: c is (k - 1) · x in run k, y is k · x. A file's outputs
// are read when its run ends, after the copy, and a reshape uses its operand's memory: cs is
// delivered from a layer of its own that reads c before the copy (c_ks_read), so it gives the
// state this run's layers read. (It gave the state the copy left: y.)
TEST(CopyLayers, AnOutputThatDeliversTheStateGivesTheStateThisRunReads) {
  const std::vector<float> c = {0.25f, 0.75f, -0.5f};
  const std::vector<std::pair<std::string, ModelWriter>> models = {
      {"ONNX",
       [&](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 3});
         b.initializer(testsupport::tensor<float>("c", {1, 3}, c));
         b.node("Add", {"x", "c"}, {"y"});
         b.node("Identity", {"c"}, {"cs"});
         b.output("y");
         b.output("cs");
         return onnx_file(dir, b);
       }},
      {"ZIdud",
       [&](const TempDir& dir) {
         ZIdudModelBuilder b;
         zidud_input(b, "x", {1, 3});
         b.const_float("c", {1, 3}, c);
         b.op("y", "Add", {"x", "c"}, {1, 3});
         b.op("cs", "Identity", {"c"}, {1, 3});
         return zidud_prefix(dir, b);
       }},
      {"NNEF",
       [&](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( y, cs )
{
    x = external<scalar>(shape = [1, 3]);
    c = variable<scalar>(shape = [1, 3], label = 'c');
    y = add(x, c);
    cs = reshape(c, shape = [1, 3]);
}
)",
                            {{"c", values(doubles(c), {1, 3})}});
       }},
      {"TFLite",
       [&](const TempDir& dir) {
         TFLiteModelBuilder b;
         const int x = b.input("x", ts::TensorType::FLOAT32, {1, 3});
         const int ct = b.constant<float>("c", {1, 3}, c);
         const int shape = b.constant<std::int32_t>("shape", {2}, {1, 3});
         const int y = b.tensor("y", ts::TensorType::FLOAT32, {1, 3});
         const int cs = b.tensor("cs", ts::TensorType::FLOAT32, {1, 3});
         b.op(ts::BuiltinOperator::ADD, {x, ct}, {y}, ts::AddOptionsT());
         b.op(ts::BuiltinOperator::RESHAPE, {ct, shape}, {cs}, ts::ReshapeOptionsT());
         b.output(y);
         b.output(cs);
         return tflite_file(dir, b);
       }},
  };
  const NdArray x = astype(seeded({1, 3}, 22), dtypes::float64);
  const auto times = [](double k, const NdArray& a) { return multiply(NdArray::scalar(dtypes::float64, k), a); };
  for (const auto& [format, write] : models) {
    SCOPED_TRACE(format);
    TempDir dir;
    const auto converted = convert_test::convert_each_pass_skipped(write(dir), {"--copy-layers", "y:c"});
    const auto runs = runs_of(converted, {{"x", x}});
    for (int run = 1; run <= kRuns; ++run) {
      EXPECT_EQ(compare_run(runs, run, {{"y", times(run, x)}, {"cs", times(run - 1, x)}}), "");
    }
  }
  // The state itself listed as an output: under its own name the output would be the layer
  // the copy writes (refused), under a name of its own it is delivered as above.
  TempDir dir;
  ONNXModelBuilder b;
  b.input("x", FLOAT, {1, 3});
  b.initializer(testsupport::tensor<float>("c", {1, 3}, c));
  b.node("Add", {"x", "c"}, {"y"});
  b.output("y");
  b.output("c");
  const std::string model = onnx_file(dir, b);
  EXPECT_EQ(testsupport::convert_model(model, {"--copy-layers", "y:c"}).error,
            "ValueError: copy_layers (--copy-layers y:c) cannot be applied: c is also delivered as the model output c, "
            "which the file would deliver as the copy leaves the state (a file's outputs are read when its run ends), "
            "not as this run's layers read it; --output-names gives the output a name of its own");
  const auto runs = runs_of(
      convert_test::convert_each_pass_skipped(model, {"--copy-layers", "y:c", "--output-names", "y,cs"}), {{"x", x}});
  for (int run = 1; run <= kRuns; ++run) {
    EXPECT_EQ(compare_run(runs, run, {{"y", times(run, x)}, {"cs", times(run - 1, x)}}), "");
  }
}

// State c of [1, 3], m = x · c + x, s = tanh(m), and c also a model output; --copy-layers s:c
// --output-names s,cval: cval is delivered from a layer of its own that reads the state before
// the copy (c_ks_read), whose blocks hold it to the end of the run while m and s are computed
// (they took them, and cval gave m). c is 0 in the first run, s of the run before after it.
// ONNX with c an initializer or a model input made the state, NNEF with c a variable.
TEST(CopyLayers, AStateDeliveredUnderANameOfItsOwnKeepsItsBlocksToTheEnd) {
  const std::vector<float> c = {0.25f, 0.75f, -0.5f};
  const auto onnx_model = [&](bool input) {
    return [input, &c](const TempDir& dir) {
      ONNXModelBuilder b;
      b.input("x", FLOAT, {1, 3});
      if (input) {
        b.input("c", FLOAT, {1, 3});
      } else {
        b.initializer(testsupport::tensor<float>("c", {1, 3}, c));
      }
      b.node("Mul", {"x", "c"}, {"m0"});
      b.node("Add", {"m0", "x"}, {"m"});
      b.node("Tanh", {"m"}, {"s"});
      b.output("s");
      b.output("c");
      return onnx_file(dir, b);
    };
  };
  const std::vector<std::pair<std::string, ModelWriter>> models = {
      {"ONNX, c an initializer", onnx_model(false)},
      {"ONNX, c a model input", onnx_model(true)},
      {"NNEF",
       [&](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( s, c )
{
    x = external<scalar>(shape = [1, 3]);
    c = variable<scalar>(shape = [1, 3], label = 'c');
    m0 = mul(x, c);
    m = add(m0, x);
    s = tanh(m);
}
)",
                            {{"c", values(doubles(c), {1, 3})}});
       }},
  };
  const NdArray x = values({1, -2, 0.5}, {1, 3});
  for (const auto& [format, write] : models) {
    SCOPED_TRACE(format);
    TempDir dir;
    const auto runs = runs_of(
        convert_test::convert_each_pass_skipped(write(dir), {"--copy-layers", "s:c", "--output-names", "s,cval"}),
        {{"x", x}});
    NdArray state = NdArray::zeros(dtypes::float64, {1, 3});
    for (int run = 1; run <= kRuns; ++run) {
      const NdArray s_value = tanh(add(multiply(x, state), x));
      EXPECT_EQ(compare_run(runs, run, {{"s", s_value}, {"cval", state}}), "");
      state = s_value;
    }
  }
}

// ---- a state that the model has as an input ---------------------------------------------------

// Model inputs x and st of [1, 3]; r = relu(x), m = x · st; --copy-layers r:st. The input st
// becomes the model's state, a variable that starts as zeros and no input of the file: the file
// has the one input x (and the summary its one line), m is 0 in the first run and x · relu(x)
// after, and standard error says st is no input any more. --input-names names the file's inputs:
// one name; two are refused naming the state. --input-type, which types the file's inputs, cannot
// type the state: refused naming st where it would change st's type. (The file listed st among
// its inputs while its layer was a variable.)
TEST(CopyLayers, AModelInputThatACopyWritesIsTheStateAndNoInputOfTheFile) {
  const std::vector<std::pair<std::string, ModelWriter>> models = {
      {"ONNX",
       [](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 3});
         b.input("st", FLOAT, {1, 3});
         b.node("Relu", {"x"}, {"r"});
         b.node("Mul", {"x", "st"}, {"m"});
         b.output("r");
         b.output("m");
         return onnx_file(dir, b);
       }},
      {"ZIdud",
       [](const TempDir& dir) {
         ZIdudModelBuilder b;
         zidud_input(b, "x", {1, 3});
         zidud_input(b, "st", {1, 3});
         b.op("r", "Relu", {"x"}, {1, 3});
         b.op("m", "Mul", {"x", "st"}, {1, 3});
         return zidud_prefix(dir, b);
       }},
      {"NNEF",
       [](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x, st ) -> ( r, m )
{
    x = external<scalar>(shape = [1, 3]);
    st = external<scalar>(shape = [1, 3]);
    r = relu(x);
    m = mul(x, st);
}
)",
                            {});
       }},
      {"TFLite",
       [](const TempDir& dir) {
         TFLiteModelBuilder b;
         const int x = b.input("x", ts::TensorType::FLOAT32, {1, 3});
         const int st = b.input("st", ts::TensorType::FLOAT32, {1, 3});
         const int r = b.tensor("r", ts::TensorType::FLOAT32, {1, 3});
         const int m = b.tensor("m", ts::TensorType::FLOAT32, {1, 3});
         b.op(ts::BuiltinOperator::RELU, {x}, {r});
         b.op(ts::BuiltinOperator::MUL, {x, st}, {m}, ts::MulOptionsT());
         b.output(r);
         b.output(m);
         return tflite_file(dir, b);
       }},
  };
  const NdArray x = astype(seeded({1, 3}, 23), dtypes::float64);
  const NdArray r = relu_of(x);
  for (const auto& [format, write] : models) {
    SCOPED_TRACE(format);
    TempDir dir;
    const std::string model = write(dir);
    for (const bool named : {false, true}) {
      SCOPED_TRACE(named ? "--input-names in" : "the model's names");
      std::vector<std::string> args = {"--copy-layers", "r:st"};
      if (named) args.insert(args.end(), {"--input-names", "in"});
      const auto converted = convert_test::convert_each_pass_skipped(model, args);
      EXPECT_THAT(converted.warnings,
                  HasSubstr("copy_layers (--copy-layers r:st): the model input st becomes the model's state, a "
                            "variable that starts as zeros and is no input of the file, and m reads zeros from it "
                            "until a run has copied r into it"));
      if (!converted.converted) {
        ADD_FAILURE() << converted.error;
        continue;
      }
      testsupport::QnfEvaluator e(converted.file);
      ASSERT_EQ(e.inputs().size(), 1u);
      EXPECT_EQ(e.inputs()[0].name, named ? "in" : "x");
      const auto runs = runs_of(converted, {{named ? "in" : "x", x}});
      for (int run = 1; run <= kRuns; ++run) {
        const NdArray state = run == 1 ? multiply(NdArray::scalar(dtypes::float64, 0), r) : r;
        EXPECT_EQ(compare_run(runs, run, {{"r", r}, {"m", multiply(x, state)}}), "");
      }
    }
    EXPECT_EQ(testsupport::convert_model(model, {"--copy-layers", "r:st", "--input-names", "a,b"}).error,
              "ValueError: input_names (--input-names a,b) cannot be applied: it gives 2 names and the file has 1 "
              "inputs (st is the model's state, which --copy-layers r:st writes into; a state is no input of the "
              "file)");
    EXPECT_EQ(testsupport::convert_model(model, {"--copy-layers", "r:st", "--input-type", "int8"}).error,
              "ValueError: input_type (--input-type int8) cannot be applied to the model input st: --copy-layers r:st "
              "makes it the model's state, a variable of float32 values that the copy writes, and no input of the "
              "file");
  }
  // The summary lists the file's one input.
  TempDir dir;
  const std::string model = models.front().second(dir);
  const auto written = convert_test::qnf_convert({model, "-o", dir / "m.qnf", "--copy-layers", "r:st"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_THAT(written.out, HasSubstr("\n  input x: [1, 3] float32\n  output r"));
  EXPECT_THAT(written.out, ::testing::Not(HasSubstr("input st")));
}

// ---- layers the host asks for that a pass folds away -------------------------------------------

// h = x · W (a dense layer), r = relu(h), y = tanh(r), m = y · st with st a constant of [1, 3].
// The passes fold r into the dense layer as its activation; a request speaks of the model as
// written, so the layer that takes over r's values takes its name: --save-layers r keeps a layer
// r holding relu(x · W), and --copy-layers r:st copies relu(x · W) into st (m is 0, then y · r).
// (Both were refused "the model has no layer named r".)
TEST(CopyLayers, ALayerTheHostAsksForThatAPassFoldsKeepsItsNameAndValues) {
  const std::vector<float> w = {0.5f, -1.f, 0.25f, 2.f, -0.5f, 1.5f, 1.f, 0.75f, -2.f, -0.25f, 1.f, 0.5f};  // [4, 3]
  std::vector<float> wt(12);  // [3, 4]
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 3; ++j) wt[static_cast<std::size_t>(j * 4 + i)] = w[static_cast<std::size_t>(i * 3 + j)];
  }
  const std::vector<float> st = {1.f, 2.f, 3.f};
  const std::vector<std::pair<std::string, ModelWriter>> models = {
      {"ONNX",
       [&](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 4});
         b.initializer(testsupport::tensor<float>("W", {4, 3}, w));
         b.initializer(testsupport::tensor<float>("st", {1, 3}, st));
         b.node("MatMul", {"x", "W"}, {"h"});
         b.node("Relu", {"h"}, {"r"});
         b.node("Tanh", {"r"}, {"y"});
         b.node("Mul", {"y", "st"}, {"m"});
         b.output("y");
         b.output("m");
         return onnx_file(dir, b);
       }},
      {"ZIdud",
       [&](const TempDir& dir) {
         ZIdudModelBuilder b;
         zidud_input(b, "x", {1, 4});
         b.const_float("W", {4, 3}, w);
         b.const_float("st", {1, 3}, st);
         b.op("h", "MatMul", {"x", "W"}, {1, 3});
         b.op("r", "Relu", {"h"}, {1, 3});
         b.op("y", "Tanh", {"r"}, {1, 3});
         b.op("m", "Mul", {"y", "st"}, {1, 3});
         return zidud_prefix(dir, b);
       }},
      {"NNEF",
       [&](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( y, m )
{
    x = external<scalar>(shape = [1, 4]);
    W = variable<scalar>(shape = [3, 4], label = 'W');
    st = variable<scalar>(shape = [1, 3], label = 'st');
    h = linear(x, W, 0.0);
    r = relu(h);
    y = tanh(r);
    m = mul(y, st);
}
)",
                            {{"W", values(doubles(wt), {3, 4})}, {"st", values(doubles(st), {1, 3})}});
       }},
      {"TFLite",
       [&](const TempDir& dir) {
         TFLiteModelBuilder b;
         const int x = b.input("x", ts::TensorType::FLOAT32, {1, 4});
         const int wc = b.constant<float>("W", {3, 4}, wt);
         const int bias = b.constant<float>("B", {3}, {0.f, 0.f, 0.f});
         const int stc = b.constant<float>("st", {1, 3}, st);
         const auto tensor = [&](const char* name) { return b.tensor(name, ts::TensorType::FLOAT32, {1, 3}); };
         const int h = tensor("h"), r = tensor("r"), y = tensor("y"), m = tensor("m");
         b.op(ts::BuiltinOperator::FULLY_CONNECTED, {x, wc, bias}, {h}, ts::FullyConnectedOptionsT());
         b.op(ts::BuiltinOperator::RELU, {h}, {r});
         b.op(ts::BuiltinOperator::TANH, {r}, {y});
         b.op(ts::BuiltinOperator::MUL, {y, stc}, {m}, ts::MulOptionsT());
         b.output(y);
         b.output(m);
         return tflite_file(dir, b);
       }},
  };
  const NdArray x = astype(seeded({1, 4}, 24), dtypes::float64);
  const NdArray r = relu_of(matmul(x, astype(values(doubles(w), {4, 3}), dtypes::float64)));
  const NdArray y = tanh(r);
  for (const auto& [format, write] : models) {
    SCOPED_TRACE(format);
    TempDir dir;
    const std::string model = write(dir);
    {
      SCOPED_TRACE("--save-layers r");
      const auto converted = convert_test::convert_each_pass_skipped(model, {"--save-layers", "r"});
      const auto runs = runs_of(converted, {{"x", x}});
      if (format != "ZIdud") {  // the IR's outputs: m alone
        EXPECT_EQ(compare_run(runs, 1, {{"y", y}}), "");
      }
      if (converted.converted) {
        testsupport::QnfEvaluator e(converted.file);
        e.run({{"x", x}});
        EXPECT_EQ(testsupport::compare_arrays("layer r", e.value("r").real, r, testsupport::Tolerance{1e-6, 1e-5}),
                  "");
      }
    }
    {
      SCOPED_TRACE("--copy-layers r:st");
      const auto runs = runs_of(convert_test::convert_each_pass_skipped(model, {"--copy-layers", "r:st"}), {{"x", x}});
      for (int run = 1; run <= kRuns; ++run) {
        const NdArray state = run == 1 ? multiply(NdArray::scalar(dtypes::float64, 0), r) : r;
        EXPECT_EQ(compare_run(runs, run, {{"m", multiply(y, state)}}), "");
      }
    }
  }
}

// ---- a state that decays ------------------------------------------------------------------

// State s (a constant of [1, 3]), t = s · 0.5, y = x + t; --copy-layers y:s: y1 = x, then
// y(k+1) = x + 0.5 y(k). t, a product of constants, is computed by the file in every run, and
// s stays a layer of the model's name.
TEST(CopyLayers, AStateThatOnlyArithmeticOfConstantsReadsKeepsItsName) {
  const std::vector<float> s = {1.f, -2.f, 0.5f};
  const std::vector<std::pair<std::string, ModelWriter>> models = {
      {"ONNX",
       [&](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 3});
         b.initializer(testsupport::tensor<float>("s", {1, 3}, s));
         b.initializer(testsupport::tensor<float>("d", {}, {0.5f}));
         b.node("Mul", {"s", "d"}, {"t"});
         b.node("Add", {"x", "t"}, {"y"});
         b.output("y");
         return onnx_file(dir, b);
       }},
      {"ZIdud",
       [&](const TempDir& dir) {
         ZIdudModelBuilder b;
         zidud_input(b, "x", {1, 3});
         b.const_float("s", {1, 3}, s);
         b.const_float("d", {}, {0.5f});
         b.op("t", "Mul", {"s", "d"}, {1, 3});
         b.op("y", "Add", {"x", "t"}, {1, 3});
         return zidud_prefix(dir, b);
       }},
      {"NNEF",
       [&](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( y )
{
    x = external<scalar>(shape = [1, 3]);
    s = variable<scalar>(shape = [1, 3], label = 's');
    t = mul(s, 0.5);
    y = add(x, t);
}
)",
                            {{"s", values({1, -2, 0.5}, {1, 3})}});
       }},
      {"TFLite",
       [&](const TempDir& dir) {
         TFLiteModelBuilder b;
         const int x = b.input("x", ts::TensorType::FLOAT32, {1, 3});
         const int st = b.constant<float>("s", {1, 3}, s);
         const int d = b.constant<float>("d", {1}, {0.5f});
         const int t = b.tensor("t", ts::TensorType::FLOAT32, {1, 3});
         const int y = b.tensor("y", ts::TensorType::FLOAT32, {1, 3});
         b.op(ts::BuiltinOperator::MUL, {st, d}, {t}, ts::MulOptionsT());
         b.op(ts::BuiltinOperator::ADD, {x, t}, {y}, ts::AddOptionsT());
         b.output(y);
         return tflite_file(dir, b);
       }},
  };
  const NdArray x = astype(seeded({1, 3}, 12), dtypes::float64);
  for (const auto& [format, write] : models) {
    SCOPED_TRACE(format);
    TempDir dir;
    const auto converted = convert_test::convert_each_pass_skipped(write(dir), {"--copy-layers", "y:s"});
    const auto runs = runs_of(converted, {{"x", x}});
    NdArray y = x;
    for (int run = 1; run <= kRuns; ++run) {
      EXPECT_EQ(compare_run(runs, run, {{"y", y}}), "");
      y = add(x, multiply(NdArray::scalar(dtypes::float64, 0.5), y));
    }
    if (!converted.converted) continue;
    const qnfx::Model* m = convert_test::verified_model(converted.file);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(convert_test::layer_named(*m, "s"), nullptr);
    EXPECT_EQ(convert_test::layer_named(*m, "s")->Type(), qnfx::Op::variable);
  }
}

// ---- a state that convolutions read as their filter -----------------------------------------

// Two convolutions of 1x1 kernels, y1 = conv(x, W) + B and y2 = conv(x2, W) + B2, share the
// filter W (3 outputs, 2 inputs); wr = relu(w_in) holds a filter of W's shape in the model
// ([3, 2, 1, 1]; TFLite's [3, 1, 1, 2]). With --copy-layers wr:W both convolutions read the one
// state, laid out for them, in every run: y1 = B in the first run, then x · relu(w_in) + B.
// `shared` adds a layer of another kind that reads W too: a ("add" of W and v, of W's shape in
// the model's layout).
struct ConvModel {
  std::string format;
  std::function<std::string(const TempDir& dir, bool shared)> write;
};

const std::vector<float> kW = {0.5f, -1.f, 0.25f, 2.f, -0.5f, 1.5f};  // the model's W, its own layout
const std::vector<float> kBias = {0.1f, -0.2f, 0.3f}, kBias2 = {-1.f, 0.f, 1.f};

const std::vector<ConvModel>& conv_models() {
  static const std::vector<ConvModel> models = {
      {"ONNX",
       [](const TempDir& dir, bool shared) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 2, 2, 2});
         b.input("x2", FLOAT, {1, 2, 2, 2});
         b.input("w_in", FLOAT, {3, 2, 1, 1});
         b.initializer(testsupport::tensor<float>("W", {3, 2, 1, 1}, kW));
         b.initializer(testsupport::tensor<float>("B", {3}, kBias));
         b.initializer(testsupport::tensor<float>("B2", {3}, kBias2));
         b.node("Conv", {"x", "W", "B"}, {"y1"});
         b.node("Conv", {"x2", "W", "B2"}, {"y2"});
         b.node("Relu", {"w_in"}, {"wr"});
         for (const char* out : {"y1", "y2", "wr"}) b.output(out);
         if (shared) {
           b.input("v", FLOAT, {3, 2, 1, 1});
           b.node("Add", {"W", "v"}, {"a"});
           b.output("a");
         }
         return onnx_file(dir, b);
       }},
      {"NNEF",
       [](const TempDir& dir, bool shared) {
         const std::string graph = std::string("version 1.0;\ngraph G( x, x2, w_in") + (shared ? ", v" : "") +
                                   " ) -> ( y1, y2, wr" + (shared ? ", a" : "") + R"( )
{
    x = external<scalar>(shape = [1, 2, 2, 2]);
    x2 = external<scalar>(shape = [1, 2, 2, 2]);
    w_in = external<scalar>(shape = [3, 2, 1, 1]);
    W = variable<scalar>(shape = [3, 2, 1, 1], label = 'W');
    B = variable<scalar>(shape = [1, 3], label = 'B');
    B2 = variable<scalar>(shape = [1, 3], label = 'B2');
    y1 = conv(x, W, B);
    y2 = conv(x2, W, B2);
    wr = relu(w_in);
)" + (shared ? "    v = external<scalar>(shape = [3, 2, 1, 1]);\n    a = add(W, v);\n" : "") +
                                   "}\n";
         return nnef_folder(dir, graph,
                            {{"W", values(doubles(kW), {3, 2, 1, 1})},
                             {"B", values(doubles(kBias), {1, 3})},
                             {"B2", values(doubles(kBias2), {1, 3})}});
       }},
      {"TFLite",
       [](const TempDir& dir, bool shared) {
         TFLiteModelBuilder b;
         const int x = b.input("x", ts::TensorType::FLOAT32, {1, 2, 2, 2});
         const int x2 = b.input("x2", ts::TensorType::FLOAT32, {1, 2, 2, 2});
         const int w_in = b.input("w_in", ts::TensorType::FLOAT32, {3, 1, 1, 2});
         const int w = b.constant<float>("W", {3, 1, 1, 2}, kW);
         const int bias = b.constant<float>("B", {3}, kBias);
         const int bias2 = b.constant<float>("B2", {3}, kBias2);
         const int y1 = b.tensor("y1", ts::TensorType::FLOAT32, {1, 2, 2, 3});
         const int y2 = b.tensor("y2", ts::TensorType::FLOAT32, {1, 2, 2, 3});
         const int wr = b.tensor("wr", ts::TensorType::FLOAT32, {3, 1, 1, 2});
         ts::Conv2DOptionsT o;
         o.stride_w = o.stride_h = 1;
         b.op(ts::BuiltinOperator::CONV_2D, {x, w, bias}, {y1}, o);
         b.op(ts::BuiltinOperator::CONV_2D, {x2, w, bias2}, {y2}, o);
         b.op(ts::BuiltinOperator::RELU, {w_in}, {wr});
         for (const int out : {y1, y2, wr}) b.output(out);
         if (shared) {
           const int v = b.input("v", ts::TensorType::FLOAT32, {3, 1, 1, 2});
           const int a = b.tensor("a", ts::TensorType::FLOAT32, {3, 1, 1, 2});
           b.op(ts::BuiltinOperator::ADD, {w, v}, {a}, ts::AddOptionsT());
           b.output(a);
         }
         return tflite_file(dir, b);
       }},
  };
  return models;
}

TEST(CopyLayers, ConvolutionsThatShareAFilterReadTheOneStateInItsLayout) {
  // The inputs as the file holds them: NHWC [1, 2, 2, 2] (x, x2), the model's filter [out, in]
  // (w_in: [3, 2, 1, 1], TFLite's [3, 1, 1, 2]).
  const NdArray x = astype(seeded({1, 2, 2, 2}, 13), dtypes::float64);
  const NdArray x2 = astype(seeded({1, 2, 2, 2}, 14), dtypes::float64);
  const NdArray w_in = astype(seeded({3, 2}, 15), dtypes::float64);
  // A 1x1 convolution in NHWC with the filter [1, 1, in, out]: x [1, 2, 2, in] · f + bias.
  const auto conv = [](const NdArray& input, const NdArray& filter, const std::vector<float>& bias) {
    const NdArray f = reshape(filter, {2, 3});
    return add(matmul(reshape(input, {4, 2}), f), values(doubles(bias), {1, 3}));
  };
  for (const auto& model : conv_models()) {
    SCOPED_TRACE(model.format);
    TempDir dir;
    const auto converted = convert_test::convert_each_pass_skipped(model.write(dir, false), {"--copy-layers", "wr:W"});
    if (!converted.converted) {
      ADD_FAILURE() << converted.error;
      continue;
    }
    const auto layout = [&](const std::map<std::string, testsupport::Layout>& layouts, const std::string& name) {
      const auto it = layouts.find(name);
      return it == layouts.end() ? testsupport::Layout::as_is : it->second;
    };
    // The inputs in the file's terms: what the NHWC values above stand for in the model's.
    const auto model_terms = [&](const NdArray& nhwc, const std::string& name) {
      return layout(converted.input_layouts, name) == testsupport::Layout::nhwc_of_nchw || model.format == "TFLite"
                 ? nhwc
                 : transpose(nhwc, {0, 3, 1, 2});
    };
    const Shape w_shape = model.format == "TFLite" ? Shape{3, 1, 1, 2} : Shape{3, 2, 1, 1};
    const auto runs = runs_of(converted, {{"x", model_terms(x, "x")},
                                          {"x2", model_terms(x2, "x2")},
                                          {"w_in", reshape(w_in, w_shape)}});
    NdArray filter = NdArray::zeros(dtypes::float64, {2, 3});
    for (int run = 1; run <= kRuns; ++run) {
      const auto held = [&](const NdArray& nhwc, const std::string& name) {
        const NdArray shaped = reshape(nhwc, {1, 2, 2, 3});
        return layout(converted.output_layouts, name) == testsupport::Layout::nhwc_of_nchw || model.format == "TFLite"
                   ? shaped
                   : transpose(shaped, {0, 3, 1, 2});
      };
      EXPECT_EQ(compare_run(runs, run,
                            {{"y1", held(conv(x, filter, kBias), "y1")},
                             {"y2", held(conv(x2, filter, kBias2), "y2")},
                             {"wr", reshape(relu_of(w_in), w_shape)}}),
                "");
      filter = transpose(relu_of(w_in), {1, 0});
    }
  }
}

// One convolution of five output channels with filter W and bias B (zeros in the model),
// followed by a multiplication by 2 per channel (TFLite: a factor per channel, [5]):
// y = 2 (conv(x, W) + B). With W, B or both as states (zeros in the first run, relu(w_in) and
// relu(b_in) after; w_in of W's shape), no pass writes into a state: the fold of the multiplication into the
// filter and bias, which would take B's zeros for a bias it need not scale, and the widening
// of five output channels to eight, which would leave W and B of another shape than the copies
// write. Every pass key skipped or not (conv_mul4 run too) gives these numbers.
TEST(CopyLayers, AConvolutionsFilterAndBiasAsStatesTakeNoFold) {
  constexpr std::int32_t C = 5;
  const NdArray model_w = seeded({C, 1, 1, 2}, 20);  // TFLite's [out, kh, kw, in]
  TempDir dir;
  TFLiteModelBuilder b;
  const int x = b.input("x", ts::TensorType::FLOAT32, {1, 2, 2, 2});
  const int w_in = b.input("w_in", ts::TensorType::FLOAT32, {C, 1, 1, 2});
  const int b_in = b.input("b_in", ts::TensorType::FLOAT32, {C});
  const int w = b.constant<float>("W", {C, 1, 1, 2}, floats(model_w));
  const int bias = b.constant<float>("B", {C}, std::vector<float>(C, 0.f));
  const int m = b.constant<float>("m", {C}, std::vector<float>(C, 2.f));
  const int c = b.tensor("c", ts::TensorType::FLOAT32, {1, 2, 2, C});
  const int y = b.tensor("y", ts::TensorType::FLOAT32, {1, 2, 2, C});
  const int wr = b.tensor("wr", ts::TensorType::FLOAT32, {C, 1, 1, 2});
  const int br = b.tensor("br", ts::TensorType::FLOAT32, {C});
  ts::Conv2DOptionsT o;
  o.stride_w = o.stride_h = 1;
  b.op(ts::BuiltinOperator::CONV_2D, {x, w, bias}, {c}, o);
  b.op(ts::BuiltinOperator::MUL, {c, m}, {y}, ts::MulOptionsT());
  b.op(ts::BuiltinOperator::RELU, {w_in}, {wr});
  b.op(ts::BuiltinOperator::RELU, {b_in}, {br});
  for (const int out : {y, wr, br}) b.output(out);
  const std::string model = tflite_file(dir, b);
  const NdArray xv = astype(seeded({1, 2, 2, 2}, 17), dtypes::float64);
  const NdArray w_in_v = astype(seeded({C, 1, 1, 2}, 18), dtypes::float64);
  const NdArray b_in_v = astype(seeded({C}, 19), dtypes::float64);
  // The model's W [out, in] as the layer's [in, out].
  const NdArray model_filter = transpose(reshape(astype(model_w, dtypes::float64), {C, 2}), {1, 0});
  for (const bool filter_state : {true, false}) {
    for (const bool bias_state : {true, false}) {
      if (!filter_state && !bias_state) continue;
      SCOPED_TRACE(fmt::format("W {}, B {}", filter_state ? "a state" : "a constant",
                               bias_state ? "a state" : "a constant"));
      std::vector<std::string> args;
      if (filter_state) args.insert(args.end(), {"--copy-layers", "wr:W"});
      if (bias_state) args.insert(args.end(), {"--copy-layers", "br:B"});
      const auto runs = runs_of(convert_test::convert_each_pass_skipped(model, args),
                                {{"x", xv}, {"w_in", w_in_v}, {"b_in", b_in_v}});
      NdArray filter = filter_state ? NdArray::zeros(dtypes::float64, {2, C}) : model_filter;
      NdArray shift = NdArray::zeros(dtypes::float64, {1, C});
      for (int run = 1; run <= kRuns; ++run) {
        const NdArray want =
            multiply(NdArray::scalar(dtypes::float64, 2), add(matmul(reshape(xv, {4, 2}), filter), shift));
        EXPECT_EQ(compare_run(runs, run, {{"y", reshape(want, {1, 2, 2, C})}}), "");
        if (filter_state) filter = transpose(reshape(relu_of(w_in_v), {C, 2}), {1, 0});
        if (bias_state) shift = reshape(relu_of(b_in_v), {1, C});
      }
    }
  }
}

// A state that a convolution reads as its filter and a layer of another kind reads as it is
// would have to be held in two layouts, while the copy writes one: refused, naming the pair,
// the convolution and the other reader.
TEST(CopyLayers, AFilterStateThatAnotherLayerReadsAsItIsIsRefusedByItsCause) {
  for (const auto& model : conv_models()) {
    SCOPED_TRACE(model.format);
    TempDir dir;
    const auto converted = testsupport::convert_model(model.write(dir, true), {"--copy-layers", "wr:W"});
    EXPECT_FALSE(converted.converted);
    EXPECT_THAT(converted.error, HasSubstr("ValueError: copy_layers (--copy-layers wr:W) cannot be applied: W is the "
                                           "filter of the conv layer y1, which reads it laid out for the convolution, "
                                           "while the add layer a reads it in another form"));
  }
}

// A state that a plain and a depthwise convolution share as their filter ([3, 1, 1, 1]: three
// outputs of a one-channel input, or one output of each of three channels) would have to be
// held in two layouts: refused, naming the pair and the convolutions.
TEST(CopyLayers, AFilterStateThatConvolutionsOfTwoKindsReadIsRefused) {
  const std::vector<std::pair<std::string, ModelWriter>> models = {
      {"ONNX",
       [](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x1", FLOAT, {1, 1, 2, 2});
         b.input("x3", FLOAT, {1, 3, 2, 2});
         b.input("w_in", FLOAT, {1, 1, 1, 3});
         b.initializer(testsupport::tensor<float>("W", {3, 1, 1, 1}, {1, 2, 3}));
         b.node("Conv", {"x1", "W"}, {"y1"});
         b.node("Conv", {"x3", "W"}, {"y3"}, {testsupport::attribute("group", 3)});
         b.node("Relu", {"w_in"}, {"wr"});
         for (const char* out : {"y1", "y3", "wr"}) b.output(out);
         return onnx_file(dir, b);
       }},
      {"NNEF",
       [](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x1, x3, w_in ) -> ( y1, y3, wr )
{
    x1 = external<scalar>(shape = [1, 1, 2, 2]);
    x3 = external<scalar>(shape = [1, 3, 2, 2]);
    w_in = external<scalar>(shape = [1, 1, 1, 3]);
    W = variable<scalar>(shape = [3, 1, 1, 1], label = 'W');
    y1 = conv(x1, W, 0.0);
    y3 = conv(x3, W, 0.0, groups = 0);
    wr = relu(w_in);
}
)",
                            {{"W", values({1, 2, 3}, {3, 1, 1, 1})}});
       }},
  };
  const std::map<std::string, std::string> said = {
      {"ONNX",
       "W is the filter of the conv layer y1, which reads it laid out for the convolution, while the conv layer y3 "
       "reads it in another form"},
      {"NNEF",
       "W is the filter of the conv layer y3 and of another conv, which read it laid out for convolutions of two kinds "
       "(a plain and a depthwise one)"},
  };
  for (const auto& [format, write] : models) {
    SCOPED_TRACE(format);
    TempDir dir;
    const auto converted = testsupport::convert_model(write(dir), {"--copy-layers", "wr:W"});
    EXPECT_THAT(converted.error,
                HasSubstr("ValueError: copy_layers (--copy-layers wr:W) cannot be applied: " + said.at(format)));
  }
}

// ---- a state of four dimensions --------------------------------------------------------------

// y = conv(x, W) + s with W the identity of two channels and s a constant [1, 2, 2, 2];
// --copy-layers y:s: y is k · x in run k. The convolution's result is held as the NHWC
// transposition of the model's NCHW tensor; the state takes that form too, so that the copy
// writes it in the order the add reads it (the add read the state through a transpose of its
// own, and the copy wrote y's NHWC elements into the NCHW state: 5 where 2 was due).
TEST(CopyLayers, AStateOfFourDimensionsIsHeldInTheFormOfItsSource) {
  const std::vector<float> s = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    std::string label;
    std::vector<std::string> options;
    ModelWriter write;
  };
  const ModelWriter nnef = [&](const TempDir& dir) {
    return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( y )
{
    x = external<scalar>(shape = [1, 2, 2, 2]);
    W = variable<scalar>(shape = [2, 2, 1, 1], label = 'W');
    s = variable<scalar>(shape = [1, 2, 2, 2], label = 's');
    c = conv(x, W, 0.0);
    y = add(c, s);
}
)",
                       {{"W", values({1, 0, 0, 1}, {2, 2, 1, 1})}, {"s", values(doubles(s), {1, 2, 2, 2})}});
  };
  const std::vector<Case> cases = {
      {"ONNX", {},
       [&](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 2, 2, 2});
         b.initializer(testsupport::tensor<float>("W", {2, 2, 1, 1}, {1, 0, 0, 1}));
         b.initializer(testsupport::tensor<float>("s", {1, 2, 2, 2}, s));
         b.node("Conv", {"x", "W"}, {"c"});
         b.node("Add", {"c", "s"}, {"y"});
         b.output("y");
         return onnx_file(dir, b);
       }},
      {"NNEF", {}, nnef},
      {"NNEF, --nnef-format nchw", {"--nnef-format", "nchw"}, nnef},
  };
  const NdArray x = astype(seeded({1, 2, 2, 2}, 16), dtypes::float64);  // NCHW, the model's terms
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--copy-layers", "y:s"});
    const auto converted = convert_test::convert_each_pass_skipped(c.write(dir), args);
    const auto held = [&](const std::map<std::string, testsupport::Layout>& layouts, const std::string& name,
                          const NdArray& nchw) {
      const auto it = layouts.find(name);
      return it != layouts.end() && it->second == testsupport::Layout::nhwc_of_nchw ? transpose(nchw, {0, 2, 3, 1})
                                                                                      : nchw;
    };
    const auto runs = runs_of(converted, {{"x", held(converted.input_layouts, "x", x)}});
    for (int run = 1; run <= kRuns; ++run) {
      const NdArray y = multiply(NdArray::scalar(dtypes::float64, run), x);
      EXPECT_EQ(compare_run(runs, run, {{"y", held(converted.output_layouts, "y", y)}}), "");
    }
  }
}

// A model input the file holds as the NHWC transposition of its NCHW tensor (a conv reads
// it) cannot take a copy of a tensor held in the model's order: refused by that cause.
TEST(CopyLayers, ATargetHeldInAnotherFormThanItsSourceIsRefused) {
  TempDir dir;
  ONNXModelBuilder b;
  b.input("x", FLOAT, {1, 2, 2, 2});
  b.input("st", FLOAT, {1, 2, 2, 2});
  b.initializer(testsupport::tensor<float>("W", {2, 2, 1, 1}, {1, 0, 0, 1}));
  b.initializer(testsupport::tensor<std::int64_t>("shape", {4}, {1, 2, 2, 2}));
  b.node("Conv", {"st", "W"}, {"c"});
  b.node("Relu", {"x"}, {"r"});
  b.node("Reshape", {"r", "shape"}, {"rr"});
  b.output("c");
  b.output("rr");
  const auto converted = testsupport::convert_model(onnx_file(dir, b), {"--copy-layers", "rr:st"});
  EXPECT_EQ(converted.error,
            "ValueError: copy_layers (--copy-layers rr:st) cannot be applied: the file holds rr in the model's order "
            "and st as the NHWC transposition of the model's NCHW tensor, so the copy would write its elements in "
            "another order than the layers that read st read them");
}

}  // namespace
}  // namespace kestrova_qnf

