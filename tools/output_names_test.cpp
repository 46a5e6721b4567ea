// The names of a file's inputs and outputs where two names meet one tensor: a model that
// lists one tensor twice among its outputs, and a model output that is a model input. Each
// output keeps the name in force (the model's, or the one --output-names gives it) and each
// input the name in force (--input-names), on every route: where a tensor's layer is named
// already, an identity copy delivers the output under its own name; nothing renames a model
// input to an output's name. The printed lines, the "outputs" resource and the layers agree,
// and under each name the file computes the model's values, shape and type (a quantised
// output on the model's grid).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <set>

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
using ::testing::HasSubstr;
using TP = onnx::TensorProto;

// What the model delivers in an output: the RELU of x, or x itself.
enum class Source { relu, input };

// y = RELU(x), x [1, 2, 2, 3] (NHWC; NCHW [1, 3, 2, 2] in ONNX and NNEF, whose input and
// output the reader lays out alike), with the outputs listed as `outputs` gives them.
ModelBytes tflite_model(const std::vector<Source>& outputs) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 2, 2, 3});
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 2, 2, 3});
  b.op(BuiltinOperator::RELU, {x}, {y});
  for (const Source s : outputs) b.output(s == Source::relu ? y : x);
  return b.finish();
}

ModelBytes onnx_model(const std::vector<Source>& outputs) {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 2, 2});
  b.node("Relu", {"x"}, {"y"});
  for (const Source s : outputs) b.output(s == Source::relu ? "y" : "x");
  return b.finish();
}

std::string nnef_model(const std::string& dir, const std::vector<Source>& outputs) {
  std::vector<std::string> names;
  for (const Source s : outputs) names.emplace_back(s == Source::relu ? "y" : "x");
  write_nnef_folder(dir, fmt::format("version 1.0;\ngraph net( x ) -> ( {} )\n{{\n"
                                     "  x = external(shape = [1, 3, 2, 2]);\n"
                                     "  y = relu(x);\n}}\n",
                                     fmt::join(names, ", ")));
  return dir;
}

struct Route {
  const char* what;
  std::function<std::string(const TempDir&, const std::vector<Source>&)> model;  // the model's path
};

std::vector<Route> routes() {
  return {
      {"TFLite", [](const TempDir& dir, const std::vector<Source>& o) { return write_bytes(dir / "m.tflite", tflite_model(o)); }},
      {"ONNX", [](const TempDir& dir, const std::vector<Source>& o) { return write_bytes(dir / "m.onnx", onnx_model(o)); }},
      {"NNEF", [](const TempDir& dir, const std::vector<Source>& o) { return nnef_model(dir / "net", o); }},
      {"QNF (a file written from the ONNX model without names, converted again)",
       [](const TempDir& dir, const std::vector<Source>& o) {
         const std::string qnf = dir / "first.qnf";
         const Conversion first = qnf_convert({write_bytes(dir / "m.onnx", onnx_model(o)), "-o", qnf});
         EXPECT_EQ(first.status, 0) << first.err;
         return qnf;
       }},
  };
}

// Runs qnf-convert on `model` with `args` and checks the names of the file it writes: the
// outputs' layers, in order, and its "outputs" resource name `outputs`, and no two layers
// share a name. The file's bytes, or none when the conversion failed.
Conversion convert_checking_names(const TempDir& dir, const std::string& model, const std::vector<std::string>& args,
                                  const std::vector<std::string>& outputs) {
  std::vector<std::string> run{model, "-o", dir / "out.qnf"};
  run.insert(run.end(), args.begin(), args.end());
  Conversion r = qnf_convert(run);
  EXPECT_EQ(r.status, 0) << r.err;
  const qnfx::Model* m = r.status == 0 ? verified_model(r.file) : nullptr;
  if (m == nullptr) {
    r.file.clear();
    return r;
  }
  std::vector<std::string> named;
  for (const auto index : *m->Outputs()) named.push_back(m->Layers()->Get(index)->Name()->str());
  EXPECT_EQ(named, outputs);
  std::string resource = "(none)";
  for (const auto* meta : *m->Meta()) {
    if (meta->Name() != nullptr && meta->Name()->str() == "outputs" && meta->Meta() != nullptr) {
      resource = meta->Meta()->str();
    }
  }
  EXPECT_EQ(resource, fmt::format("{}", fmt::join(outputs, "\n")));
  std::multiset<std::string> names;
  for (const auto* layer : *m->Layers()) names.insert(layer->Name()->str());
  for (const auto& name : names) EXPECT_EQ(names.count(name), 1u) << "two layers named " << name;
  return r;
}

// The printed line of each input and output, as the file's layers give them.
std::string boundary_lines(const QnfEvaluator& e, const std::string& shape) {
  std::string lines;
  for (const auto& p : e.inputs()) lines += fmt::format("  input {}: {} float32\n", p.name, shape);
  for (const auto& p : e.outputs()) lines += fmt::format("  output {}: {} float32\n", p.name, shape);
  return lines;
}

