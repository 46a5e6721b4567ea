// A copy's target held in another layout than the model's: a convolution's filter, which its
// convolutions read laid out for them, and a four-dimensional state held as the NHWC form of
// its source. The copy writes the target in the layout it is held in, and every layer reads it
// as the model gives it. Each model is converted in each format that can write it (the same
// numbers with every pass key skipped: convert_each_pass_skipped) and its file run three times
// in a row against the model run with the target fed: zeros in the first run, the source's
// value of the run before in each later one.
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
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/seeded_values.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

using ::testing::HasSubstr;
using convert_test::compare_run;
using convert_test::conv_nchw;
using convert_test::kCopyRuns;
using convert_test::NamedArrays;
using convert_test::runs_of;
using testsupport::ONNXModelBuilder;
using testsupport::TempDir;
using testsupport::TFLiteModelBuilder;
namespace ts = tflite_schema;
constexpr int FLOAT = onnx::TensorProto::FLOAT;

NdArray seeded(const Shape& shape, std::uint64_t seed) {
  return astype(testsupport::SeededValues(seed).array(shape, -1, 1), dtypes::float64);
}
std::vector<float> floats(const NdArray& a) {
  const NdArray f = astype(a, dtypes::float32);
  const auto v = f.values<float>();
  return {v.begin(), v.end()};
}
std::vector<std::int32_t> dims32(const Shape& shape) { return {shape.begin(), shape.end()}; }
std::string shape_list(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// The model's values in the file's terms: the NHWC form where the converter says the file holds
// the NCHW tensor so.
NdArray in_file_terms(const std::map<std::string, testsupport::Layout>& layouts, const std::string& name,
                      const NdArray& value) {
  const auto it = layouts.find(name);
  return it != layouts.end() && it->second == testsupport::Layout::nhwc_of_nchw ? transpose(value, {0, 2, 3, 1})
                                                                                  : value;
}

// A model with a state: written into a folder, converted with `options`, fed `inputs` (the
// model's terms) in every run; `outputs` gives the model's outputs for the state's value of a
// run (in the model's terms), among them `source`, the copy's source, whose value the next run's
// state takes.
struct StateModel {
  std::string label;
  std::function<std::string(const TempDir& dir)> write;
  std::vector<std::string> options;
  NamedArrays inputs;
  Shape state_shape;
  std::function<NamedArrays(const NdArray& state)> outputs;
  std::string source;
};

// Converts the model and compares kCopyRuns runs of its file with the model's outputs, the state
// zeros in the first run and the source after.
void expect_runs_as_the_model(const StateModel& m) {
  SCOPED_TRACE(m.label);
  TempDir dir;
  const auto converted = convert_test::convert_each_pass_skipped(m.write(dir), m.options);
  NamedArrays fed;
  for (const auto& [name, value] : m.inputs) fed[name] = in_file_terms(converted.input_layouts, name, value);
  const auto runs = runs_of(converted, fed);
  NdArray state = NdArray::zeros(dtypes::float64, m.state_shape);
  for (int run = 1; run <= kCopyRuns; ++run) {
    const NamedArrays model = m.outputs(state);
    NamedArrays want;
    for (const auto& [name, value] : model) want[name] = in_file_terms(converted.output_layouts, name, value);
    EXPECT_EQ(compare_run(runs, run, want), "");
    state = model.at(m.source);
  }
}

std::string onnx_file(const TempDir& dir, const ONNXModelBuilder& b) {
  return convert_test::write_bytes(dir / "m.onnx", b.finish());
}
std::string tflite_file(const TempDir& dir, const TFLiteModelBuilder& b) {
  return convert_test::write_bytes(dir / "m.tflite", b.finish());
}
std::string nnef_folder(const TempDir& dir, const std::string& graph,
                        const std::vector<std::pair<std::string, NdArray>>& variables) {
  testsupport::write_nnef_folder(dir / "m", graph, variables);
  return dir / "m";
}

// ---- a copy into a convolution's filter ------------------------------------------------------

// y = conv(x, W) (padding `pad`, `groups`), W a constant of the model's shape `filter`
// ([O, I / groups, kh, kw]) that the copy writes; the source, one of
// - "tanh": tanh(wi), wi a model input of W's shape, held in the model's order;
// - "linear": a reshape to W's shape of v [1, 4] times a constant matrix, in the model's order;
// - "conv": conv(z, K), a convolution of 1x1 filters K whose result, of W's shape, the file holds
//   as its NHWC form.
struct FilterCopy {
  std::string source;
  Shape filter;
  std::int64_t groups = 1;
  std::int64_t pad = 0;
  bool shared = false;  // a second convolution y2 = conv(x2, W) reads the state too
};

Shape input_shape(const FilterCopy& c) { return {1, c.filter[1] * c.groups, 4, 4}; }
std::vector<testsupport::Dim> dims(const Shape& shape) { return {shape.begin(), shape.end()}; }

// The model's inputs and what it computes, by the names both forms give them.
struct FilterModelValues {
  NamedArrays inputs;
  NdArray lwt, k, w;  // the constant matrix of "linear" [4, numel], K of "conv", W's values
  NdArray source;
};

FilterModelValues filter_values(const FilterCopy& c) {
  FilterModelValues v;
  const Shape& f = c.filter;
  const std::int64_t numel = f[0] * f[1] * f[2] * f[3];
  v.inputs["x"] = seeded(input_shape(c), 31);
  if (c.shared) v.inputs["x2"] = seeded(input_shape(c), 32);
  v.w = seeded(f, 33);
  if (c.source == "tanh") {
    v.inputs["wi"] = seeded(f, 34);
    v.source = tanh(v.inputs["wi"]);
  } else if (c.source == "linear") {
    v.inputs["v"] = seeded({1, 4}, 35);
    v.lwt = seeded({4, numel}, 36);
    v.source = reshape(matmul(v.inputs["v"], v.lwt), f);
  } else {
    v.inputs["z"] = seeded({f[0], 3, f[2], f[3]}, 37);
    v.k = seeded({f[1], 3, 1, 1}, 38);
    v.source = conv_nchw(v.inputs["z"], v.k);
  }
  return v;
}

std::string onnx_filter_model(const TempDir& dir, const FilterCopy& c, const FilterModelValues& v) {
  ONNXModelBuilder b;
  const auto attrs = [&] {
    std::vector<onnx::AttributeProto> a;
    if (c.groups != 1) a.push_back(testsupport::attribute("group", c.groups));
    if (c.pad != 0) a.push_back(testsupport::attribute("pads", std::vector<std::int64_t>(4, c.pad)));
    return a;
  };
  b.input("x", FLOAT, dims(input_shape(c)));
  b.initializer(testsupport::tensor<float>("W", {c.filter.begin(), c.filter.end()}, floats(v.w)));
  b.node("Conv", {"x", "W"}, {"y"}, attrs());
  b.output("y");
  if (c.shared) {
    b.input("x2", FLOAT, dims(input_shape(c)));
    b.node("Conv", {"x2", "W"}, {"y2"}, attrs());
    b.output("y2");
  }
  if (c.source == "tanh") {
    b.input("wi", FLOAT, dims(c.filter));
    b.node("Tanh", {"wi"}, {"src"});
  } else if (c.source == "linear") {
    b.input("v", FLOAT, {1, 4});
    b.initializer(testsupport::tensor<float>("LWT", {4, v.lwt.shape()[1]}, floats(v.lwt)));
    b.initializer(testsupport::tensor<std::int64_t>("shp", {4}, {c.filter.begin(), c.filter.end()}));
    b.node("MatMul", {"v", "LWT"}, {"l"});
    b.node("Reshape", {"l", "shp"}, {"src"});
  } else {
    b.input("z", FLOAT, {c.filter[0], 3, c.filter[2], c.filter[3]});
    b.initializer(testsupport::tensor<float>("K", {c.filter[1], 3, 1, 1}, floats(v.k)));
    b.node("Conv", {"z", "K"}, {"src"});
  }
  b.output("src");
  return onnx_file(dir, b);
}

std::string nnef_filter_model(const TempDir& dir, const FilterCopy& c, const FilterModelValues& v) {
  const Shape x = input_shape(c);
  std::string inputs = "x", body = fmt::format("    x = external<scalar>(shape = {});\n", shape_list(x));
  body += fmt::format("    W = variable<scalar>(shape = {}, label = 'W');\n", shape_list(c.filter));
  const std::string conv_options =
      fmt::format("{}padding = [({}, {}), ({}, {})]", c.groups != 1 ? "groups = 0, " : "", c.pad, c.pad, c.pad, c.pad);
  body += fmt::format("    y = conv(x, W, 0.0, {});\n", conv_options);
  std::string outputs = "y";
  std::vector<std::pair<std::string, NdArray>> variables = {{"W", astype(v.w, dtypes::float32)}};
  if (c.shared) {
    inputs += ", x2";
    outputs += ", y2";
    body += fmt::format("    x2 = external<scalar>(shape = {});\n    y2 = conv(x2, W, 0.0, {});\n", shape_list(x),
                        conv_options);
  }
  if (c.source == "tanh") {
    inputs += ", wi";
    body += fmt::format("    wi = external<scalar>(shape = {});\n    src = tanh(wi);\n", shape_list(c.filter));
  } else if (c.source == "linear") {
    inputs += ", v";
    const std::int64_t numel = v.lwt.shape()[1];
    body += fmt::format(
        "    v = external<scalar>(shape = [1, 4]);\n    lw = variable<scalar>(shape = [{}, 4], label = 'lw');\n"
        "    l = linear(v, lw, 0.0);\n    src = reshape(l, shape = {});\n",
        numel, shape_list(c.filter));
    variables.emplace_back("lw", astype(transpose(v.lwt, {1, 0}), dtypes::float32));
  } else {
    inputs += ", z";
    body += fmt::format(
        "    z = external<scalar>(shape = [{}, 3, {}, {}]);\n    K = variable<scalar>(shape = [{}, 3, 1, 1], label = "
        "'K');\n    src = conv(z, K, 0.0);\n",
        c.filter[0], c.filter[2], c.filter[3], c.filter[1]);
    variables.emplace_back("K", astype(v.k, dtypes::float32));
  }
  outputs += ", src";
  return nnef_folder(dir, fmt::format("version 1.0;\ngraph G( {} ) -> ( {} )\n{{\n{}}}\n", inputs, outputs, body),
                     variables);
}

// The TFLite form of a "tanh" case: NHWC tensors, filters [O, kh, kw, I] (depthwise:
// [1, kh, kw, C]), with the model's values (NCHW above) in those terms.
std::string tflite_filter_model(const TempDir& dir, const FilterCopy& c, const FilterModelValues& v) {
  const bool depthwise = c.groups != 1;
  const Shape filter_perm = depthwise ? Shape{1, 2, 3, 0} : Shape{0, 2, 3, 1};
  TFLiteModelBuilder b;
  const Shape x = transpose(v.inputs.at("x"), {0, 2, 3, 1}).shape();
  const Shape w = transpose(v.w, filter_perm).shape();
  const int xi = b.input("x", ts::TensorType::FLOAT32, dims32(x));
  const int wi = b.input("wi", ts::TensorType::FLOAT32, dims32(w));
  const int wc = b.constant<float>("W", dims32(w), floats(transpose(v.w, filter_perm)));
  const int src = b.tensor("src", ts::TensorType::FLOAT32, dims32(w));
  const int bias = b.constant<float>("B", {static_cast<std::int32_t>(c.filter[0])},
                                     std::vector<float>(static_cast<std::size_t>(c.filter[0]), 0.f));
  const Shape y_shape = transpose(conv_nchw(v.inputs.at("x"), v.w, c.groups), {0, 2, 3, 1}).shape();
  const int y = b.tensor("y", ts::TensorType::FLOAT32, dims32(y_shape));
  if (depthwise) {
    ts::DepthwiseConv2DOptionsT o;
    o.stride_w = o.stride_h = 1;
    o.depth_multiplier = 1;
    o.padding = ts::Padding::VALID;
    b.op(ts::BuiltinOperator::DEPTHWISE_CONV_2D, {xi, wc, bias}, {y}, o);
  } else {
    ts::Conv2DOptionsT o;
    o.stride_w = o.stride_h = 1;
    o.padding = ts::Padding::VALID;
    b.op(ts::BuiltinOperator::CONV_2D, {xi, wc, bias}, {y}, o);
  }
  b.op(ts::BuiltinOperator::TANH, {wi}, {src});
  b.output(y);
  b.output(src);
  return tflite_file(dir, b);
}

// A convolution reads its filter laid out for it ([kh, kw, I, O]; depthwise [kh, kw, C, 1]),
// and the copy writes the state in that layout: its source transposed, from the model's order
// or from the NHWC form of a convolution's result, in every format. The copy wrote the source's
// elements in the order the file held them into the laid-out filter (runs 2 and 3 wrong), and
// refused a pair of one shape in the model whose two layouts differ in extents ("src has the
// shape [3, 2, 3, 3] and W the shape [3, 3, 2, 3]").
TEST(CopyStateLayout, ACopyIntoAConvolutionsFilterWritesTheLayoutTheFilterIsHeldIn) {
  const std::vector<FilterCopy> cases = {
      {.source = "linear", .filter = {2, 2, 2, 2}},
      {.source = "tanh", .filter = {3, 2, 3, 3}, .pad = 1},
      {.source = "conv", .filter = {2, 2, 2, 2}},
      {.source = "conv", .filter = {3, 2, 2, 2}},
      {.source = "tanh", .filter = {3, 2, 2, 3}},
      {.source = "tanh", .filter = {3, 2, 2, 2}, .shared = true},
      {.source = "tanh", .filter = {3, 1, 2, 2}, .groups = 3},
  };
  for (const FilterCopy& c : cases) {
    const FilterModelValues v = filter_values(c);
    const auto outputs = [&](const NdArray& state) {
      NamedArrays out{{"y", conv_nchw(v.inputs.at("x"), state, c.groups, c.pad)}, {"src", v.source}};
      if (c.shared) out["y2"] = conv_nchw(v.inputs.at("x2"), state, c.groups, c.pad);
      return out;
    };
    const std::string label = fmt::format("a {} source of {}{}{}", c.source, shape_list(c.filter),
                                          c.groups != 1 ? ", depthwise" : "", c.shared ? ", shared" : "");
    const std::vector<std::string> options = {"--copy-layers", "src:W"};
    expect_runs_as_the_model({"ONNX, " + label, [&](const TempDir& dir) { return onnx_filter_model(dir, c, v); },
                              options, v.inputs, c.filter, outputs, "src"});
    expect_runs_as_the_model({"NNEF, " + label, [&](const TempDir& dir) { return nnef_filter_model(dir, c, v); },
                              options, v.inputs, c.filter, outputs, "src"});
    if (c.source != "tanh" || c.shared || c.pad != 0) continue;
    // TFLite's terms: NHWC, the filter [O, kh, kw, I] ([1, kh, kw, C] depthwise).
    const Shape filter_perm = c.groups != 1 ? Shape{1, 2, 3, 0} : Shape{0, 2, 3, 1};
    const Shape back = c.groups != 1 ? Shape{3, 0, 1, 2} : Shape{0, 3, 1, 2};
    NamedArrays inputs = {{"x", transpose(v.inputs.at("x"), {0, 2, 3, 1})},
                          {"wi", transpose(v.inputs.at("wi"), filter_perm)}};
    expect_runs_as_the_model(
        {"TFLite, " + label, [&](const TempDir& dir) { return tflite_filter_model(dir, c, v); }, options, inputs,
         transpose(v.w, filter_perm).shape(),
         [&](const NdArray& state) {
           return NamedArrays{
               {"y", transpose(conv_nchw(v.inputs.at("x"), transpose(state, back), c.groups), {0, 2, 3, 1})},
               {"src", transpose(v.source, filter_perm)}};
         },
         "src"});
  }
}

// A pair of two shapes in the model is refused, also where the two layouts the file holds them
// in agree: a source of the filter's laid-out shape [1, 1, 2, 3] for the filter [3, 2, 1, 1].
TEST(CopyStateLayout, APairOfTwoShapesInTheModelIsRefusedWhereTheLayoutsAgree) {
  TempDir dir;
  ONNXModelBuilder b;
  b.input("x", FLOAT, {1, 2, 2, 2});
  b.input("wi", FLOAT, {1, 1, 2, 3});
  b.initializer(testsupport::tensor<float>("W", {3, 2, 1, 1}, {0.5f, -1.f, 0.25f, 2.f, -0.5f, 1.5f}));
  b.node("Conv", {"x", "W"}, {"y"});
  b.node("Tanh", {"wi"}, {"src"});
  b.output("y");
  b.output("src");
  const auto converted = testsupport::convert_model(onnx_file(dir, b), {"--copy-layers", "src:W"});
  EXPECT_EQ(converted.error,
            "ValueError: copy_layers (--copy-layers src:W) cannot be applied: src has the shape [1, 1, 2, 3] and W the "
            "shape [3, 2, 1, 1]");
}

// ---- a state held as the NHWC form of its source ---------------------------------------------

// s = conv(x, w) [1, 3, 3, 3] (its NHWC form in the file) is copied into the constant c, which
// the file holds in that form too; a layer that reads c in the model's order (a Flatten, a
// Reshape, a Transpose) reads it through the transposition back to NCHW: y = 2 · flatten(c) (or
// c transposed), c zeros in the first run and s after. The extents are all 3, so that only the
// values tell which way the state is read.
TEST(CopyStateLayout, AStateHeldInNhwcIsReadInTheModelsOrder) {
  const NdArray x = seeded({1, 3, 3, 3}, 41), w = seeded({3, 3, 1, 1}, 42);
  const NdArray s = conv_nchw(x, w);
  const NdArray two = NdArray::scalar(dtypes::float64, 2);
  struct Reader {
    std::string label;
    std::function<void(ONNXModelBuilder&)> add;  // reads c, gives r
    std::string nnef;                             // the NNEF statement of r (empty: no twin)
    std::function<NdArray(const NdArray&)> value;
  };
  const auto flat = [&](const NdArray& c) { return multiply(two, reshape(c, {1, 27})); };
  const std::vector<Reader> readers = {
      {"a Flatten", [](ONNXModelBuilder& b) { b.node("Flatten", {"c"}, {"r"}, {testsupport::attribute("axis", 1)}); },
       "", flat},
      {"a Reshape",
       [](ONNXModelBuilder& b) {
         b.initializer(testsupport::tensor<std::int64_t>("flat", {2}, {1, 27}));
         b.node("Reshape", {"c", "flat"}, {"r"});
       },
       "r = reshape(c, shape = [1, 27]);", flat},
      {"a Transpose",
       [](ONNXModelBuilder& b) {
         b.node("Transpose", {"c"}, {"r"}, {testsupport::attribute("perm", std::vector<std::int64_t>{0, 1, 3, 2})});
       },
       "r = transpose(c, axes = [0, 1, 3, 2]);",
       [&](const NdArray& c) { return multiply(two, transpose(c, {0, 1, 3, 2})); }},
  };
  for (const Reader& reader : readers) {
    const auto outputs = [&](const NdArray& state) { return NamedArrays{{"y", reader.value(state)}, {"s", s}}; };
    const std::vector<std::string> options = {"--copy-layers", "s:c"};
    expect_runs_as_the_model({"ONNX, " + reader.label,
                              [&](const TempDir& dir) {
                                ONNXModelBuilder b;
                                b.input("x", FLOAT, {1, 3, 3, 3});
                                b.initializer(testsupport::tensor<float>("w", {3, 3, 1, 1}, floats(w)));
                                b.initializer(testsupport::tensor<float>("c", {1, 3, 3, 3}, floats(seeded({1, 3, 3, 3}, 43))));
                                b.initializer(testsupport::tensor<float>("two", {}, {2.f}));
                                b.node("Conv", {"x", "w"}, {"s"});
                                reader.add(b);
                                b.node("Mul", {"r", "two"}, {"y"});
                                b.output("y");
                                b.output("s");
                                return onnx_file(dir, b);
                              },
                              options, {{"x", x}}, {1, 3, 3, 3}, outputs, "s"});
    if (reader.nnef.empty()) continue;
    expect_runs_as_the_model({"NNEF, " + reader.label,
                              [&](const TempDir& dir) {
                                return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( y, s )
{
    x = external<scalar>(shape = [1, 3, 3, 3]);
    w = variable<scalar>(shape = [3, 3, 1, 1], label = 'w');
    c = variable<scalar>(shape = [1, 3, 3, 3], label = 'c');
    s = conv(x, w, 0.0);
    )" + reader.nnef + R"(
    y = mul(r, 2.0);
}
)",
                                                   {{"w", astype(w, dtypes::float32)},
                                                    {"c", astype(seeded({1, 3, 3, 3}, 43), dtypes::float32)}});
                              },
                              options, {{"x", x}}, {1, 3, 3, 3}, outputs, "s"});
  }
}

// The state c above, held in NHWC, delivered as the model output v through the Transpose to NHWC
// that its NHWC form makes a no-op: v keeps its name, a layer of its own on the state's values.
TEST(CopyStateLayout, AStateHeldInNhwcDeliveredThroughItsTransposeToNhwcKeepsTheOutputsName) {
  const NdArray x = seeded({1, 3, 3, 3}, 51), w = seeded({3, 3, 1, 1}, 52);
  const NdArray s = conv_nchw(x, w);
  const auto outputs = [&](const NdArray& state) {
    return NamedArrays{{"v", transpose(state, {0, 2, 3, 1})}, {"s", s}};
  };
  const std::vector<std::string> options = {"--copy-layers", "s:c"};
  expect_runs_as_the_model({"ONNX",
                            [&](const TempDir& dir) {
                              ONNXModelBuilder b;
                              b.input("x", FLOAT, {1, 3, 3, 3});
                              b.initializer(testsupport::tensor<float>("w", {3, 3, 1, 1}, floats(w)));
                              b.initializer(testsupport::tensor<float>("c", {1, 3, 3, 3}, floats(seeded({1, 3, 3, 3}, 53))));
                              b.node("Conv", {"x", "w"}, {"s"});
                              b.node("Transpose", {"c"}, {"v"},
                                     {testsupport::attribute("perm", std::vector<std::int64_t>{0, 2, 3, 1})});
                              b.output("v");
                              b.output("s");
                              return onnx_file(dir, b);
                            },
                            options, {{"x", x}}, {1, 3, 3, 3}, outputs, "s"});
  expect_runs_as_the_model({"NNEF",
                            [&](const TempDir& dir) {
                              return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( v, s )
{
    x = external<scalar>(shape = [1, 3, 3, 3]);
    w = variable<scalar>(shape = [3, 3, 1, 1], label = 'w');
    c = variable<scalar>(shape = [1, 3, 3, 3], label = 'c');
    s = conv(x, w, 0.0);
    v = transpose(c, axes = [0, 2, 3, 1]);
}
)",
                                                 {{"w", astype(w, dtypes::float32)},
                                                  {"c", astype(seeded({1, 3, 3, 3}, 53), dtypes::float32)}});
                            },
                            options, {{"x", x}}, {1, 3, 3, 3}, outputs, "s"});
}

