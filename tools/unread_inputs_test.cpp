// Model inputs that nothing the model's outputs need reads: on every route the file keeps
// them as inputs, in the model's order, and says so on standard error; the outputs compute
// what the model computes. One of a type a QNF file cannot hold is refused naming it and the
// --subgraph-inputs way out, which then converts. One that the outputs still read past a
// requested cut stays an input behind the requested ones; one that only a SHAPE reads there
// goes with the cut, unless an extent it reads is open. Requested outputs alone leave every
// model input an input of the file, those the outputs do not read too, on the TFLite and
// ONNX routes alike; so the --subgraph-outputs cut that a refusal of an operator without
// importer advises converts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <functional>
#include <regex>

#include "convert_test_support.hpp"
#include "testsupport/nnef_model_builder.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"
#include "testsupport/zidud_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using namespace testsupport;
namespace ts = tflite_schema;
using ::testing::HasSubstr;
using TP = onnx::TensorProto;

// The file's input names, in its order.
std::vector<std::string> input_names(const QnfEvaluator& e) {
  std::vector<std::string> names;
  for (const auto& port : e.inputs()) names.push_back(port.name);
  return names;
}

// The file of `model` converted with --subgraph-inputs `cut` (written to `output`); empty,
// the converter's error a test failure, where the conversion fails.
std::vector<std::uint8_t> cut_file(const std::string& model, const std::string& output, const std::string& cut) {
  Conversion c = qnf_convert({model, "-o", output, "--subgraph-inputs", cut});
  if (c.status != 0) ADD_FAILURE() << c.err;
  return c.status == 0 ? std::move(c.file) : std::vector<std::uint8_t>{};
}

// One model written in both forms, as (form, path) pairs.
std::vector<std::pair<const char*, std::string>> both_forms(const TempDir& dir, const std::string& stem,
                                                           TFLiteModelBuilder& t, ONNXModelBuilder& o) {
  return {{"TFLite", write_bytes(dir / (stem + ".tflite"), t.finish())},
          {"ONNX", write_bytes(dir / (stem + ".onnx"), o.finish())}};
}

// x [1, 2, 2, 3] -> RELU -> y; u [1, 5] read by nothing; v [1, 4] read only by a LOGISTIC
// that no output needs.
ModelBytes tflite_model() {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 2, 2, 3});
  b.input("u", TensorType::FLOAT32, {1, 5});
  const int v = b.input("v", TensorType::FLOAT32, {1, 4});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 2, 2, 3});
  const int dead = b.tensor("dead", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::RELU, {x}, {y});
  b.op(BuiltinOperator::LOGISTIC, {v}, {dead});
  b.output(y);
  return b.finish();
}

// The same in ONNX, u listed first (the model's order is kept, not the order of use).
ModelBytes onnx_model() {
  ONNXModelBuilder b;
  b.input("u", TP::FLOAT, {1, 5});
  b.input("x", TP::FLOAT, {1, 3, 2, 2});
  b.input("v", TP::FLOAT, {1, 4});
  b.node("Relu", {"x"}, {"y"});
  b.node("Sigmoid", {"v"}, {"dead"});
  b.output("y");
  return b.finish();
}

struct Route {
  const char* what;
  std::function<std::string(const TempDir&)> model;  // the model's path
  std::vector<std::string> inputs;                   // the model's inputs, in order
  std::vector<std::string> unread;
};

std::vector<Route> routes() {
  return {
      {"TFLite", [](const TempDir& dir) { return write_bytes(dir / "m.tflite", tflite_model()); },
       {"x", "u", "v"}, {"u", "v"}},
      {"ONNX", [](const TempDir& dir) { return write_bytes(dir / "m.onnx", onnx_model()); },
       {"u", "x", "v"}, {"u", "v"}},
      {"NNEF",
       [](const TempDir& dir) {
         const std::string path = dir / "net";
         write_nnef_folder(path,
                           "version 1.0;\ngraph net( x, u ) -> ( y )\n{\n"
                           "  x = external(shape = [1, 3, 2, 2]);\n"
                           "  u = external(shape = [1, 5]);\n"
                           "  y = relu(x);\n}\n");
         return path;
       },
       {"x", "u"}, {"u"}},
      {"ZIdud",
       [](const TempDir& dir) {
         ZIdudModelBuilder b;
         b.data_input("x", {1, 2, 2, 3});
         b.data_input("u", {1, 5});
         b.op("y", "Relu", {"x"}, {1, 2, 2, 3});
         b.write(dir / "z");
         return std::string(dir / "z");
       },
       {"x", "u"}, {"u"}},
      {"QNF (a file written from the TFLite model, converted again)",
       [](const TempDir& dir) {
         const std::string qnf = dir / "first.qnf";
         const Conversion first = qnf_convert({write_bytes(dir / "m.tflite", tflite_model()), "-o", qnf});
         EXPECT_EQ(first.status, 0) << first.err;
         return qnf;
       },
       {"x", "u", "v"}, {"u", "v"}},
  };
}