TEST(OutputNames, EachOutputKeepsItsNameWhereTwoNamesMeetOneTensor) {
  using S = Source;
  struct Case {
    const char* what;
    std::vector<Source> model_outputs;
    std::vector<std::string> args;
    std::string input;                 // the input's name in the file
    std::vector<std::string> outputs;  // the outputs' names in the file, in order
  };
  const std::vector<Case> cases = {
      // Without names the file lists what the model lists: one layer, twice.
      {"y listed twice", {S::relu, S::relu}, {}, "x", {"y", "y"}},
      {"y listed twice, two names", {S::relu, S::relu}, {"--output-names", "a,b"}, "x", {"a", "b"}},
      {"y listed twice, the first keeps its own", {S::relu, S::relu}, {"--output-names", "y,b"}, "x", {"y", "b"}},
      {"y listed twice, the second takes the model's", {S::relu, S::relu}, {"--output-names", "a,y"}, "x", {"a", "y"}},
      {"output x is the input", {S::relu, S::input}, {}, "x", {"y", "x"}},
      {"output x is the input, two names", {S::relu, S::input}, {"--output-names", "o1,o2"}, "x", {"o1", "o2"}},
      {"output x is the input, the input renamed", {S::relu, S::input}, {"--input-names", "p"}, "p", {"y", "x"}},
      {"output x is the input, both renamed alike", {S::relu, S::input},
       {"--input-names", "p", "--output-names", "o1,p"}, "p", {"o1", "p"}},
      {"output x is the input, both renamed apart", {S::relu, S::input},
       {"--input-names", "p", "--output-names", "o1,o2"}, "p", {"o1", "o2"}},
      {"the input listed first and twice", {S::input, S::relu, S::input}, {"--output-names", "a,b,c"}, "x",
       {"a", "b", "c"}},
      // One copy under the model's name serves both places (two copies of one name were refused).
      {"the input listed twice, the input renamed", {S::input, S::input}, {"--input-names", "p"}, "p", {"x", "x"}},
  };
  for (const Route& route : routes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.what) + ": " + c.what);
      TempDir dir;
      const std::string model = route.model(dir, c.model_outputs);
      // NNEF lists an output once at most: a graph that lists one twice is refused by its syntax.
      const bool listed_twice = std::set<Source>(c.model_outputs.begin(), c.model_outputs.end()).size() <
                                c.model_outputs.size();
      if (std::string(route.what) == "NNEF" && listed_twice) continue;
      const Conversion r = convert_checking_names(dir, model, c.args, c.outputs);
      if (r.file.empty()) continue;
      QnfEvaluator e(r.file);
      ASSERT_EQ(e.inputs().size(), 1u);
      EXPECT_EQ(e.inputs().front().name, c.input);
      const std::string shape = std::string(route.what) == "TFLite" ? "[1, 2, 2, 3]" : "[1, 3, 2, 2]";
      EXPECT_THAT(r.out, HasSubstr(boundary_lines(e, shape)));

      const std::map<std::string, NdArray> feed = seeded_inputs(e, 5);
      const NdArray& x = feed.at(c.input);
      e.run(feed);
      for (std::size_t k = 0; k < c.model_outputs.size(); ++k) {
        SCOPED_TRACE(c.outputs[k]);
        const EvalValue& value = e.value(e.outputs()[k].layer);
        EXPECT_FALSE(value.grid.has_value());
        ASSERT_EQ(value.real.shape(), x.shape());
        for (std::int64_t i = 0; i < x.size(); ++i) {
          const double v = x.get_double(i);
          EXPECT_EQ(value.real.get_double(i), c.model_outputs[k] == S::relu ? std::max(0.0, v) : v) << i;
        }
      }
    }
  }
}

// One layer cannot take two names, and two layers cannot take one: refused naming both.
TEST(OutputNames, OneNameForAnInputAndAnotherOutputIsRefused) {
  TempDir dir;
  const std::string model = write_bytes(dir / "m.onnx", onnx_model({Source::relu, Source::input}));
  const std::string output = dir / "out.qnf";
  const Conversion r = qnf_convert({model, "-o", output, "--input-names", "p", "--output-names", "p,x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("input_names and output_names (--input-names p --output-names p,x) cannot be "
                               "applied: the input x and the output y would be two layers named p"));
  EXPECT_FALSE(std::filesystem::exists(output));
}

// A constant output (whose layer always keeps the constant's name) listed twice: each place
// takes its name, and holds the constant's values and type.
TEST(OutputNames, AConstantOutputTakesEachNameGiven) {
  TempDir dir;
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3});
  b.node("Relu", {"x"}, {"y"});
  b.node("Constant", {}, {"k"}, {attribute("value", tensor<std::int32_t>("k", {2}, {4, 7}))});
  b.output("y");
  b.output("k", TP::INT32);
  b.output("k", TP::INT32);
  const std::string model = write_bytes(dir / "k.onnx", b.finish());
  for (const std::vector<std::string>& names : {std::vector<std::string>{"a", "b", "c"}, {"a", "k", "c"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(names, ",")));
    const Conversion r =
        convert_checking_names(dir, model, {"--output-names", fmt::format("{}", fmt::join(names, ","))}, names);
    if (r.file.empty()) continue;
    EXPECT_THAT(r.out, HasSubstr(fmt::format("  output {}: [1, 3] float32\n  output {}: [2] int32\n"
                                             "  output {}: [2] int32\n",
                                             names[0], names[1], names[2])));
    QnfEvaluator e(r.file);
    e.run(seeded_inputs(e, 1));
    ASSERT_EQ(e.outputs().size(), 3u);
    for (std::size_t k = 1; k < 3; ++k) {
      const NdArray& v = e.value(e.outputs()[k].layer).real;
      ASSERT_EQ(v.size(), 2);
      EXPECT_EQ(v.get_double(0), 4);
      EXPECT_EQ(v.get_double(1), 7);
    }
  }
}

// Names that the reader makes up for nodes of its own (the slice in front of a Gather's
// reshape is y_slice) stay free for the names asked for the inputs and outputs: the file
// holds the asked names and computes the model's values under them.
TEST(OutputNames, ANameTheReaderWouldMakeUpIsFreeForTheBoundary) {
  TempDir dir;
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {4, 16});
  b.initializer(tensor<std::int64_t>("i", {}, {2}));
  b.node("Gather", {"x", "i"}, {"y"});
  b.output("y");
  const std::string model = write_bytes(dir / "gather.onnx", b.finish());
  struct Case {
    std::vector<std::string> args;
    std::string input, output;
  };
  for (const Case& c : std::vector<Case>{{{"--output-names", "y_slice"}, "x", "y_slice"},
                                         {{"--input-names", "y_slice"}, "y_slice", "y"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Conversion r = convert_checking_names(dir, model, c.args, {c.output});
    if (r.file.empty()) continue;
    QnfEvaluator e(r.file);
    ASSERT_EQ(e.inputs().size(), 1u);
    EXPECT_EQ(e.inputs()[0].name, c.input);
    const auto inputs = seeded_inputs(e, 3);
    e.run(inputs);
    const NdArray& x = inputs.begin()->second;
    const NdArray& y = e.value(e.outputs()[0].layer).real;
    ASSERT_EQ(y.shape(), (Shape{16}));
    for (std::int64_t k = 0; k < 16; ++k) EXPECT_EQ(y.get_double(k), x.get_double(2 * 16 + k));
  }
}

// x -> QuantizeLinear (s 0.05, z 3, uint8) -> DequantizeLinear -> Relu = y -> QuantizeLinear
// (s 0.01, z -5, int8) = z_q; the outputs z_q, y, z_q. Each int8 output stays on its grid and
// type under its own name, also where --output-type float32 hands both places of z_q to one
// dequantised layer.
TEST(OutputNames, AQuantisedOutputListedTwiceKeepsItsGridUnderEachName) {
  TempDir dir;
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 3, 2, 2});
  b.initializer(tensor<float>("xs", {}, {0.05f}));
  b.initializer(tensor<std::uint8_t>("xz", {}, {3}));
  b.initializer(tensor<float>("ys", {}, {0.01f}));
  b.initializer(tensor<std::int8_t>("yz", {}, {-5}));
  b.node("QuantizeLinear", {"x", "xs", "xz"}, {"xq"});
  b.node("DequantizeLinear", {"xq", "xs", "xz"}, {"xd"});
  b.node("Relu", {"xd"}, {"y"});
  b.node("QuantizeLinear", {"y", "ys", "yz"}, {"z_q"});
  b.output("z_q", TP::INT8);
  b.output("y");
  b.output("z_q", TP::INT8);
  const std::string model = write_bytes(dir / "q.onnx", b.finish());
  const auto quantise = [](double v, double s, double z, double lo, double hi) {
    return std::clamp(std::nearbyint(v / s) + z, lo, hi);
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> outputs;
    bool int8;  // z_q delivered as int8 on its grid
  };
  const std::vector<Case> cases = {
      {{"--output-names", "a,b,c"}, {"a", "b", "c"}, true},
      {{}, {"z_q", "y", "z_q"}, true},
      {{"--output-type", "float32"}, {"z_q", "y", "z_q"}, false},
      {{"--output-type", "float32", "--output-names", "a,b,c"}, {"a", "b", "c"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Conversion r = convert_checking_names(dir, model, c.args, c.outputs);
    if (r.file.empty()) continue;
    QnfEvaluator e(r.file);
    const std::string z_type = c.int8 ? "int8, scale 0.01, zero point -5" : "float32";
    EXPECT_THAT(r.out, HasSubstr(fmt::format("  output {}: [1, 3, 2, 2] {}\n  output {}: [1, 3, 2, 2] float32\n"
                                             "  output {}: [1, 3, 2, 2] {}\n",
                                             c.outputs[0], z_type, c.outputs[1], c.outputs[2], z_type)));

    const std::map<std::string, NdArray> feed = seeded_inputs(e, 9);
    const NdArray& x = feed.at("x");
    e.run(feed);
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(c.outputs[k]);
      const EvalValue& value = e.value(e.outputs()[k].layer);
      ASSERT_EQ(value.real.size(), x.size());
      const bool quantised = k != 1 && c.int8;
      ASSERT_EQ(value.grid.has_value(), quantised);
      if (quantised) {
        EXPECT_EQ(value.grid->type, "int8");
        EXPECT_EQ(value.grid->scale, (std::vector<double>{static_cast<double>(0.01f)}));
        EXPECT_EQ(value.grid->zero, (std::vector<std::int64_t>{-5}));
      }
      for (std::int64_t i = 0; i < x.size(); ++i) {
        const double xd = 0.05f * (quantise(x.get_double(i), 0.05f, 3, 0, 255) - 3);
        const double y = std::max(0.0, xd);
        const double expected = k == 1 ? y : 0.01f * (quantise(y, 0.01f, -5, -128, 127) + 5);
        EXPECT_NEAR(value.real.get_double(i), expected, 1e-6) << i;
      }
    }
  }
}

// A quantised result listed twice whose quant a fold takes away (the pool or the exp takes
// the quant's grid and its place among the outputs): both places go to the folded layer,
// which delivers the model's stored values in each (the second place named a removed node,
// a bare KeyError).
TEST(OutputNames, AQuantisedOutputAFoldHandsOverIsHandedOverInBothPlaces) {
  TempDir dir;
  const auto quantise = [](double v, double s, double z) { return std::clamp(std::nearbyint(v / s) + z, 0.0, 255.0); };
  struct Case {
    const char* what;
    std::function<ModelBytes()> model;
    std::vector<std::int64_t> output_shape;
    // The expected stored value of output element i, from the stored values of the input.
    std::function<double(const NdArray& xq, std::int64_t i)> expected;
  };
  const auto model = [](const std::string& op, const std::vector<std::int64_t>& shape, float out_scale) {
    ONNXModelBuilder b;
    std::vector<Dim> dims(shape.begin(), shape.end());
    b.input("x", TP::FLOAT, dims);
    b.initializer(tensor<float>("s", {}, {0.05f}));
    b.initializer(tensor<float>("s2", {}, {out_scale}));
    b.initializer(tensor<std::uint8_t>("z", {}, {3}));
    b.node("QuantizeLinear", {"x", "s", "z"}, {"xq"});
    b.node("DequantizeLinear", {"xq", "s", "z"}, {"xd"});
    if (op == "MaxPool") {
      b.node("MaxPool", {"xd"}, {"r"}, {attribute("kernel_shape", std::vector<std::int64_t>{2, 2})});
    } else {
      b.node(op, {"xd"}, {"r"});
    }
    b.node("QuantizeLinear", {"r", "s2", "z"}, {"rq"});
    b.output("rq", TP::UINT8);
    b.output("rq", TP::UINT8);
    return b.finish();
  };
  const std::vector<Case> cases = {
      // NCHW [1, 2, 4, 4], held as NHWC [1, 4, 4, 2]: a 2 x 2 window at stride 1.
      {"MaxPool", [&] { return model("MaxPool", {1, 2, 4, 4}, 0.05f); }, {1, 3, 3, 2},
       [](const NdArray& xq, std::int64_t i) {
         const std::int64_t c = i % 2, w = i / 2 % 3, h = i / 6;
         double m = 0;
         for (std::int64_t dh = 0; dh < 2; ++dh) {
           for (std::int64_t dw = 0; dw < 2; ++dw) m = std::max(m, xq.get_double(((h + dh) * 4 + w + dw) * 2 + c));
         }
         return m;
       }},
      {"Exp", [&] { return model("Exp", {1, 6}, 0.02f); }, {1, 6},
       [&](const NdArray& xq, std::int64_t i) {
         return quantise(std::exp(0.05f * (xq.get_double(i) - 3)), 0.02f, 3);
       }},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& names : {std::vector<std::string>{}, {"a", "b"}}) {
      SCOPED_TRACE(std::string(c.what) + " " + fmt::format("{}", fmt::join(names, ",")));
      const std::vector<std::string> outputs = names.empty() ? std::vector<std::string>{"rq", "rq"} : names;
      const Conversion r =
          convert_checking_names(dir, write_bytes(dir / "m.onnx", c.model()),
                                 names.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--output-names", "a,b"},
                                 outputs);
      if (r.file.empty()) continue;
      QnfEvaluator e(r.file);
      const std::map<std::string, NdArray> feed = seeded_inputs(e, 13);
      const NdArray& x = feed.at("x");
      NdArray xq = NdArray::zeros(dtypes::float64, x.shape());
      for (std::int64_t i = 0; i < x.size(); ++i) xq.set_double(i, quantise(x.get_double(i), 0.05f, 3));
      e.run(feed);
      ASSERT_EQ(e.outputs().size(), 2u);
      for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(outputs[k]);
        const EvalValue& value = e.value(e.outputs()[k].layer);
        ASSERT_TRUE(value.grid.has_value());
        EXPECT_EQ(value.grid->type, "uint8");
        EXPECT_EQ(value.real.shape(), c.output_shape);
        const NdArray stored = value.stored();
        for (std::int64_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored.get_double(i), c.expected(xq, i)) << i;
      }
    }
  }
}

// The same with a TFLite model in int8: x (s 0.02, z 1) -> RELU = y, listed twice.
TEST(OutputNames, AnInt8TFLiteOutputListedTwiceKeepsItsGridUnderEachName) {
  TempDir dir;
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::INT8, {1, 2, 2, 3}, Quant::per_tensor(0.02f, 1));
  const int y = b.tensor("y", TensorType::INT8, {1, 2, 2, 3}, Quant::per_tensor(0.02f, 1));
  b.op(BuiltinOperator::RELU, {x}, {y});
  b.output(y);
  b.output(y);
  const std::string model = write_bytes(dir / "q.tflite", b.finish());
  const Conversion r = convert_checking_names(dir, model, {"--output-names", "a,b"}, {"a", "b"});
  ASSERT_FALSE(r.file.empty());
  EXPECT_THAT(r.out, HasSubstr("  output a: [1, 2, 2, 3] int8, scale 0.02, zero point 1\n"
                               "  output b: [1, 2, 2, 3] int8, scale 0.02, zero point 1\n"));
  QnfEvaluator e(r.file);
  const std::map<std::string, NdArray> feed = seeded_inputs(e, 3);
  e.run(feed);
  const NdArray stored_x = e.value(e.inputs().front().layer).stored();
  for (const auto& port : e.outputs()) {
    SCOPED_TRACE(port.name);
    const EvalValue& value = e.value(port.layer);
    ASSERT_TRUE(value.grid.has_value());
    EXPECT_EQ(value.grid->type, "int8");
    EXPECT_EQ(value.grid->scale, (std::vector<double>{static_cast<double>(0.02f)}));
    EXPECT_EQ(value.grid->zero, (std::vector<std::int64_t>{1}));
    const NdArray stored = value.stored();
    ASSERT_EQ(stored.size(), stored_x.size());
    for (std::int64_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored.get_double(i), std::max(1.0, stored_x.get_double(i))) << i;
    }
  }
}

// A model input that the model also lists as an output, under --input-type and --output-type:
// the input takes the type asked for (--input-type), the output keeps the model's type and
// values, or takes the type asked for (--output-type) on the input's grid. Where that needs a
// layer of its own for the output, the output needs a name of its own: with --output-names it
// converts; without (or given the input's name) the conversion is refused naming the input.
// Where input and output end up as one tensor again (both of the type asked, on one grid), the
// input delivers the output under its own name.
TEST(OutputNames, AnInputThatIsAnOutputKeepsTheModelsTypeUnderTypeOptions) {
  // x [1, 4] float -> QuantizeLinear (0.02, 0) int8 -> DequantizeLinear -> Relu = y; the outputs
  // y and x. With `y_requantised` the Relu's result is quantised (0.02, 0) and dequantised to
  // give y: an output that --output-type int8 can take onto its grid.
  const auto onnx_model_of = [](bool y_requantised) {
    return [y_requantised] {
      ONNXModelBuilder b;
      b.input("x", TP::FLOAT, {1, 4});
      b.initializer(tensor<float>("s", {}, {0.02f}));
      b.initializer(tensor<std::int8_t>("z", {}, {0}));
      b.node("QuantizeLinear", {"x", "s", "z"}, {"xq"});
      b.node("DequantizeLinear", {"xq", "s", "z"}, {"xd"});
      b.node("Relu", {"xd"}, {y_requantised ? "r" : "y"});
      if (y_requantised) {
        b.node("QuantizeLinear", {"r", "s", "z"}, {"rq"});
        b.node("DequantizeLinear", {"rq", "s", "z"}, {"y"});
      }
      b.output("y");
      b.output("x");
      return b.finish();
    };
  };
  const auto onnx_x_float = onnx_model_of(false);
  const auto onnx_x_float_y_dequantised = onnx_model_of(true);
  const auto tflite_x_float = [] {
    TFLiteModelBuilder b;
    const int x = b.input("x", TensorType::FLOAT32, {1, 4});
    const int xq = b.tensor("xq", TensorType::INT8, {1, 4}, Quant::per_tensor(0.02f, 3));
    const int r = b.tensor("r", TensorType::INT8, {1, 4}, Quant::per_tensor(0.02f, 3));
    const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
    b.op(BuiltinOperator::QUANTIZE, {x}, {xq});
    b.op(BuiltinOperator::RELU, {xq}, {r});
    b.op(BuiltinOperator::DEQUANTIZE, {r}, {y});
    b.output(y);
    b.output(x);
    return b.finish();
  };
  // x int8 (0.02, 3) -> RELU = y; the outputs y and x. (uint8: zero point 131.)
  const auto tflite_x_quantised = [](TensorType type) {
    return [type] {
      const std::int64_t zero = type == TensorType::INT8 ? 3 : 131;
      TFLiteModelBuilder b;
      const int x = b.input("x", type, {1, 4}, Quant::per_tensor(0.02f, zero));
      const int y = b.tensor("y", type, {1, 4}, Quant::per_tensor(0.02f, zero));
      b.op(BuiltinOperator::RELU, {x}, {y});
      b.output(y);
      b.output(x);
      return b.finish();
    };
  };
  const auto tflite_x_int8 = tflite_x_quantised(TensorType::INT8);
  const auto tflite_x_uint8 = tflite_x_quantised(TensorType::UINT8);
  // x int8 (0.02, 3) -> DequantizeLinear -> Relu -> QuantizeLinear -> DequantizeLinear = y; the
  // outputs y and x.
  const auto onnx_x_int8 = [] {
    ONNXModelBuilder b;
    b.input("x", TP::INT8, {1, 4});
    b.initializer(tensor<float>("s", {}, {0.02f}));
    b.initializer(tensor<std::int8_t>("z", {}, {3}));
    b.node("DequantizeLinear", {"x", "s", "z"}, {"xd"});
    b.node("Relu", {"xd"}, {"r"});
    b.node("QuantizeLinear", {"r", "s", "z"}, {"rq"});
    b.node("DequantizeLinear", {"rq", "s", "z"}, {"y"});
    b.output("y");
    b.output("x", TP::INT8);
    return b.finish();
  };
  struct Case {
    const char* what;
    std::function<ModelBytes()> model;
    const char* file;
    std::vector<std::string> args;
    std::string input_type;          // the file's input x
    std::vector<std::string> names;  // the file's outputs; empty: refused
    std::string x_type;              // the element type of the output that is x
  };
  const std::vector<Case> cases = {
      {"ONNX, int8 input", onnx_x_float, "m.onnx", {"--input-type", "int8"}, "int8", {}, ""},
      {"ONNX, uint8 input", onnx_x_float, "m.onnx", {"--input-type", "uint8"}, "uint8", {}, ""},
      {"ONNX, int8 input, output named", onnx_x_float, "m.onnx", {"--input-type", "int8", "--output-names", "o1,o2"},
       "int8", {"o1", "o2"}, "float32"},
      {"ONNX, uint8 input, output named", onnx_x_float, "m.onnx", {"--input-type", "uint8", "--output-names", "o1,o2"},
       "uint8", {"o1", "o2"}, "float32"},
      {"ONNX, int8 input, output given the input's name", onnx_x_float, "m.onnx",
       {"--input-type", "int8", "--output-names", "o1,x"}, "int8", {}, ""},
      {"ONNX, int8 input, int8 output: one tensor again", onnx_x_float_y_dequantised, "m.onnx",
       {"--input-type", "int8", "--output-type", "int8"}, "int8", {"y", "x"}, "int8"},
      {"ONNX, int8 input, float output", onnx_x_float, "m.onnx", {"--input-type", "int8", "--output-type", "float32"},
       "int8", {}, ""},
      {"TFLite, int8 input", tflite_x_float, "m.tflite", {"--input-type", "int8"}, "int8", {}, ""},
      {"TFLite, int8 input, output named", tflite_x_float, "m.tflite",
       {"--input-type", "int8", "--output-names", "o1,o2"}, "int8", {"o1", "o2"}, "float32"},
      {"TFLite int8, float output", tflite_x_int8, "q.tflite", {"--output-type", "float32"}, "int8", {}, ""},
      {"TFLite int8, float output named", tflite_x_int8, "q.tflite",
       {"--output-type", "float32", "--output-names", "o1,o2"}, "int8", {"o1", "o2"}, "float32"},
      {"TFLite int8, uint8 output named", tflite_x_int8, "q.tflite",
       {"--output-type", "uint8", "--output-names", "o1,o2"}, "int8", {"o1", "o2"}, "uint8"},
      {"TFLite int8, float input, output named", tflite_x_int8, "q.tflite",
       {"--input-type", "float32", "--output-names", "o1,o2"}, "float32", {"o1", "o2"}, "int8"},
      // Both options move the input and the output to one type, on one grid: one tensor again.
      {"TFLite int8, uint8 input, uint8 output: one tensor again", tflite_x_int8, "q.tflite",
       {"--input-type", "uint8", "--output-type", "uint8"}, "uint8", {"y", "x"}, "uint8"},
      {"TFLite uint8, int8 input, int8 output: one tensor again", tflite_x_uint8, "q.tflite",
       {"--input-type", "int8", "--output-type", "int8"}, "int8", {"y", "x"}, "int8"},
      {"ONNX int8, uint8 input, uint8 output: one tensor again", onnx_x_int8, "q.onnx",
       {"--input-type", "uint8", "--output-type", "uint8"}, "uint8", {"y", "x"}, "uint8"},
      // One type, but the output on the model's grid and the input on none: two tensors.
      {"TFLite int8, float input, float output", tflite_x_int8, "q.tflite",
       {"--input-type", "float32", "--output-type", "float32"}, "float32", {}, ""},
      {"TFLite int8, uint8 input, int8 output", tflite_x_int8, "q.tflite",
       {"--input-type", "uint8", "--output-type", "int8"}, "uint8", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.what, fmt::join(c.args, " ")));
    TempDir dir;
    const std::string model = write_bytes(dir / c.file, c.model());
    if (c.names.empty()) {
      const std::string output = dir / "out.qnf";
      std::vector<std::string> run{model, "-o", output};
      run.insert(run.end(), c.args.begin(), c.args.end());
      const Conversion r = qnf_convert(run);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_THAT(r.err, HasSubstr("ValueError: The model output x is also the model input x, but the converted "
                                   "model delivers the output from a layer of its own"));
      EXPECT_THAT(r.err, HasSubstr("--output-names gives the output a name of its own"));
      EXPECT_FALSE(std::filesystem::exists(output));
      continue;
    }
    const Conversion r = convert_checking_names(dir, model, c.args, c.names);
    if (r.file.empty()) continue;
    // Each line goes on with the grid of an int8 or uint8 tensor.
    EXPECT_THAT(r.out, HasSubstr(fmt::format("  input x: [1, 4] {}{}", c.input_type,
                                             c.input_type == "float32" ? "\n" : ", scale ")));
    EXPECT_THAT(r.out, HasSubstr(fmt::format("  output {}: [1, 4] {}{}", c.names[1], c.x_type,
                                             c.x_type == "float32" ? "\n" : ", scale ")));
    QnfEvaluator e(r.file);
    ASSERT_EQ(e.inputs().size(), 1u);
    EXPECT_EQ(e.inputs().front().name, "x");
    e.run(seeded_inputs(e, 21));
    // The output that is x holds the values the input holds, on the input's grid where it is
    // of an integer type.
    // One tensor: the output is the input's layer.
    if (c.names[1] == "x") {
      EXPECT_EQ(e.outputs()[1].layer, e.inputs().front().layer);
    }
    const EvalValue& in = e.value(e.inputs().front().layer);
    const EvalValue& out = e.value(e.outputs()[1].layer);
    ASSERT_EQ(out.real.size(), 4);
    EXPECT_EQ(out.grid.has_value(), c.x_type != "float32");
    if (out.grid) {
      EXPECT_EQ(out.grid->type, c.x_type);
      ASSERT_TRUE(in.grid.has_value() || c.input_type == "float32");
    }
    // A float input that the output holds on the model's int8 grid: within half a step.
    const double tolerance = c.input_type == "float32" && c.x_type != "float32" ? 0.0101 : 1e-6;
    for (std::int64_t i = 0; i < 4; ++i) EXPECT_NEAR(out.real.get_double(i), in.real.get_double(i), tolerance) << i;
    // And y is the relu of x on the model's grid.
    const EvalValue& y = e.value(e.outputs()[0].layer);
    for (std::int64_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(y.real.get_double(i), std::max(0.0, in.real.get_double(i)), 0.0101) << i;
    }
  }
}


// A 4-D input listed as an output stays in the model's layout for that output, and the reader
// reads it for the rest through a transpose in front of its QuantizeLinear (a reshape where it
// has one channel): under --input-type the input still takes that QuantizeLinear's grid (its
// axis in the input's order; a uint8 grid moved by 128), so that the values fed on it reach
// the layers unchanged. x [1, C, 2, 2] -> QuantizeLinear -> DequantizeLinear ->
// GlobalAveragePool = y; the outputs y and x.
TEST(OutputNames, AFourDimensionalInputListedAsAnOutputTakesTheGridOfItsQuantize) {
  struct Case {
    const char* name;
    std::int64_t channels;
    bool axis;
    bool uint8_quant;
  };
  const std::vector<float> per_channel = {0.02f, 0.05f, 0.01f};
  for (const Case& c : {Case{"per tensor", 3, false, false}, Case{"per channel", 3, true, false},
                        Case{"one channel, uint8", 1, false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, c.channels, 2, 2});
    if (c.axis) {
      b.initializer(tensor<float>("s", {3}, per_channel));
      b.initializer(tensor<std::int8_t>("z", {3}, {0, 2, -3}));
    } else {
      b.initializer(tensor<float>("s", {}, {0.02f}));
      if (c.uint8_quant) {
        b.initializer(tensor<std::uint8_t>("z", {}, {129}));
      } else {
        b.initializer(tensor<std::int8_t>("z", {}, {1}));
      }
    }
    std::vector<onnx::AttributeProto> attributes;
    if (c.axis) attributes.push_back(attribute("axis", std::int64_t{1}));
    b.node("QuantizeLinear", {"x", "s", "z"}, {"xq"}, attributes);
    b.node("DequantizeLinear", {"xq", "s", "z"}, {"xd"}, attributes);
    b.node("GlobalAveragePool", {"xd"}, {"y"});
    b.output("y");
    b.output("x");
    const std::string model = write_bytes(dir / "m.onnx", b.finish());
    const Conversion r =
        convert_checking_names(dir, model, {"--input-type", "int8", "--output-names", "y,o"}, {"y", "o"});
    if (r.file.empty()) continue;
    QnfEvaluator e(r.file);
    const auto& grid = e.inputs().front().grid;
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->type, "int8");
    EXPECT_EQ(grid->axis, c.axis ? std::optional<std::int64_t>(1) : std::nullopt);
    if (c.axis) {
      EXPECT_EQ(grid->scale, (std::vector<double>(per_channel.begin(), per_channel.end())));
      EXPECT_EQ(grid->zero, (std::vector<std::int64_t>{0, 2, -3}));
    } else {
      EXPECT_EQ(grid->scale, (std::vector<double>{static_cast<double>(0.02f)}));
      EXPECT_EQ(grid->zero, (std::vector<std::int64_t>{1}));
    }
    e.run(seeded_inputs(e, 4));
    const NdArray& x = e.value(e.inputs().front().layer).real;  // NCHW, on the grid
    const NdArray& o = e.value(e.outputs()[1].layer).real;
    ASSERT_EQ(o.shape(), x.shape());
    for (std::int64_t i = 0; i < x.size(); ++i) EXPECT_EQ(o.get_double(i), x.get_double(i)) << i;
    const NdArray& y = e.value(e.outputs()[0].layer).real;
    ASSERT_EQ(y.size(), c.channels);
    for (std::int64_t ch = 0; ch < c.channels; ++ch) {
      double sum = 0;
      for (std::int64_t k = 0; k < 4; ++k) sum += x.get_double(ch * 4 + k);
      EXPECT_NEAR(y.get_double(ch), sum / 4, 1e-6) << ch;
    }
  }
}

// x [4, 5, 2] -> QuantizeLinear (int8) = t3 -> DequantizeLinear = t4 -> QuantizeLinear (uint8)
// = t9; the outputs x, t9, t4. Under --input-type int8 --output-type int8 x is the input on
// t3's grid and the output x itself; t4, the same values on the same grid, is delivered under
// its own name (a copy), though the dequant it names stays for t9's quant.
TEST(OutputNames, AnOutputOnTheGridOfAnInputListedAsAnOutputKeepsItsName) {
  TempDir dir;
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {4, 5, 2});
  b.initializer(tensor<float>("s", {}, {0.03f}));
  b.initializer(tensor<std::int8_t>("z", {}, {-2}));
  b.initializer(tensor<float>("s2", {}, {0.05f}));
  b.initializer(tensor<std::uint8_t>("z2", {}, {120}));
  b.node("QuantizeLinear", {"x", "s", "z"}, {"t3"});
  b.node("DequantizeLinear", {"t3", "s", "z"}, {"t4"});
  b.node("QuantizeLinear", {"t4", "s2", "z2"}, {"t9"});
  b.output("x");
  b.output("t9", TP::UINT8);
  b.output("t4");
  const std::string model = write_bytes(dir / "m.onnx", b.finish());
  const Conversion r = convert_checking_names(dir, model, {"--input-type", "int8", "--output-type", "int8"},
                                              {"x", "t9", "t4"});
  ASSERT_FALSE(r.file.empty());
  QnfEvaluator e(r.file);
  e.run(seeded_inputs(e, 8));
  const EvalValue& x = e.value(e.inputs().front().layer);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(e.outputs()[k].name);
    const EvalValue& v = e.value(e.outputs()[k].layer);
    ASSERT_TRUE(v.grid.has_value());
    EXPECT_EQ(v.grid->type, "int8");
    ASSERT_EQ(v.real.size(), x.real.size());
    const double step = k == 1 ? 0.05f / 2 + 1e-6 : 1e-9;
    for (std::int64_t i = 0; i < x.real.size(); ++i) {
      EXPECT_NEAR(v.real.get_double(i), x.real.get_double(i), step) << i;
    }
  }
}


// The names the converter makes for nodes of its own give way to the names asked for the file's
// outputs, inputs and extra constants: the copy of a filter and of a bias that two convolutions
// share (w_copy1, b_copy1) and the parts of a concat of more than 16 operands (cat_split_0). The
// request converts, the converter's node takes the next free name, and under the names asked
// the file computes the model's values.
const std::vector<float> kSharedW = {0.5f, -1, 2, 0.25f}, kSharedB = {0.1f, -0.2f};

// c1 and c2 (strides 2): 1x1 convolutions of x [1, 2, 4, 4] (TFLite: NHWC) sharing w and b.
ModelBytes shared_filter_onnx() {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 2, 4, 4});
  b.initializer(tensor<float>("w", {2, 2, 1, 1}, kSharedW));
  b.initializer(tensor<float>("b", {2}, kSharedB));
  b.node("Conv", {"x", "w", "b"}, {"c1"});
  b.node("Conv", {"x", "w", "b"}, {"c2"}, {attribute("strides", std::vector<std::int64_t>{2, 2})});
  b.output("c1");
  b.output("c2");
  return b.finish();
}

ModelBytes shared_filter_tflite() {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4, 4, 2});
  const int w = b.constant<float>("w", {2, 1, 1, 2}, kSharedW);
  const int bias = b.constant<float>("b", {2}, kSharedB);
  for (const int stride : {1, 2}) {
    const int y = b.tensor(stride == 1 ? "c1" : "c2", TensorType::FLOAT32, {1, 4 / stride, 4 / stride, 2});
    tflite_schema::Conv2DOptionsT o;
    o.stride_h = o.stride_w = stride;
    o.padding = tflite_schema::Padding::VALID;
    b.op(BuiltinOperator::CONV_2D, {x, w, bias}, {y}, o);
    b.output(y);
  }
  return b.finish();
}

// cat [1, 68]: the concat on axis 1 of x [1, 4] times 1, 2, ..., 17.
ModelBytes concat17_onnx() {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 4});
  std::vector<std::string> parts;
  for (int k = 0; k < 17; ++k) {
    b.initializer(tensor<float>(fmt::format("k{}", k), {}, {static_cast<float>(k + 1)}));
    parts.push_back(fmt::format("m{}", k));
    b.node("Mul", {"x", fmt::format("k{}", k)}, {parts.back()});
  }
  b.node("Concat", parts, {"cat"}, {attribute("axis", std::int64_t{1})});
  b.output("cat");
  return b.finish();
}

ModelBytes concat17_tflite() {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  std::vector<std::int32_t> parts;
  for (int k = 0; k < 17; ++k) {
    const int factor = b.constant<float>(fmt::format("k{}", k), {1}, {static_cast<float>(k + 1)});
    parts.push_back(b.tensor(fmt::format("m{}", k), TensorType::FLOAT32, {1, 4}));
    b.op(BuiltinOperator::MUL, {x, factor}, {parts.back()}, tflite_schema::MulOptionsT{});
  }
  const int cat = b.tensor("cat", TensorType::FLOAT32, {1, 68});
  tflite_schema::ConcatenationOptionsT o;
  o.axis = 1;
  b.op(BuiltinOperator::CONCATENATION, parts, {cat}, o);
  b.output(cat);
  return b.finish();
}

// y = DequantizeLinear(QLinearMatMul(QuantizeLinear(x [1, 1, 4, 5]), w [5, 3])) [1, 1, 4, 3]: the
// product reads q through a reshape that drops its leading 1s (q_ks_matmul_reshape). The grids
// are of scales that binary fractions hold, so that the values computed here are the file's.
const std::vector<std::int8_t> kMatmulW = {3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9};

ModelBytes qlinear_matmul_batched_onnx() {
  ONNXModelBuilder b;
  b.input("x", TP::FLOAT, {1, 1, 4, 5});
  b.initializer(tensor<float>("sx", {}, {0.015625f}));
  b.initializer(tensor<std::int8_t>("zx", {}, {3}));
  b.initializer(tensor<std::int8_t>("w", {5, 3}, kMatmulW));
  b.initializer(tensor<float>("sw", {}, {0.125f}));
  b.initializer(tensor<std::int8_t>("zw", {}, {0}));
  b.initializer(tensor<float>("sy", {}, {0.03125f}));
  b.initializer(tensor<std::int8_t>("zy", {}, {-2}));
  b.node("QuantizeLinear", {"x", "sx", "zx"}, {"q"});
  b.node("QLinearMatMul", {"q", "sx", "zx", "w", "sw", "zw", "sy", "zy"}, {"mq"});
  b.node("DequantizeLinear", {"mq", "sy", "zy"}, {"y"});
  b.output("y");
  return b.finish();
}

// What that model computes from x.
NdArray qlinear_matmul_batched_values(const NdArray& x) {
  const auto on_grid = [](const NdArray& v, double scale, double zero) {
    return clip(add(round_half_even(divide(v, NdArray::scalar(dtypes::float64, scale))),
                    NdArray::scalar(dtypes::float64, zero)),
                -128, 127);
  };
  const auto real = [](const NdArray& q, double scale, double zero) {
    return multiply(subtract(q, NdArray::scalar(dtypes::float64, zero)), NdArray::scalar(dtypes::float64, scale));
  };
  std::vector<double> w(kMatmulW.begin(), kMatmulW.end());
  const NdArray product = matmul(real(on_grid(astype(x, dtypes::float64), 0.015625, 3), 0.015625, 3),
                                 real(NdArray::from_vector(w, Shape{5, 3}), 0.125, 0));
  return real(on_grid(product, 0.03125, -2), 0.03125, -2);
}

TEST(OutputNames, NamesTheConverterMakesGiveWayToTheNamesAsked) {
  enum class Model { shared_filter, concat17, qlinear_matmul };
  struct Case {
    const char* what;
    const char* file;
    std::function<ModelBytes()> build;
    Model model;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> outputs;  // the file's output names, in the model's order
    std::string ext_constant;          // a constant layer the file holds, of the value 1
  };
  const std::vector<Case> cases = {
      {"ONNX, the filter copy's name for an output", "m.onnx", shared_filter_onnx, Model::shared_filter,
       {"--output-names", "w_copy1,q"}, "x", {"w_copy1", "q"}, ""},
      {"ONNX, the bias and filter copies' names for the outputs", "m.onnx", shared_filter_onnx, Model::shared_filter,
       {"--output-names", "b_copy1,w_copy1"}, "x", {"b_copy1", "w_copy1"}, ""},
      {"ONNX, the filter copy's name for the input", "m.onnx", shared_filter_onnx, Model::shared_filter,
       {"--input-names", "w_copy1"}, "w_copy1", {"c1", "c2"}, ""},
      {"ONNX, the filter copy's name for an extra constant", "m.onnx", shared_filter_onnx, Model::shared_filter,
       {"--ext-constant", "w_copy1=1"}, "x", {"c1", "c2"}, "w_copy1"},
      {"ONNX, a concat part's name for the output", "m.onnx", concat17_onnx, Model::concat17,
       {"--output-names", "cat_split_0"}, "x", {"cat_split_0"}, ""},
      {"ONNX, a concat part's name for an extra constant", "m.onnx", concat17_onnx, Model::concat17,
       {"--ext-constant", "cat_split_0=1"}, "x", {"cat"}, "cat_split_0"},
      {"TFLite, the filter copy's name for an output", "m.tflite", shared_filter_tflite, Model::shared_filter,
       {"--output-names", "w_copy1,b_copy1"}, "x", {"w_copy1", "b_copy1"}, ""},
      {"TFLite, a concat part's name for the output", "m.tflite", concat17_tflite, Model::concat17,
       {"--output-names", "cat_split_0"}, "x", {"cat_split_0"}, ""},
      {"ONNX, the name of a QLinearMatMul operand's reshape for the output", "m.onnx", qlinear_matmul_batched_onnx,
       Model::qlinear_matmul, {"--output-names", "q_ks_matmul_reshape"}, "x", {"q_ks_matmul_reshape"}, ""},
      {"ONNX, the name of a QLinearMatMul operand's reshape for the input", "m.onnx", qlinear_matmul_batched_onnx,
       Model::qlinear_matmul, {"--input-names", "q_ks_matmul_reshape"}, "q_ks_matmul_reshape", {"y"}, ""},
      {"ONNX, the name of a QLinearMatMul operand's reshape for an extra constant", "m.onnx",
       qlinear_matmul_batched_onnx, Model::qlinear_matmul, {"--ext-constant", "q_ks_matmul_reshape=1"}, "x", {"y"},
       "q_ks_matmul_reshape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string model = write_bytes(dir / c.file, c.build());
    // The steps that make the names run (shared_const_split, concatN), and the file that runs
    // none of them computes the same.
    const ConvertedModel converted = convert_each_pass_skipped(model, c.args);
    ASSERT_TRUE(converted.converted) << converted.error;
    QnfEvaluator e(converted.file);
    ASSERT_EQ(e.inputs().size(), 1u);
    EXPECT_EQ(e.inputs()[0].name, c.input);
    std::vector<std::string> outputs;
    for (const auto& port : e.outputs()) outputs.push_back(port.name);
    EXPECT_EQ(outputs, c.outputs);
    const qnfx::Model* m = verified_model(converted.file);
    ASSERT_NE(m, nullptr);
    std::multiset<std::string> names;
    for (const auto* layer : *m->Layers()) names.insert(layer->Name()->str());
    for (const auto& name : names) EXPECT_EQ(names.count(name), 1u) << "two layers named " << name;
    if (!c.ext_constant.empty()) {
      const qnfx::Layer* constant = layer_named(*m, c.ext_constant);
      ASSERT_NE(constant, nullptr);
      EXPECT_EQ(float_data(*constant), std::vector<float>{1});
    }
    const std::map<std::string, NdArray> feed = seeded_inputs(e, 7);
    const auto out = e.run(feed);
    const NdArray& x = feed.at(c.input);
    if (c.model == Model::qlinear_matmul) {
      EXPECT_EQ(compare_arrays(c.outputs[0], out.at(c.outputs[0]).real, qlinear_matmul_batched_values(x), {}), "");
      continue;
    }
    if (c.model == Model::concat17) {
      std::vector<double> cat;
      for (int k = 0; k < 17; ++k) {
        for (std::int64_t i = 0; i < 4; ++i) cat.push_back((k + 1) * x.get_double(i));
      }
      EXPECT_EQ(compare_arrays(c.outputs[0], out.at(c.outputs[0]).real, NdArray::from_vector(cat, Shape{1, 68}), {}),
                "");
      continue;
    }
    // The convolutions read x as the file holds it: NHWC (the TFLite model's, or the ONNX
    // model's laid out by the reader) or NCHW.
    const bool nhwc = x.shape() == Shape{1, 4, 4, 2};
    const NdArray x_nchw = nhwc ? transpose(x, {0, 3, 1, 2}) : x;
    for (std::size_t k = 0; k < 2; ++k) {
      const NdArray y = pointwise_conv(x_nchw, kSharedW, kSharedB, false, k == 0 ? 1 : 2);
      EXPECT_EQ(compare_arrays(c.outputs[k], out.at(c.outputs[k]).real, nhwc ? transpose(y, {0, 2, 3, 1}) : y, {}), "");
    }
  }
}


// A TFLite model may give two tensors one name; the reader then names the repeats. The model's
// own names stay theirs even where the host asks one for a boundary: an input delivered as an
// output too, named after itself by --output-names, stays the input of that name (it became
// x_1, the output x, a file of two tensors where the model has one).
TEST(OutputNames, AnInputAskedUnderItsOwnNameKeepsItWhereTheModelRepeatsATensorName) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 4});
  const int r1 = b.tensor("r", TensorType::FLOAT32, {1, 4});
  const int r2 = b.tensor("r", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::RELU, {x}, {r1});
  b.op(BuiltinOperator::TANH, {r1}, {r2});
  b.output(x);
  b.output(r1);
  b.output(r2);
  TempDir dir;
  const std::string model = write_bytes(dir / "m.tflite", b.finish());
  for (const std::vector<std::string>& asked : {std::vector<std::string>{"x,a,b"}, {"x,r,r_1"}}) {
    SCOPED_TRACE(asked[0]);
    const ConvertedModel converted = convert_each_pass_skipped(model, {"--output-names", asked[0]});
    ASSERT_TRUE(converted.converted) << converted.error;
    QnfEvaluator e(converted.file);
    ASSERT_EQ(e.inputs().size(), 1u);
    EXPECT_EQ(e.inputs()[0].name, "x");
    std::vector<std::string> outputs;
    for (const auto& port : e.outputs()) outputs.push_back(port.name);
    const std::vector<std::string> names = asked[0] == "x,a,b" ? std::vector<std::string>{"x", "a", "b"}
                                                               : std::vector<std::string>{"x", "r", "r_1"};
    EXPECT_EQ(outputs, names);
    const std::map<std::string, NdArray> feed = seeded_inputs(e, 11);
    const auto out = e.run(feed);
    std::vector<double> relu, tanh_of_relu;
    for (const double v : feed.at("x").to_doubles()) {
      relu.push_back(std::max(v, 0.0));
      tanh_of_relu.push_back(std::tanh(std::max(v, 0.0)));
    }
    EXPECT_EQ(compare_arrays("x", out.at("x").real, feed.at("x"), {}), "");
    EXPECT_EQ(compare_arrays(names[1], out.at(names[1]).real, NdArray::from_vector(relu, Shape{1, 4}), {}), "");
    EXPECT_EQ(compare_arrays(names[2], out.at(names[2]).real, NdArray::from_vector(tanh_of_relu, Shape{1, 4}), {}),
              "");
  }
}

}  // namespace
}  // namespace kestrova_qnf