// ---- what a copy carries: one element type on one grid -----------------------------------------

// The copy writes its source's stored elements into its target as they are: a pair the file would
// hold in two types or on two grids is refused naming both, the type options included.
TEST(CopyStateLayout, APairOfTwoElementTypesOrGridsIsRefusedNamingBoth) {
  TempDir dir;
  // y = x + dequantised kq, copied into the int8 kq: float32 into int8.
  ONNXModelBuilder into_int8;
  into_int8.input("x", FLOAT, {1, 4});
  into_int8.initializer(testsupport::tensor<std::int8_t>("kq", {1, 4}, {10, -20, 30, 40}));
  into_int8.initializer(testsupport::tensor<float>("s", {}, {0.05f}));
  into_int8.initializer(testsupport::tensor<std::int8_t>("z", {}, {0}));
  into_int8.node("DequantizeLinear", {"kq", "s", "z"}, {"kd"});
  into_int8.node("Add", {"x", "kd"}, {"y"});
  into_int8.output("y");
  const auto f2i = testsupport::convert_model(onnx_file(dir, into_int8), {"--copy-layers", "y:kq"});
  EXPECT_THAT(f2i.error, HasSubstr("ValueError: copy_layers (--copy-layers y:kq) cannot be applied: y holds float32 "
                                   "values and kq int8 values"));
  // y, a QDQ relu, copied into the float S: one type in the model, int8 on a grid under --output-type int8.
  TempDir dir2;
  ONNXModelBuilder typed;
  typed.input("x", FLOAT, {1, 4});
  typed.initializer(testsupport::tensor<float>("s", {}, {0.05f}));
  typed.initializer(testsupport::tensor<std::int8_t>("z", {}, {0}));
  typed.initializer(testsupport::tensor<float>("S", {1, 4}, {0.5f, -1.f, 0.25f, 2.f}));
  typed.node("QuantizeLinear", {"x", "s", "z"}, {"xq"});
  typed.node("DequantizeLinear", {"xq", "s", "z"}, {"xd"});
  typed.node("Relu", {"xd"}, {"r"});
  typed.node("QuantizeLinear", {"r", "s", "z"}, {"rq"});
  typed.node("DequantizeLinear", {"rq", "s", "z"}, {"y"});
  typed.node("Add", {"xd", "S"}, {"a0"});
  typed.node("QuantizeLinear", {"a0", "s", "z"}, {"aq"});
  typed.node("DequantizeLinear", {"aq", "s", "z"}, {"a"});
  typed.output("y");
  typed.output("a");
  const std::string model = onnx_file(dir2, typed);
  const auto int8_output =
      testsupport::convert_model(model, {"--copy-layers", "y:S", "--output-type", "int8"});
  EXPECT_THAT(int8_output.error, HasSubstr("ValueError: copy_layers (--copy-layers y:S) cannot be applied: y holds int8 "
                                           "values on the grid of scale [0.05"));
  EXPECT_THAT(int8_output.error, HasSubstr("and S float32 values; a copy writes its source's stored elements into its "
                                           "target as they are"));
  // Without the option the pair is float32 on both sides, and the file computes the model: a = x + S with
  // S zeros, then relu(x) (all on the grid of 0.05).
  const NdArray x = NdArray::from_vector<double>({0.5, -1, 0.25, 2}, Shape{1, 4});
  const NdArray relu = maximum(x, NdArray::scalar(dtypes::float64, 0));
  expect_runs_as_the_model({"float32 into float32", [&](const TempDir&) { return model; },
                            {"--copy-layers", "y:S"}, {{"x", x}}, {1, 4},
                            [&](const NdArray& state) { return NamedArrays{{"y", relu}, {"a", add(x, state)}}; },
                            "y"});
}

// Grid-exact values: x on 0.5, the int8 weights on 0.01, so that every product and sum lies on
// the result's grid of 0.005 (no rounding to compare).
NdArray on_grid(const std::vector<double>& steps, double scale, const Shape& shape) {
  std::vector<double> v;
  for (const double s : steps) v.push_back(s * scale);
  return NdArray::from_vector(v, shape);
}

// A state of int8 integers on a grid, written by a source of that type on that grid (the
// model's pair: both int8 on scale 0.01): the state keeps its grid, so the layers that read it
// dequantised read the source's values (the state was plain int8 read × 0.01 while the copy
// wrote the source's values: run 2 gave 0). A matrix of a quantised MatMul, and a quantised
// convolution's filter read through its DequantizeLinear (refused "the dequant layer Wd reads it
// in another form").
TEST(CopyStateLayout, AStateOnAGridIsCopiedOnItsGrid) {
  const NdArray x = on_grid({1, -2, 0, 2, -1, 1, 2, 0}, 0.5, {2, 4});
  const NdArray w_in = on_grid({1, -2, 3, 4, -5, 6, 7, -8, 9, -10, 2, 5}, 0.01, {4, 3});
  {
    const auto write = [&](const TempDir& dir) {
      ONNXModelBuilder b;
      b.input("x", FLOAT, {2, 4});
      b.input("w_in", FLOAT, {4, 3});
      b.initializer(testsupport::tensor<float>("sx", {}, {0.5f}));
      b.initializer(testsupport::tensor<std::int8_t>("zx", {}, {0}));
      b.initializer(testsupport::tensor<float>("sw", {}, {0.01f}));
      b.initializer(testsupport::tensor<std::int8_t>("zw", {}, {0}));
      b.initializer(testsupport::tensor<float>("sy", {}, {0.005f}));
      b.initializer(testsupport::tensor<std::int8_t>("zy", {}, {0}));
      b.initializer(testsupport::tensor<std::int8_t>("Bq", {4, 3}, std::vector<std::int8_t>(12, 3)));
      b.node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"});
      b.node("DequantizeLinear", {"xq", "sx", "zx"}, {"xd"});
      b.node("DequantizeLinear", {"Bq", "sw", "zw"}, {"Bd"});
      b.node("MatMul", {"xd", "Bd"}, {"m"});
      b.node("QuantizeLinear", {"m", "sy", "zy"}, {"mq"});
      b.node("DequantizeLinear", {"mq", "sy", "zy"}, {"y"});
      b.node("QuantizeLinear", {"w_in", "sw", "zw"}, {"wq2"});
      b.node("DequantizeLinear", {"wq2", "sw", "zw"}, {"wd2"});
      b.output("y");
      b.output("wd2");
      return onnx_file(dir, b);
    };
    expect_runs_as_the_model({"a quantised MatMul's matrix", write, {"--copy-layers", "wq2:Bq"},
                              {{"x", x}, {"w_in", w_in}}, {4, 3},
                              [&](const NdArray& state) { return NamedArrays{{"y", matmul(x, state)}, {"wd2", w_in}}; },
                              "wd2"});
  }
  {
    // c = conv(x, dequantised Wq) + dequantised Bq, quantised; Wq [3, 2, 1, 1] int8 on 0.01.
    const NdArray xc = on_grid({1, -2, 0, 2, -1, 1, 2, 0}, 0.5, {1, 2, 2, 2});
    const NdArray wc = on_grid({1, -2, 3, 4, -5, 6}, 0.01, {3, 2, 1, 1});
    const NdArray bias = on_grid({2, -4, 6}, 0.005, {1, 3, 1, 1});
    const auto write = [&](const TempDir& dir) {
      ONNXModelBuilder b;
      b.input("x", FLOAT, {1, 2, 2, 2});
      b.input("w_in", FLOAT, {3, 2, 1, 1});
      b.initializer(testsupport::tensor<float>("sx", {}, {0.5f}));
      b.initializer(testsupport::tensor<std::int8_t>("zx", {}, {0}));
      b.initializer(testsupport::tensor<float>("sw", {}, {0.01f}));
      b.initializer(testsupport::tensor<std::int8_t>("zw", {}, {0}));
      b.initializer(testsupport::tensor<float>("sb", {}, {0.005f}));
      b.initializer(testsupport::tensor<std::int32_t>("zb", {}, {0}));
      b.initializer(testsupport::tensor<float>("sy", {}, {0.005f}));
      b.initializer(testsupport::tensor<std::int8_t>("zy", {}, {0}));
      b.initializer(testsupport::tensor<std::int8_t>("Wq", {3, 2, 1, 1}, {3, 3, 3, 3, 3, 3}));
      b.initializer(testsupport::tensor<std::int32_t>("Bq", {3}, {2, -4, 6}));
      b.node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"});
      b.node("DequantizeLinear", {"xq", "sx", "zx"}, {"xd"});
      b.node("DequantizeLinear", {"Wq", "sw", "zw"}, {"Wd"});
      b.node("DequantizeLinear", {"Bq", "sb", "zb"}, {"Bd"});
      b.node("Conv", {"xd", "Wd", "Bd"}, {"c"});
      b.node("QuantizeLinear", {"c", "sy", "zy"}, {"cq"});
      b.node("DequantizeLinear", {"cq", "sy", "zy"}, {"y"});
      b.node("QuantizeLinear", {"w_in", "sw", "zw"}, {"wq2"});
      b.node("DequantizeLinear", {"wq2", "sw", "zw"}, {"wd2"});
      b.output("y");
      b.output("wd2");
      return onnx_file(dir, b);
    };
    expect_runs_as_the_model({"a quantised convolution's filter", write, {"--copy-layers", "wq2:Wq"},
                              {{"x", xc}, {"w_in", wc}}, {3, 2, 1, 1},
                              [&](const NdArray& state) {
                                return NamedArrays{{"y", add(conv_nchw(xc, state), bias)}, {"wd2", wc}};
                              },
                              "wd2"});
  }
}

// ---- a target the model computes from constants alone ------------------------------------------

// c = a · b of two constants, y = x + c, y2 = x · a; --copy-layers y:c. The model names c as its
// state, which starts as zeros as a constant does: y = x, 2x, 3x in runs 1 to 3, and y2 = x · a in
// each, in every format and with every pass key skipped (const_combine among them: c was refused
// "the target c is a mul layer" in NNEF, and a zero state in ONNX and TFLite).
TEST(CopyStateLayout, ATargetComputedFromConstantsAloneIsTheStateStartingAsZeros) {
  const std::vector<float> a = {0.5f, -1.f, 2.f}, bv = {0.25f, 0.75f, -0.5f};
  const NdArray x = seeded({1, 3}, 51);
  const NdArray av = astype(NdArray::from_vector(a, Shape{1, 3}), dtypes::float64);
  const std::vector<std::pair<std::string, std::function<std::string(const TempDir&)>>> models = {
      {"ONNX",
       [&](const TempDir& dir) {
         ONNXModelBuilder b;
         b.input("x", FLOAT, {1, 3});
         b.initializer(testsupport::tensor<float>("a", {1, 3}, a));
         b.initializer(testsupport::tensor<float>("b", {1, 3}, bv));
         b.node("Mul", {"a", "b"}, {"c"});
         b.node("Add", {"x", "c"}, {"y"});
         b.node("Mul", {"x", "a"}, {"y2"});
         b.output("y");
         b.output("y2");
         return onnx_file(dir, b);
       }},
      {"NNEF",
       [&](const TempDir& dir) {
         return nnef_folder(dir, R"(version 1.0;
graph G( x ) -> ( y, y2 )
{
    x = external<scalar>(shape = [1, 3]);
    a = variable<scalar>(shape = [1, 3], label = 'a');
    b = variable<scalar>(shape = [1, 3], label = 'b');
    c = mul(a, b);
    y = add(x, c);
    y2 = mul(x, a);
}
)",
                            {{"a", NdArray::from_vector(a, Shape{1, 3})}, {"b", NdArray::from_vector(bv, Shape{1, 3})}});
       }},
      {"TFLite",
       [&](const TempDir& dir) {
         TFLiteModelBuilder b;
         const int xi = b.input("x", ts::TensorType::FLOAT32, {1, 3});
         const int ai = b.constant<float>("a", {1, 3}, a);
         const int bi = b.constant<float>("b", {1, 3}, bv);
         const int c = b.tensor("c", ts::TensorType::FLOAT32, {1, 3});
         const int y = b.tensor("y", ts::TensorType::FLOAT32, {1, 3});
         const int y2 = b.tensor("y2", ts::TensorType::FLOAT32, {1, 3});
         b.op(ts::BuiltinOperator::MUL, {ai, bi}, {c}, ts::MulOptionsT());
         b.op(ts::BuiltinOperator::ADD, {xi, c}, {y}, ts::AddOptionsT());
         b.op(ts::BuiltinOperator::MUL, {xi, ai}, {y2}, ts::MulOptionsT());
         b.output(y);
         b.output(y2);
         return tflite_file(dir, b);
       }},
  };
  for (const auto& [format, write] : models) {
    expect_runs_as_the_model({format, write, {"--copy-layers", "y:c"}, {{"x", x}}, {1, 3},
                              [&](const NdArray& state) {
                                return NamedArrays{{"y", add(x, state)}, {"y2", multiply(x, av)}};
                              },
                              "y"});
  }
}

}  // namespace
}  // namespace kestrova_qnf