TEST(UnreadModelInputs, StayInputsOfTheFileOnEveryRoute) {
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.what);
    TempDir dir;
    const std::string output = dir / "out.qnf";
    const Conversion r = qnf_convert({route.model(dir), "-o", output});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& name : route.unread) {
      EXPECT_THAT(r.warnings, HasSubstr("Model input '" + name +
                                        "' is read by no layer of the converted model: the file keeps it "
                                        "as an input, and no output depends on its values"));
    }
    QnfEvaluator e(r.file);
    const std::vector<std::string> inputs = input_names(e);
    EXPECT_EQ(inputs, route.inputs);
    // The one output is the RELU of x, whatever the other inputs hold.
    std::map<std::string, NdArray> feed = seeded_inputs(e, 7);
    const NdArray x = feed.at("x");
    const auto out = e.run(feed);
    ASSERT_EQ(e.outputs().size(), 1u);
    const NdArray& y = out.at(e.outputs().front().name).real;
    ASSERT_EQ(y.size(), x.size());
    for (std::int64_t i = 0; i < x.size(); ++i) EXPECT_EQ(y.get_double(i), std::max(0.0, x.get_double(i))) << i;
  }
}

// An unread input of bool (TFLite) or float16 (ONNX) elements: the file cannot keep it.
TEST(UnreadModelInputs, OfATypeTheFileCannotHoldAreRefusedWithTheWayOut) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string model;
    std::string refusal;
  };
  TFLiteModelBuilder t;
  const int tx = t.input("x", TensorType::FLOAT32, {1, 4});
  t.input("flag", TensorType::BOOL, {1});
  const int ty = t.tensor("y", TensorType::FLOAT32, {1, 4});
  t.op(BuiltinOperator::RELU, {tx}, {ty});
  t.output(ty);
  ONNXModelBuilder o;
  o.input("x", TP::FLOAT, {1, 4});
  o.input("flag", TP::FLOAT16, {1});
  o.node("Relu", {"x"}, {"y"});
  o.output("y");
  const Case cases[] = {
      {"TFLite bool", write_bytes(dir / "b.tflite", t.finish()), "holds bool values, which a QNF file cannot hold"},
      {"ONNX float16", write_bytes(dir / "h.onnx", o.finish()),
       "holds elements of type float16, which a QNF file cannot hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = dir / "out.qnf";
    const Conversion refused = qnf_convert({c.model, "-o", output});
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.err, HasSubstr("Model input 'flag' " + c.refusal +
                                       ", and nothing the model's outputs need reads it; convert the model "
                                       "without it by naming its other inputs with --subgraph-inputs x"));
    EXPECT_FALSE(std::filesystem::exists(output));

    const Conversion cut = qnf_convert({c.model, "-o", output, "--subgraph-inputs", "x"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    QnfEvaluator e(cut.file);
    ASSERT_EQ(e.inputs().size(), 1u);
    EXPECT_EQ(e.inputs().front().name, "x");
    std::filesystem::remove(output);
  }
}

// a, b -> RELU(a) + b = c -> c * a = y, cut at c: the outputs still read the model input a
// past the cut, which stays an input of the file behind c (b goes with the cut); the file
// computes c * a.
TEST(UnreadModelInputs, AModelInputReadPastARequestedCutStaysAnInput) {
  TempDir dir;
  TFLiteModelBuilder t;
  const int ta = t.input("a", TensorType::FLOAT32, {1, 4});
  const int tb = t.input("b", TensorType::FLOAT32, {1, 4});
  const int tr = t.tensor("r", TensorType::FLOAT32, {1, 4});
  const int tc = t.tensor("c", TensorType::FLOAT32, {1, 4});
  const int ty = t.tensor("y", TensorType::FLOAT32, {1, 4});
  t.op(BuiltinOperator::RELU, {ta}, {tr});
  t.op(BuiltinOperator::ADD, {tr, tb}, {tc}, ts::AddOptionsT());
  t.op(BuiltinOperator::MUL, {tc, ta}, {ty}, ts::MulOptionsT());
  t.output(ty);
  ONNXModelBuilder o;
  o.input("a", TP::FLOAT, {1, 4});
  o.input("b", TP::FLOAT, {1, 4});
  o.node("Relu", {"a"}, {"r"});
  o.node("Add", {"r", "b"}, {"c"});
  o.node("Mul", {"c", "a"}, {"y"});
  o.output("y");
  o.value_info("c", TP::FLOAT, {1, 4});
  const auto models = both_forms(dir, "cut", t, o);
  for (const auto& [what, model] : models) {
    SCOPED_TRACE(what);
    const std::string output = dir / "out.qnf";
    const Conversion cut = qnf_convert({model, "-o", output, "--subgraph-inputs", "c"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    QnfEvaluator e(cut.file);
    const std::vector<std::string> inputs = input_names(e);
    EXPECT_EQ(inputs, (std::vector<std::string>{"c", "a"}));
    const std::map<std::string, NdArray> feed = seeded_inputs(e, 11);
    const auto out = e.run(feed);
    const NdArray& y = out.at(e.outputs().front().name).real;
    ASSERT_EQ(y.size(), 4);
    for (std::int64_t i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(static_cast<float>(y.get_double(i)),
                      static_cast<float>(feed.at("c").get_double(i) * feed.at("a").get_double(i)))
          << i;
    }
    std::filesystem::remove(output);
  }
}

// A cut at c keeps, in front of it, only what the outputs read past it: an operator in front
// of the cut whose result feeds only c and a branch no output needs goes, and with it the
// model input it reads; a branch no output needs (past the cut or beside it) keeps no model
// input; a model input read past the cut (y = TANH(c) * x) stays an input behind c. Each
// model in TFLite and ONNX; the file computes y from the inputs it lists, c first.
TEST(UnreadModelInputs, ACutKeepsInFrontOfItOnlyWhatTheOutputsReadPastIt) {
  struct Op {
    const char* tflite;  // RELU, LOGISTIC, TANH, ADD, MUL
    std::vector<std::string> in;
    std::string out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> model_inputs;
    std::vector<Op> ops;  // y is the one output
    std::vector<std::string> file_inputs;
  };
  const std::vector<Case> cases = {
      {"r = TANH(x) feeds c = RELU(r) and a LOGISTIC no output reads; y = TANH(c)",
       {"x"},
       {{"TANH", {"x"}, "r"}, {"RELU", {"r"}, "c"}, {"LOGISTIC", {"r"}, "dead"}, {"TANH", {"c"}, "y"}},
       {"c"}},
      {"r = TANH(x), c = RELU(r); a LOGISTIC of x no output reads; y = TANH(c)",
       {"x"},
       {{"TANH", {"x"}, "r"}, {"RELU", {"r"}, "c"}, {"LOGISTIC", {"x"}, "dead"}, {"TANH", {"c"}, "y"}},
       {"c"}},
      {"c = RELU(x); ADD(c, x) read by nothing; y = TANH(c)",
       {"x"},
       {{"RELU", {"x"}, "c"}, {"ADD", {"c", "x"}, "dead"}, {"TANH", {"c"}, "y"}},
       {"c"}},
      {"c = RELU(x); u read only by a LOGISTIC no output reads; y = TANH(c)",
       {"x", "u"},
       {{"RELU", {"x"}, "c"}, {"LOGISTIC", {"u"}, "dead"}, {"TANH", {"c"}, "y"}},
       {"c"}},
      {"r = TANH(x) feeds c = RELU(r) and a LOGISTIC no output reads; y = TANH(c) * x",
       {"x"},
       {{"TANH", {"x"}, "r"}, {"RELU", {"r"}, "c"}, {"LOGISTIC", {"r"}, "dead"}, {"TANH", {"c"}, "t"},
        {"MUL", {"t", "x"}, "y"}},
       {"c", "x"}},
  };
  const std::map<std::string, std::pair<BuiltinOperator, const char*>> kinds = {
      {"RELU", {BuiltinOperator::RELU, "Relu"}}, {"LOGISTIC", {BuiltinOperator::LOGISTIC, "Sigmoid"}},
      {"TANH", {BuiltinOperator::TANH, "Tanh"}}, {"ADD", {BuiltinOperator::ADD, "Add"}},
      {"MUL", {BuiltinOperator::MUL, "Mul"}},
  };
  for (const Case& c : cases) {
    TFLiteModelBuilder t;
    std::map<std::string, int> tensor;
    for (const auto& name : c.model_inputs) tensor[name] = t.input(name, TensorType::FLOAT32, {1, 4});
    ONNXModelBuilder o;
    for (const auto& name : c.model_inputs) o.input(name, TP::FLOAT, {1, 4});
    for (const Op& op : c.ops) {
      tensor[op.out] = t.tensor(op.out, TensorType::FLOAT32, {1, 4});
      std::vector<std::int32_t> in;
      for (const auto& name : op.in) in.push_back(tensor.at(name));
      const BuiltinOperator code = kinds.at(op.tflite).first;
      if (code == BuiltinOperator::ADD) {
        t.op(code, in, {tensor.at(op.out)}, ts::AddOptionsT());
      } else if (code == BuiltinOperator::MUL) {
        t.op(code, in, {tensor.at(op.out)}, ts::MulOptionsT());
      } else {
        t.op(code, in, {tensor.at(op.out)});
      }
      o.node(kinds.at(op.tflite).second, op.in, {op.out});
    }
    t.output(tensor.at("y"));
    o.output("y");
    o.value_info("c", TP::FLOAT, {1, 4});
    TempDir dir;
    const auto models = both_forms(dir, "m", t, o);
    for (const auto& [format, model] : models) {
      SCOPED_TRACE(std::string(format) + ": " + c.what);
      const std::string output = dir / "out.qnf";
      const std::vector<std::uint8_t> file = cut_file(model, output, "c");
      if (file.empty()) continue;
      QnfEvaluator e(file);
      const std::vector<std::string> inputs = input_names(e);
      EXPECT_EQ(inputs, c.file_inputs);
      if (inputs != c.file_inputs || e.outputs().size() != 1u) continue;
      const std::map<std::string, NdArray> feed = seeded_inputs(e, 13);
      const NdArray y = e.run(feed).at(e.outputs().front().name).real;
      ASSERT_EQ(y.size(), 4);
      for (std::int64_t i = 0; i < 4; ++i) {
        const double skip = feed.count("x") != 0 ? feed.at("x").get_double(i) : 1.0;
        EXPECT_NEAR(y.get_double(i), std::tanh(feed.at("c").get_double(i)) * skip, 1e-5) << i;
      }
      std::filesystem::remove(output);
    }
  }
}

// x [1, 4] -> SPLIT -> s0, s1 [1, 2]; y0 = TANH(s0), y1 = TANH(s1) (TFLite and ONNX). A cut
// at either output of the SPLIT makes that one an input of the file; where an output still
// needs the other, the SPLIT stays for it and x stays an input behind the cut one.
TEST(UnreadModelInputs, ACutAtOneOutputOfAnOperatorKeepsItForTheOthers) {
  struct Case {
    const char* cut;
    std::vector<std::string> outputs;
    std::vector<std::string> file_inputs;
  };
  const Case cases[] = {
      {"s0", {"y0"}, {"s0"}},
      {"s1", {"y1"}, {"s1"}},
      {"s0", {"y0", "y1"}, {"s0", "x"}},
      {"s1", {"y0", "y1"}, {"s1", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("cut at ") + c.cut + ", outputs " + c.outputs.front() +
                 (c.outputs.size() > 1 ? ", " + c.outputs.back() : ""));
    TFLiteModelBuilder b;
    std::map<std::string, int> tensor = {{"x", b.input("x", TensorType::FLOAT32, {1, 4})}};
    for (const char* name : {"s0", "s1", "y0", "y1"}) tensor[name] = b.tensor(name, TensorType::FLOAT32, {1, 2});
    ts::SplitOptionsT halves;
    halves.num_splits = 2;
    b.op(BuiltinOperator::SPLIT, {b.constant<std::int32_t>("axis", {}, {1}), tensor.at("x")},
         {tensor.at("s0"), tensor.at("s1")}, halves);
    b.op(BuiltinOperator::TANH, {tensor.at("s0")}, {tensor.at("y0")});
    b.op(BuiltinOperator::TANH, {tensor.at("s1")}, {tensor.at("y1")});
    for (const auto& name : c.outputs) b.output(tensor.at(name));
    ONNXModelBuilder o;
    o.input("x", TP::FLOAT, {1, 4});
    o.node("Split", {"x"}, {"s0", "s1"}, {attribute("axis", std::int64_t{1})});
    o.node("Tanh", {"s0"}, {"y0"});
    o.node("Tanh", {"s1"}, {"y1"});
    for (const auto& name : c.outputs) o.output(name, TP::FLOAT, {1, 2});
    for (const char* name : {"s0", "s1"}) o.value_info(name, TP::FLOAT, {1, 2});
    TempDir dir;
    for (const auto& [format, model] : both_forms(dir, "split", b, o)) {
      SCOPED_TRACE(format);
      const std::string output = dir / "out.qnf";
      const std::vector<std::uint8_t> file = cut_file(model, output, c.cut);
      if (file.empty()) continue;
      QnfEvaluator e(file);
      const std::vector<std::string> inputs = input_names(e);
      EXPECT_EQ(inputs, c.file_inputs);
      EXPECT_EQ(e.outputs().size(), c.outputs.size());
      if (inputs != c.file_inputs || e.outputs().size() != c.outputs.size()) continue;
      const std::map<std::string, NdArray> feed = seeded_inputs(e, 17);
      const auto out = e.run(feed);
      for (const auto& name : c.outputs) {
        // y_k = TANH(s_k): the cut input where it is s_k, else the half of x that s_k is.
        const bool received = name.back() == c.cut[1];
        const std::int64_t half = name.back() == '0' ? 0 : 2;
        const NdArray& y = out.at(name).real;
        ASSERT_EQ(y.size(), 2) << name;
        for (std::int64_t i = 0; i < 2; ++i) {
          const double s = received ? feed.at(c.cut).get_double(i) : feed.at("x").get_double(half + i);
          EXPECT_NEAR(y.get_double(i), std::tanh(s), 1e-5) << name << " " << i;
        }
      }
    }
  }
}

// Inputs a [1, 6] and x1 [2, 3]; r = RELU(a) [1, 6]; a SHAPE reads x1 (TFLite and ONNX), cut
// with --subgraph-inputs r. A SHAPE reads only its operand's extents, which the converter
// computes: an x1 that nothing else reads past the cut goes with the cut, one an ADD reads
// too stays behind r. Both files have the same inputs, and compute the same values: the
// model's on the cut.
TEST(UnreadModelInputs, AModelInputOnlyAShapeReadsGoesWithTheCut) {
  struct Op {
    const char* tflite;  // TANH, SHAPE, RESHAPE, ADD
    std::vector<std::string> in;
    std::string out;
  };
  using Values = std::map<std::string, NdArray>;
  struct Case {
    const char* what;
    std::vector<Op> ops;  // after r = RELU(a)
    std::vector<std::string> outputs;
    std::vector<std::string> file_inputs;
    std::function<std::vector<double>(const Values&, const std::string&)> expected;
  };
  const auto flat = [](const NdArray& v) {
    std::vector<double> out;
    for (std::int64_t i = 0; i < v.size(); ++i) out.push_back(v.get_double(i));
    return out;
  };
  // y = RESHAPE(r, [2, 3]) holds r's values in their order.
  const auto reshaped_r = [&](const Values& feed, const std::string&) { return flat(feed.at("r")); };
  const std::vector<Case> cases = {
      {"y = RESHAPE(r, SHAPE(x1))",
       {{"SHAPE", {"x1"}, "s"}, {"RESHAPE", {"r", "s"}, "y"}},
       {"y"},
       {"r"},
       reshaped_r},
      {"s = SHAPE(x1) a model output beside y = TANH(r)",
       {{"TANH", {"r"}, "y"}, {"SHAPE", {"x1"}, "s"}},
       {"y", "s"},
       {"r"},
       [&](const Values& feed, const std::string& output) {
         if (output == "s") return std::vector<double>{2, 3};
         std::vector<double> y = flat(feed.at("r"));
         for (double& v : y) v = std::tanh(v);
         return y;
       }},
      {"y = RESHAPE(r, SHAPE(TANH(x1)))",
       {{"TANH", {"x1"}, "t"}, {"SHAPE", {"t"}, "s"}, {"RESHAPE", {"r", "s"}, "y"}},
       {"y"},
       {"r"},
       reshaped_r},
      {"y = RESHAPE(r, SHAPE(x1)) + x1",
       {{"SHAPE", {"x1"}, "s"}, {"RESHAPE", {"r", "s"}, "q"}, {"ADD", {"q", "x1"}, "y"}},
       {"y"},
       {"r", "x1"},
       [&](const Values& feed, const std::string&) {
         std::vector<double> y = flat(feed.at("r"));
         for (std::size_t i = 0; i < y.size(); ++i) y[i] += feed.at("x1").get_double(static_cast<std::int64_t>(i));
         return y;
       }},
  };
  const std::map<std::string, const char*> onnx_op = {
      {"TANH", "Tanh"}, {"SHAPE", "Shape"}, {"RESHAPE", "Reshape"}, {"ADD", "Add"}};
  for (const Case& c : cases) {
    TFLiteModelBuilder t;
    std::map<std::string, int> tensor = {{"a", t.input("a", TensorType::FLOAT32, {1, 6})},
                                         {"x1", t.input("x1", TensorType::FLOAT32, {2, 3})},
                                         {"r", t.tensor("r", TensorType::FLOAT32, {1, 6})}};
    t.op(BuiltinOperator::RELU, {tensor.at("a")}, {tensor.at("r")});
    ONNXModelBuilder o;
    o.input("a", TP::FLOAT, {1, 6});
    o.input("x1", TP::FLOAT, {2, 3});
    o.node("Relu", {"a"}, {"r"});
    o.value_info("r", TP::FLOAT, {1, 6});
    for (const Op& op : c.ops) {
      const std::string kind = op.tflite;
      // A SHAPE gives two extents; a TANH keeps its operand's shape, everything else is [2, 3].
      std::vector<std::int32_t> shape{2, 3};
      if (kind == "SHAPE") shape = {2};
      if (kind == "TANH" && op.in.front() == "r") shape = {1, 6};
      tensor[op.out] = t.tensor(op.out, kind == "SHAPE" ? TensorType::INT32 : TensorType::FLOAT32, shape);
      std::vector<std::int32_t> in;
      for (const auto& name : op.in) in.push_back(tensor.at(name));
      const std::vector<std::int32_t> out{tensor.at(op.out)};
      if (kind == "SHAPE") {
        ts::ShapeOptionsT options;
        options.out_type = TensorType::INT32;
        t.op(BuiltinOperator::SHAPE, in, out, options);
      } else if (kind == "RESHAPE") {
        t.op(BuiltinOperator::RESHAPE, in, out, ts::ReshapeOptionsT());
      } else if (kind == "ADD") {
        t.op(BuiltinOperator::ADD, in, out, ts::AddOptionsT());
      } else {
        t.op(BuiltinOperator::TANH, in, out);
      }
      o.node(onnx_op.at(kind), op.in, {op.out});
    }
    for (const auto& name : c.outputs) {
      t.output(tensor.at(name));
      o.output(name);
    }
    TempDir dir;
    std::vector<std::unique_ptr<QnfEvaluator>> files;
    for (const auto& [format, model] : both_forms(dir, "shape_read", t, o)) {
      SCOPED_TRACE(std::string(format) + ": " + c.what);
      const std::vector<std::uint8_t> file = cut_file(model, dir / (std::string(format) + ".qnf"), "r");
      if (file.empty()) continue;
      files.push_back(std::make_unique<QnfEvaluator>(file));
      const QnfEvaluator& e = *files.back();
      EXPECT_EQ(input_names(e), c.file_inputs);
    }
    ASSERT_EQ(files.size(), 2u) << c.what;
    QnfEvaluator& tflite = *files[0];
    QnfEvaluator& onnx = *files[1];
    // One interface: the same inputs, names and shapes, and the same outputs.
    ASSERT_EQ(tflite.inputs().size(), onnx.inputs().size()) << c.what;
    for (std::size_t i = 0; i < tflite.inputs().size(); ++i) {
      EXPECT_EQ(tflite.inputs()[i].name, onnx.inputs()[i].name) << c.what;
      EXPECT_EQ(tflite.inputs()[i].shape, onnx.inputs()[i].shape) << c.what;
    }
    if (input_names(tflite) != c.file_inputs || input_names(onnx) != c.file_inputs) continue;
    const Values feed = seeded_inputs(tflite, 19);
    const auto from_tflite = tflite.run(feed);
    const auto from_onnx = onnx.run(feed);
    for (const auto& name : c.outputs) {
      SCOPED_TRACE(std::string(c.what) + ", output " + name);
      const std::vector<double> want = c.expected(feed, name);
      for (const auto* out : {&from_tflite, &from_onnx}) {
        ASSERT_EQ(out->count(name), 1u);
        const std::vector<double> got = flat(out->at(name).real);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
      }
    }
  }
}

// The same network with x1's first extent open, which the converter cannot compute (TFLite:
// -1 in the stored shape; ONNX: two named dimensions, of which the batch size closes only
// the first): the SHAPE keeps reading x1, which stays with and without the cut and is
// refused by name on both routes.
TEST(UnreadModelInputs, AModelInputOfOpenExtentsAShapeReadsStays) {
  TFLiteModelBuilder t;
  const int ta = t.input("a", TensorType::FLOAT32, {1, 6});
  const int tx = t.tensor(TensorSpec{"x1", TensorType::FLOAT32, std::vector<std::int32_t>{-1, 3}, 0, {}});
  t.inputs().push_back(tx);
  const int tr = t.tensor("r", TensorType::FLOAT32, {1, 6});
  const int ts_ = t.tensor("s", TensorType::INT32, {2});
  const int ty = t.tensor("y", TensorType::FLOAT32, {2, 3});
  t.op(BuiltinOperator::RELU, {ta}, {tr});
  ts::ShapeOptionsT options;
  options.out_type = TensorType::INT32;
  t.op(BuiltinOperator::SHAPE, {tx}, {ts_}, options);
  t.op(BuiltinOperator::RESHAPE, {tr, ts_}, {ty}, ts::ReshapeOptionsT());
  t.output(ty);
  t.output(ts_);
  ONNXModelBuilder o;
  o.input("a", TP::FLOAT, {1, 6});
  o.input("x1", TP::FLOAT, {"N", "M"});
  o.node("Relu", {"a"}, {"r"});
  o.node("Shape", {"x1"}, {"s"});
  o.node("Reshape", {"r", "s"}, {"y"});
  o.value_info("r", TP::FLOAT, {1, 6});
  o.output("y");
  o.output("s");
  TempDir dir;
  for (const auto& [format, model] : both_forms(dir, "open", t, o)) {
    for (const std::vector<std::string>& cut : {std::vector<std::string>{}, {"--subgraph-inputs", "r"}}) {
      SCOPED_TRACE(std::string(format) + (cut.empty() ? "" : ", cut at r"));
      const std::string output = dir / "out.qnf";
      std::vector<std::string> args{model, "-o", output};
      args.insert(args.end(), cut.begin(), cut.end());
      const Conversion c = qnf_convert(args);
      EXPECT_NE(c.status, 0);
      EXPECT_THAT(c.err, HasSubstr("'x1'"));
      EXPECT_THAT(c.err, HasSubstr("open"));
      EXPECT_FALSE(std::filesystem::exists(output));
    }
  }
}

// Inputs a, b [1, 4]; ya = ABS(a), yb = RELU(b), both outputs (an ONNX model and a TFLite one).
// --subgraph-outputs yb: the file keeps a as an input, says that nothing reads it, and
// computes RELU(b).
TEST(UnreadModelInputs, RequestedOutputsKeepEveryModelInputOnEveryRoute) {
  TempDir dir;
  TFLiteModelBuilder t;
  const int ta = t.input("a", TensorType::FLOAT32, {1, 4});
  const int tb = t.input("b", TensorType::FLOAT32, {1, 4});
  const int tya = t.tensor("ya", TensorType::FLOAT32, {1, 4});
  const int tyb = t.tensor("yb", TensorType::FLOAT32, {1, 4});
  t.op(BuiltinOperator::ABS, {ta}, {tya});
  t.op(BuiltinOperator::RELU, {tb}, {tyb});
  t.output(tya);
  t.output(tyb);
  ONNXModelBuilder o;
  o.input("a", TP::FLOAT, {1, 4});
  o.input("b", TP::FLOAT, {1, 4});
  o.node("Abs", {"a"}, {"ya"});
  o.node("Relu", {"b"}, {"yb"});
  o.output("ya");
  o.output("yb");
  const auto models = both_forms(dir, "two_branches", t, o);
  for (const auto& [what, model] : models) {
    SCOPED_TRACE(what);
    const std::string output = dir / "out.qnf";
    const Conversion cut = qnf_convert({model, "-o", output, "--subgraph-outputs", "yb"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_THAT(cut.warnings, HasSubstr("Model input 'a' is read by no layer of the converted model"));
    QnfEvaluator e(cut.file);
    const std::vector<std::string> inputs = input_names(e);
    EXPECT_EQ(inputs, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(e.outputs().size(), 1u);
    EXPECT_EQ(e.outputs().front().name, "yb");
    const std::map<std::string, NdArray> feed = seeded_inputs(e, 5);
    const NdArray yb = e.run(feed).at("yb").real;
    ASSERT_EQ(yb.size(), 4);
    for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(yb.get_double(i), std::max(0.0, feed.at("b").get_double(i))) << i;
    std::filesystem::remove(output);
  }
}

// Models with an operator without importer on one branch (TFLite: a CUSTOM operator; ONNX:
// Sin, or Max for two operands), inputs a, b [1, 4]: the refusal advises a --subgraph-outputs
// cut, and that cut converts to the values of the tensors it names, every model input kept.
TEST(UnreadModelInputs, TheCutThatARefusalAdvisesConverts) {
  using Values = std::map<std::string, NdArray>;
  using Expected = std::function<double(const Values&, std::int64_t)>;
  const auto relu = [](const char* x) {
    return Expected([x](const Values& v, std::int64_t i) { return std::max(0.0, v.at(x).get_double(i)); });
  };
  const Expected tanh_b = [](const Values& v, std::int64_t i) { return std::tanh(v.at("b").get_double(i)); };
  struct Case {
    const char* what;
    const char* relu_of;        // r = RELU(a) or RELU(b); t = TANH(b)
    std::vector<std::string> reads;  // what the operator without importer u reads
    bool t_an_output;           // t is a model output beside u
    std::string advised;        // the --subgraph-outputs list the refusal gives
    std::map<std::string, Expected> cut;  // what the cut's outputs compute
  };
  const std::vector<Case> cases = {
      {"U(r), r = RELU(a); t = TANH(b) a second output", "a", {"r"}, true, "r", {{"r", relu("a")}}},
      {"U(r, t), r = RELU(a), t = TANH(b)", "a", {"r", "t"}, false, "r,t", {{"r", relu("a")}, {"t", tanh_b}}},
      {"U(a, r), r = RELU(b)", "b", {"a", "r"}, false, "r", {{"r", relu("b")}}},
  };
  for (const Case& c : cases) {
    TFLiteModelBuilder t;
    std::map<std::string, int> tensor = {{"a", t.input("a", TensorType::FLOAT32, {1, 4})},
                                         {"b", t.input("b", TensorType::FLOAT32, {1, 4})}};
    for (const char* name : {"r", "t", "u"}) tensor[name] = t.tensor(name, TensorType::FLOAT32, {1, 4});
    t.op(BuiltinOperator::RELU, {tensor.at(c.relu_of)}, {tensor.at("r")});
    t.op(BuiltinOperator::TANH, {tensor.at("b")}, {tensor.at("t")});
    std::vector<std::int32_t> reads;
    for (const auto& name : c.reads) reads.push_back(tensor.at(name));
    t.custom_op("Mystery", reads, {tensor.at("u")});
    t.output(tensor.at("u"));
    if (c.t_an_output) t.output(tensor.at("t"));
    ONNXModelBuilder o;
    o.input("a", TP::FLOAT, {1, 4});
    o.input("b", TP::FLOAT, {1, 4});
    o.node("Relu", {c.relu_of}, {"r"});
    o.node("Tanh", {"b"}, {"t"});
    o.node(c.reads.size() == 1 ? "Sin" : "Max", c.reads, {"u"});
    o.output("u");
    if (c.t_an_output) o.output("t");
    TempDir dir;
    const auto models = both_forms(dir, "m", t, o);
    for (const auto& [format, model] : models) {
      SCOPED_TRACE(std::string(format) + ": " + c.what);
      const std::string output = dir / "out.qnf";
      const Conversion refused = qnf_convert({model, "-o", output});
      ASSERT_NE(refused.status, 0);
      // "... (for the first: --subgraph-outputs r,t)"
      std::smatch advice;
      ASSERT_TRUE(std::regex_search(refused.err, advice, std::regex(": --subgraph-outputs ([^ )\\n]+)\\)")))
          << refused.err;
      EXPECT_EQ(advice[1].str(), c.advised);
      const Conversion cut = qnf_convert({model, "-o", output, "--subgraph-outputs", advice[1].str()});
      ASSERT_EQ(cut.status, 0) << cut.err;
      QnfEvaluator e(cut.file);
      const std::vector<std::string> inputs = input_names(e);
      EXPECT_EQ(inputs, (std::vector<std::string>{"a", "b"}));
      const Values feed = seeded_inputs(e, 3);
      const auto out = e.run(feed);
      ASSERT_EQ(e.outputs().size(), c.cut.size());
      for (const auto& [name, expected] : c.cut) {
        const NdArray& y = out.at(name).real;
        ASSERT_EQ(y.size(), 4) << name;
        for (std::int64_t i = 0; i < 4; ++i) {
          EXPECT_NEAR(y.get_double(i), expected(feed, i), 1e-6) << name << " " << i;
        }
      }
      std::filesystem::remove(output);
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf
