// ZIdud IR models through qnf-convert: a padded conv feeding a chain of tensor-shape
// operators, a GRU and a detection head, each giving a file that passes the QNF verifier
// with the layers, operands and data the model asks for; small models whose converted
// numbers are compared with references computed from their weights; and the warnings and
// refusals a user sees.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <fstream>
#include <functional>

#include "convert_test_support.hpp"
#include "testsupport/seeded_values.hpp"
#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zidud_layer_models.hpp"

namespace kestrova_qnf {
namespace {

using namespace convert_test;
using Ints = std::vector<std::int64_t>;
using Names = std::vector<std::string>;

std::vector<float> as_floats(const NdArray& a) {
  const auto v = a.to_doubles();
  return {v.begin(), v.end()};
}

// The float values of the IR constant `name` of a builder's graph.
std::vector<float> ir_constant(testsupport::ZIdudModelBuilder& b, const std::string& name) {
  for (const auto& node : b.graph().node()) {
    if (node.name() != name) continue;
    const std::string& bytes = node.attr().at("value").tensor().tensor_content();
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
  ADD_FAILURE() << "no IR constant " << name;
  return {};
}

// DataInput [1, 8, 8, 4] -> Pad -> Conv -> Split (2) -> Concat (swapped halves) -> Transpose
// -> Reshape: the conv takes the pad's amounts over, so no pad layer is written, and every
// other node becomes one layer with the operands and parameters of its IR node.
TEST(ZIdudEndToEnd, APaddedConvFeedingTensorShapeOperators) {
  for (const bool weights : {true, false}) {
    SCOPED_TRACE(weights ? "with weights" : "without weights");
    testsupport::TempDir dir;
    const std::string prefix = dir / "m";
    testsupport::zidud_pad_conv_chain(weights).write(prefix);
    const Conversion r = qnf_convert({prefix, "-o", prefix + ".qnf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.warnings.find("No weights were found") != std::string::npos, !weights);
    const qnfx::Model* m = verified_model(r.file);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(layer_list(*m), (Names{"input image", "constant conv_filter", "constant conv_bias", "conv2d conv",
                                     "slice split", "slice split:1", "concat concat", "shuffle transpose",
                                     "reshape flat"}));
    ASSERT_EQ(m->Outputs()->size(), 1u);
    EXPECT_EQ(m->Layers()->Get(m->Outputs()->Get(0))->Name()->str(), "flat");

    const qnfx::Layer& conv = *layer_named(*m, "conv");
    EXPECT_EQ(input_names(*m, conv), (Names{"image", "conv_filter", "conv_bias"}));
    EXPECT_EQ(param_values(conv, "head"), (Ints{0, 1, 1, 0}));
    EXPECT_EQ(param_values(conv, "tail"), (Ints{0, 1, 1, 0}));
    EXPECT_EQ(param_values(conv, "strides"), (Ints{1, 1, 1, 1}));
    if (weights) {
      EXPECT_EQ(float_data(*layer_named(*m, "conv_filter")), as_floats(testsupport::zidud_pad_conv_filter()));
      EXPECT_EQ(float_data(*layer_named(*m, "conv_bias")), as_floats(testsupport::zidud_pad_conv_bias()));
    }
    const qnfx::Layer& first = *layer_named(*m, "split");
    const qnfx::Layer& second = *layer_named(*m, "split:1");
    EXPECT_EQ(input_names(*m, first), Names{"conv"});
    EXPECT_EQ(param_values(first, "head"), (Ints{0, 0, 0, 0}));
    EXPECT_EQ(param_values(first, "tail"), (Ints{1, 8, 8, 3}));
    EXPECT_EQ(param_values(second, "head"), (Ints{0, 0, 0, 3}));
    EXPECT_EQ(param_values(second, "tail"), (Ints{1, 8, 8, 6}));
    const qnfx::Layer& concat = *layer_named(*m, "concat");
    EXPECT_EQ(input_names(*m, concat), (Names{"split:1", "split"}));
    EXPECT_EQ(param_values(*layer_named(*m, "transpose"), "axes"), (Ints{0, 3, 1, 2}));
    EXPECT_EQ(param_values(*layer_named(*m, "flat"), "shape"), (Ints{1, 384}));
  }
}

// The GRU's parameter blob, split into its six operands, reaches the file: the new gate's
// input weights transposed ([in, u]) and its two biases apart.
TEST(ZIdudEndToEnd, AGruLayerWithItsWeights) {
  testsupport::TempDir dir;
  const std::string prefix = dir / "gru";
  auto model = testsupport::zidud_gru_model();
  model.write(prefix);
  const Conversion r = qnf_convert({prefix, "-o", prefix + ".qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const qnfx::Model* m = verified_model(r.file);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(layer_counts(*m), (std::map<std::string, int>{
                                  {"input", 1}, {"variable", 1}, {"constant", 6}, {"gru", 1}, {"tanh", 1}}));
  const qnfx::Layer& gru = *layer_named(*m, "gru");
  EXPECT_EQ(input_names(*m, gru),
            (Names{"seq", "state", "gru_w_ir", "gru_b_ir", "gru_w_h", "gru_b_wh", "gru_r_h", "gru_b_rh"}));
  ASSERT_NE(gru.Shape(), nullptr);
  EXPECT_EQ(Ints(gru.Shape()->begin(), gru.Shape()->end()), (Ints{5, 1, 4}));
  // 3 input features, 4 units: W_r, W_z, W_n [4, 3] from 0, 12, 24; R_* [4, 4] from 36;
  // the biases bW_r, bW_z, bW_n, bR_r, bR_z, bR_n [4] from 84.
  const std::vector<float> blob = ir_constant(model, "blob");
  ASSERT_EQ(blob.size(), 108u);
  std::vector<float> w_h;  // [in, u]: W_n transposed
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) w_h.push_back(blob[static_cast<std::size_t>(24 + j * 3 + i)]);
  }
  EXPECT_EQ(float_data(*layer_named(*m, "gru_w_h")), w_h);
  EXPECT_EQ(float_data(*layer_named(*m, "gru_b_wh")), std::vector<float>(blob.begin() + 92, blob.begin() + 96));
  EXPECT_EQ(float_data(*layer_named(*m, "gru_b_rh")), std::vector<float>(blob.begin() + 104, blob.end()));
  EXPECT_EQ(float_data(*layer_named(*m, "state")), std::vector<float>(4, 0.0f));
}

// The detection head's box decoding is written as layers; the outputs are the scores and
// the decoded corners.
TEST(ZIdudEndToEnd, ADetectionHeadDecodesItsBoxesInLayers) {
  testsupport::TempDir dir;
  const std::string prefix = dir / "ssd";
  testsupport::zidud_detection_model().write(prefix);
  const Conversion r = qnf_convert({prefix, "-o", prefix + ".qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const qnfx::Model* m = verified_model(r.file);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(layer_counts(*m), (std::map<std::string, int>{{"input", 2},
                                                          {"constant", 8},
                                                          {"slice", 4},
                                                          {"sigmoid", 1},
                                                          {"multiply", 6},
                                                          {"add", 4},
                                                          {"subtract", 2},
                                                          {"exp", 2},
                                                          {"concat", 1}}));
  Names outputs;
  for (const auto i : *m->Outputs()) outputs.push_back(m->Layers()->Get(i)->Name()->str());
  EXPECT_EQ(outputs, (Names{"scores", "ssd_post_process_corner_concat"}));
  const qnfx::Layer& corners = *layer_named(*m, "ssd_post_process_corner_concat");
  EXPECT_EQ(input_names(*m, corners), (Names{"ssd_post_process_ymin", "ssd_post_process_xmin",
                                             "ssd_post_process_ymax", "ssd_post_process_xmax"}));
  ASSERT_NE(corners.Shape(), nullptr);
  EXPECT_EQ(Ints(corners.Shape()->begin(), corners.Shape()->end()), (Ints{1, 3, 4}));
  // Anchor heights 0.2, 0.1, 0.5 (entry 2 of each anchor) halve into the half-size constant.
  EXPECT_EQ(float_data(*layer_named(*m, "ssd_post_process_h_half_size")), (std::vector<float>{0.1f, 0.05f, 0.25f}));
}

// ---- converted models on their numbers --------------------------------------------
//
// Each model is converted as qnf-convert converts it, the file evaluated with the reference
// evaluator, and its outputs compared with references computed here from the model's own
// weights and inputs.

using testsupport::ZIdudModelBuilder;

// Seeded float32 values in [lo, hi).
NdArray seeded(const Shape& shape, std::uint64_t seed, float lo = -1, float hi = 1) {
  testsupport::SeededValues values(seed);
  return values.array(shape, lo, hi);
}

std::vector<float> floats_of(const NdArray& a) {
  const auto v = a.values<float>();
  return {v.begin(), v.end()};
}

// A model input of a fixed shape (the batch recorded too, not as -1).
void fixed_input(ZIdudModelBuilder& b, const std::string& name, const IntList& shape) {
  testsupport::set_output_shapes(b.data_input(name, shape), {shape});
}

// Sets a node's recorded output shape.
void set_output_shapes_of(zidud_ir::NodeDef& node, const IntList& shape) { testsupport::set_output_shapes(node, {shape}); }

// Converts the builder's model and evaluates the file on `inputs`: the outputs by name, or
// the conversion's error (a test failure).
std::map<std::string, NdArray> run_zidud(ZIdudModelBuilder& b, const std::map<std::string, NdArray>& inputs) {
  testsupport::TempDir dir;
  b.write(dir / "m");
  const testsupport::ConvertedModel converted = convert_test::convert_each_pass_skipped(dir / "m");
  if (!converted.converted) {
    ADD_FAILURE() << "not converted: " << converted.error;
    return {};
  }
  testsupport::QnfEvaluator e(converted.file);
  std::map<std::string, NdArray> out;
  for (auto& [name, value] : e.run(inputs)) out[name] = value.real;
  return out;
}

std::string compare(const std::map<std::string, NdArray>& got, const std::string& name, const NdArray& want,
                    bool exact_shape = false) {
  const auto it = got.find(name);
  if (it == got.end()) return "no output " + name + "\n";
  testsupport::Tolerance tolerance{1e-5, 1e-4};
  tolerance.exact_shape = exact_shape;
  return testsupport::compare_arrays(name, it->second, want, tolerance);
}
// The same, the shape too: [1, 4, 3] is not [4, 3].
std::string compare_exact(const std::map<std::string, NdArray>& got, const std::string& name, const NdArray& want) {
  return compare(got, name, want, true);
}

// Row-major index helpers over a shape.
std::int64_t at(const Shape& shape, std::initializer_list<std::int64_t> index) {
  std::int64_t flat = 0;
  std::size_t d = 0;
  for (const auto i : index) flat = flat * shape[d++] + i;
  return flat;
}

double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// A Mean over every axis without keep_dims is a tensor of rank 0, and so is its sum with a
// scalar constant: the file delivers [] for both (not [1]), the relu of the mean of all
// entries and that mean plus 1.5.
TEST(ZIdudNumbers, AMeanOverEveryAxisAndItsSumWithAScalarAreOfRankZero) {
  ZIdudModelBuilder b;
  fixed_input(b, "x", {3, 2});
  b.const_int("axes", {2}, std::vector<std::int32_t>{0, 1});
  testsupport::set_attr_bool(b.op("m", "Mean", {"x", "axes"}, {}), "keep_dims", false);
  b.const_float("c", {}, {1.5f});
  b.op("s", "Add", {"m", "c"}, {});
  b.op("n", "Relu", {"m"}, {});
  const NdArray x = seeded({3, 2}, 61);
  const auto got = run_zidud(b, {{"x", x}});
  double total = 0;
  for (const float v : floats_of(x)) total += v;
  for (const auto& [name, want] : {std::pair{"n", std::max(0.0, total / 6)}, std::pair{"s", total / 6 + 1.5}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    EXPECT_EQ(got.at(name).shape(), Shape{});
    ASSERT_EQ(got.at(name).size(), 1);
    EXPECT_NEAR(got.at(name).get_double(0), want, 1e-6);
  }
}

// The steps [T, B, u] of a GRU as the parameter blob's layer defines it (W_r, W_z, W_n [u,
// in], R_r, R_z, R_n [u, u], then the biases bW_r, bW_z, bW_n, bR_r, bR_z, bR_n) from the
// initial state h0 [1, B, u] over x [T, B, in]. A GRU that takes its input as it is (in = u)
// has no W_g in its blob: its gates add the input itself.
std::vector<double> gru_reference(const NdArray& blob, const NdArray& h0, const NdArray& x, std::int64_t u,
                                  bool skip_input = false) {
  const std::int64_t T = x.shape()[0], B = x.shape()[1], in = x.shape()[2];
  const auto w = blob.to_doubles();
  const std::int64_t inputs_end = skip_input ? 0 : 3 * u * in;
  auto W = [&](int gate, std::int64_t j, std::int64_t i) {
    if (skip_input) return i == j ? 1.0 : 0.0;
    return w[static_cast<std::size_t>(gate * u * in + j * in + i)];
  };
  auto R = [&](int gate, std::int64_t j, std::int64_t k) {
    return w[static_cast<std::size_t>(inputs_end + gate * u * u + j * u + k)];
  };
  auto bias = [&](int which, std::int64_t j) { return w[static_cast<std::size_t>(inputs_end + 3 * u * u + which * u + j)]; };
  std::vector<double> h = h0.to_doubles();
  const auto xs = x.to_doubles();
  std::vector<double> steps;
  for (std::int64_t t = 0; t < T; ++t) {
    std::vector<double> next(h.size());
    for (std::int64_t n = 0; n < B; ++n) {
      for (std::int64_t j = 0; j < u; ++j) {
        double gate[3], recurrent[3];
        for (int g = 0; g < 3; ++g) {
          gate[g] = bias(g, j);
          recurrent[g] = bias(3 + g, j);
          for (std::int64_t i = 0; i < in; ++i) gate[g] += W(g, j, i) * xs[static_cast<std::size_t>((t * B + n) * in + i)];
          for (std::int64_t k = 0; k < u; ++k) recurrent[g] += R(g, j, k) * h[static_cast<std::size_t>(n * u + k)];
        }
        const double r = sigmoid(gate[0] + recurrent[0]);
        const double z = sigmoid(gate[1] + recurrent[1]);
        const double candidate = std::tanh(gate[2] + r * recurrent[2]);
        next[static_cast<std::size_t>(n * u + j)] = (1 - z) * candidate + z * h[static_cast<std::size_t>(n * u + j)];
      }
    }
    h = next;
    steps.insert(steps.end(), h.begin(), h.end());
  }
  return steps;
}

// A consumer of a GRU's final state ("g:1") reads [1, B, u], the state after the last step,
// while a consumer of "g" reads the whole sequence [T, B, u].
TEST(ZIdudNumbers, AGruFinalStateConsumerReadsTheLastStep) {
  constexpr std::int64_t T = 5, B = 2, in = 3, u = 4;
  const NdArray blob = seeded({3 * u * in + 3 * u * u + 6 * u}, 1, -0.5f, 0.5f);
  const NdArray h0 = seeded({1, B, u}, 2);
  const NdArray x = seeded({T, B, in}, 3);
  ZIdudModelBuilder b;
  fixed_input(b, "seq", {T, B, in});
  b.const_float("state", {1, B, u}, floats_of(h0));
  b.const_float("blob", blob.shape(), floats_of(blob));
  b.const_float("unused", {1}, {0});
  auto& gru = b.op("gru", "CudnnRNN", {"seq", "state", "unused", "blob"}, {T, B, u});
  testsupport::set_attr_string(gru, "rnn_mode", "gru");
  b.op("all_steps", "Relu", {"gru"}, {T, B, u});
  b.op("last", "Tanh", {"gru:1"}, {1, B, u});

  const std::vector<double> steps = gru_reference(blob, h0, x, u);
  std::vector<double> relu_steps = steps, tanh_last(steps.end() - B * u, steps.end());
  for (auto& v : relu_steps) v = std::max(v, 0.0);
  for (auto& v : tanh_last) v = std::tanh(v);

  const auto got = run_zidud(b, {{"seq", x}});
  EXPECT_EQ(compare(got, "all_steps", NdArray::from_vector(relu_steps, Shape{T, B, u})), "");
  EXPECT_EQ(compare(got, "last", NdArray::from_vector(tanh_last, Shape{1, B, u})), "");
}

// A GRU whose "input_mode" is skip_input has no input weights: its gates take the input as
// it is (as many input features as units), and its blob holds the recurrent weights and the
// biases alone. So does one whose input_mode auto_select meets such a blob. Either computes
// the GRU's numbers, where the blob was refused as fitting no hidden size.
TEST(ZIdudNumbers, AGruThatTakesItsInputAsItIs) {
  constexpr std::int64_t T = 4, B = 2, u = 3;
  const NdArray blob = seeded({3 * u * u + 6 * u}, 31, -0.5f, 0.5f);
  const NdArray h0 = seeded({1, B, u}, 32);
  const NdArray x = seeded({T, B, u}, 33);
  const std::vector<double> steps = gru_reference(blob, h0, x, u, true);
  for (const char* mode : {"skip_input", "auto_select"}) {
    SCOPED_TRACE(mode);
    ZIdudModelBuilder b;
    fixed_input(b, "seq", {T, B, u});
    b.const_float("state", {1, B, u}, floats_of(h0));
    b.const_float("blob", blob.shape(), floats_of(blob));
    auto& gru = b.op("gru", "CudnnRNN", {"seq", "state", "unused", "blob"}, {T, B, u});
    testsupport::set_attr_string(gru, "rnn_mode", "gru");
    testsupport::set_attr_string(gru, "input_mode", mode);
    testsupport::set_attr_string(gru, "direction", "unidirectional");
    b.op("out", "Relu", {"gru"}, {T, B, u});
    std::vector<double> relu_steps = steps;
    for (auto& v : relu_steps) v = std::max(v, 0.0);
    const auto got = run_zidud(b, {{"seq", x}});
    EXPECT_EQ(compare(got, "out", NdArray::from_vector(relu_steps, Shape{T, B, u})), "");
  }
}

// A GRU whose initial state the model gives as a Const h0: the layer's variable, starting
// from h0's values, whether the file lists h0 before the GRU or after it (the walk then
// imports h0 a second time, as a constant): the two listings give one file.
// `--copy-layers h_last:h0` copies the final state into it as into any constant: h0 starts as
// zeros (said on standard error, h0's values being lost), and each run starts from the state
// the run before ended in. Evaluated over three runs on the file's planned memory against the
// GRU's own numbers: without a copy every run starts from h0's values, which no layer of the
// plan may overwrite (Tanh y took h0's blocks, and the second run started from y's bytes).
TEST(ZIdudNumbers, AGruStateGivenAsAConstIsOneVariableWhateverTheListing) {
  constexpr std::int64_t T = 3, B = 1, in = 2, u = 3;
  const NdArray blob = seeded({3 * u * in + 3 * u * u + 6 * u}, 41, -0.5f, 0.5f);
  const NdArray h0 = seeded({1, B, u}, 42);
  const NdArray x = seeded({T, B, in}, 43);
  const auto write = [&](const std::string& prefix, bool state_first) {
    ZIdudModelBuilder b;
    fixed_input(b, "x", {T, B, in});
    if (state_first) b.const_float("h0", {1, B, u}, floats_of(h0));
    b.const_float("blob", blob.shape(), floats_of(blob));
    testsupport::set_attr_string(b.op("g", "CudnnRNN", {"x", "h0", "unused", "blob"}, {T, B, u}), "rnn_mode", "gru");
    b.op("y", "Tanh", {"g"}, {T, B, u});
    b.op("h_last", "Relu", {"g:1"}, {1, B, u});
    if (!state_first) b.const_float("h0", {1, B, u}, floats_of(h0));
    b.write(prefix);
  };
  // y and h_last of one run from the state `h`.
  const auto expected = [&](const NdArray& h) {
    std::vector<double> steps = gru_reference(blob, h, x, u);
    std::vector<double> last(steps.end() - B * u, steps.end());
    for (auto& v : steps) v = std::tanh(v);
    for (auto& v : last) v = std::max(v, 0.0);
    return std::pair{NdArray::from_vector(steps, Shape{T, B, u}), NdArray::from_vector(last, Shape{1, B, u})};
  };
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "--copy-layers h_last:h0" : "no copy");
    testsupport::TempDir dir;
    std::vector<Conversion> converted;
    for (const bool state_first : {true, false}) {
      const std::string prefix = dir / (state_first ? "first" : "last");
      write(prefix, state_first);
      std::vector<std::string> args = {prefix, "-o", prefix + ".qnf"};
      if (copy) args.insert(args.end(), {"--copy-layers", "h_last:h0"});
      converted.push_back(qnf_convert(args));
      ASSERT_EQ(converted.back().status, 0) << converted.back().err;
      const std::string said =
          "WARNING: copy_layers (--copy-layers h_last:h0): the variable h0 starts as zeros; its own values are not "
          "kept, and g reads zeros from it until a run has copied h_last into it\n";
      EXPECT_EQ(converted.back().warnings.find(said) != std::string::npos, copy) << converted.back().warnings;
    }
    expect_one_file(converted[0].file, converted[1].file);
    const qnfx::Model* m = verified_model(converted[0].file);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(layer_counts(*m).at("variable"), 1);
    ASSERT_NE(layer_named(*m, "h0"), nullptr);
    EXPECT_EQ(layer_named(*m, "h0")->Type(), qnfx::Op::variable);

    testsupport::QnfEvaluator e(converted[0].file, testsupport::QnfEvaluator::Memory::planned);
    NdArray state = copy ? NdArray::zeros(dtypes::float64, {1, B, u}) : astype(h0, dtypes::float64);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      const auto [y, h_last] = expected(state);
      const auto got = e.run({{"x", x}});
      std::map<std::string, NdArray> values;
      for (const auto& [name, value] : got) values[name] = value.real;
      EXPECT_EQ(compare_exact(values, "y", y), "");
      EXPECT_EQ(compare_exact(values, "h_last", h_last), "");
      if (copy) state = h_last;
    }
  }
}

// Two GRUs that read one Const initial state h0 (the reader's one variable), over the same
// input with weights of their own: every run on the file's planned memory starts both from
// h0's values.
TEST(ZIdudNumbers, TwoGrusThatShareTheirInitialStateStartFromItInEveryRun) {
  constexpr std::int64_t T = 3, B = 1, in = 2, u = 3;
  const NdArray blob1 = seeded({3 * u * in + 3 * u * u + 6 * u}, 51, -0.5f, 0.5f);
  const NdArray blob2 = seeded({3 * u * in + 3 * u * u + 6 * u}, 52, -0.5f, 0.5f);
  const NdArray h0 = seeded({1, B, u}, 53);
  const NdArray x = seeded({T, B, in}, 54);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {T, B, in});
  b.const_float("h0", {1, B, u}, floats_of(h0));
  b.const_float("blob1", blob1.shape(), floats_of(blob1));
  b.const_float("blob2", blob2.shape(), floats_of(blob2));
  testsupport::set_attr_string(b.op("g1", "CudnnRNN", {"x", "h0", "unused", "blob1"}, {T, B, u}), "rnn_mode", "gru");
  testsupport::set_attr_string(b.op("g2", "CudnnRNN", {"x", "h0", "unused", "blob2"}, {T, B, u}), "rnn_mode", "gru");
  b.op("y1", "Tanh", {"g1"}, {T, B, u});
  b.op("y2", "Tanh", {"g2"}, {T, B, u});
  std::map<std::string, NdArray> want;
  for (const auto& [name, blob] : {std::pair{"y1", &blob1}, std::pair{"y2", &blob2}}) {
    std::vector<double> steps = gru_reference(*blob, h0, x, u);
    for (auto& v : steps) v = std::tanh(v);
    want[name] = NdArray::from_vector(steps, Shape{T, B, u});
  }
  testsupport::TempDir dir;
  b.write(dir / "m");
  const testsupport::ConvertedModel converted = convert_test::convert_each_pass_skipped(dir / "m");
  ASSERT_TRUE(converted.converted) << converted.error;
  testsupport::QnfEvaluator e(converted.file, testsupport::QnfEvaluator::Memory::planned);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    std::map<std::string, NdArray> got;
    for (const auto& [name, value] : e.run({{"x", x}})) got[name] = value.real;
    for (const auto& [name, values] : want) EXPECT_EQ(compare_exact(got, name, values), "");
  }
}

// A GRU whose initial state Const is stored as float64 (DT_FLOAT64: zeros, or values float32
// holds) is narrowed to float32 as a float64 constant is: the file is its float32 twin's, and
// computes the GRU's numbers from that state.
TEST(ZIdudNumbers, AGruStateOfFloat64IsItsFloat32TwinsVariable) {
  constexpr std::int64_t T = 3, B = 1, in = 2, u = 3;
  const NdArray blob = seeded({3 * u * in + 3 * u * u + 6 * u}, 46, -0.5f, 0.5f);
  const NdArray x = seeded({T, B, in}, 47);
  for (const NdArray& h0 : {NdArray::zeros(dtypes::float32, {1, B, u}), seeded({1, B, u}, 48)}) {
    SCOPED_TRACE(Value(h0).repr());
    const std::vector<float> state = floats_of(h0);
    const auto model = [&](bool wide) {
      ZIdudModelBuilder b;
      fixed_input(b, "x", {T, B, in});
      if (wide) {
        b.const_double("h0", {1, B, u}, std::vector<double>(state.begin(), state.end()));
      } else {
        b.const_float("h0", {1, B, u}, state);
      }
      b.const_float("blob", blob.shape(), floats_of(blob));
      testsupport::set_attr_string(b.op("g", "CudnnRNN", {"x", "h0", "unused", "blob"}, {T, B, u}), "rnn_mode",
                                   "gru");
      b.op("y", "Tanh", {"g"}, {T, B, u});
      b.op("h_last", "Relu", {"g:1"}, {1, B, u});
      return b;
    };
    testsupport::TempDir dir;
    std::vector<Conversion> converted;
    for (const bool wide : {false, true}) {
      const std::string prefix = dir / (wide ? "float64" : "float32");
      model(wide).write(prefix);
      converted.push_back(qnf_convert({prefix, "-o", prefix + ".qnf"}));
      ASSERT_EQ(converted.back().status, 0) << converted.back().err;
    }
    expect_one_file(converted[0].file, converted[1].file);

    std::vector<double> steps = gru_reference(blob, h0, x, u);
    std::vector<double> last(steps.end() - B * u, steps.end());
    for (auto& v : steps) v = std::tanh(v);
    for (auto& v : last) v = std::max(v, 0.0);
    ZIdudModelBuilder wide = model(true);
    const auto got = run_zidud(wide, {{"x", x}});
    EXPECT_EQ(compare_exact(got, "y", NdArray::from_vector(steps, Shape{T, B, u})), "");
    EXPECT_EQ(compare_exact(got, "h_last", NdArray::from_vector(last, Shape{1, B, u})), "");
  }
}

// The IR delivers an output that other nodes read through an Identity: here the GRU's initial
// state h0 (a Const) is also the output hs = Identity(h0). The layers the host asks for by the
// model's names keep them: `--copy-layers h_last:h0` makes h0 the state (zeros, then each
// run's final state), which hs delivers in every run; `--save-layers h0` keeps the layer h0,
// which holds h0's values. (The Const took the output's name hs, and both were refused "the
// model has no layer named h0".)
TEST(ZIdudNumbers, AGruStateAlsoDeliveredThroughAnIdentityKeepsTheModelsNameForTheHost) {
  constexpr std::int64_t T = 3, B = 1, in = 2, u = 3;
  const NdArray blob = seeded({3 * u * in + 3 * u * u + 6 * u}, 46, -0.5f, 0.5f);
  const NdArray h0 = seeded({1, B, u}, 47);
  const NdArray x = seeded({T, B, in}, 48);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {T, B, in});
  b.const_float("h0", {1, B, u}, floats_of(h0));
  b.const_float("blob", blob.shape(), floats_of(blob));
  testsupport::set_attr_string(b.op("g", "CudnnRNN", {"x", "h0", "unused", "blob"}, {T, B, u}), "rnn_mode", "gru");
  b.op("y", "Tanh", {"g"}, {T, B, u});
  b.op("h_last", "Relu", {"g:1"}, {1, B, u});
  b.op("hs", "Identity", {"h0"}, {1, B, u});
  testsupport::TempDir dir;
  b.write(dir / "m");
  for (const bool copy : {true, false}) {
    const std::vector<std::string> args =
        copy ? std::vector<std::string>{"--copy-layers", "h_last:h0"} : std::vector<std::string>{"--save-layers", "h0"};
    SCOPED_TRACE(testing::PrintToString(args));
    const testsupport::ConvertedModel converted = convert_each_pass_skipped(dir / "m", args);
    ASSERT_TRUE(converted.converted) << converted.error;
    const qnfx::Model* m = verified_model(converted.file);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(layer_named(*m, "h0"), nullptr);
    EXPECT_EQ(layer_named(*m, "h0")->Type(), qnfx::Op::variable);
    testsupport::QnfEvaluator e(converted.file);
    NdArray state = copy ? NdArray::zeros(dtypes::float64, {1, B, u}) : astype(h0, dtypes::float64);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      std::vector<double> steps = gru_reference(blob, state, x, u);
      std::vector<double> last(steps.end() - B * u, steps.end());
      for (auto& v : steps) v = std::tanh(v);
      for (auto& v : last) v = std::max(v, 0.0);
      std::map<std::string, NdArray> got;
      for (const auto& [name, value] : e.run({{"x", x}})) got[name] = value.real;
      EXPECT_EQ(compare_exact(got, "y", NdArray::from_vector(steps, Shape{T, B, u})), "");
      EXPECT_EQ(compare_exact(got, "h_last", NdArray::from_vector(last, Shape{1, B, u})), "");
      EXPECT_EQ(compare_exact(got, "hs", state), "");
      if (copy) state = NdArray::from_vector(last, Shape{1, B, u});
    }
  }
}

// Two outputs whose names differ in where "/" stands, p/q_r (a Relu) and p_q/r (a Tanh), are
// both p_q_r with "_" for "/": the one whose name comes first as written (p/q_r) keeps it and
// the other takes the next free name, p_q_r_1, whichever the file lists first; each delivers
// its own values under its name. Two Consts delivered through Identities of those names take
// them alike.
TEST(ZIdudNumbers, OutputsMadeAlikeBySlashesTakeTheirNamesWhateverTheListing) {
  const NdArray x = seeded({1, 4}, 49);
  std::vector<double> relu, tanh_values;
  for (const double v : x.to_doubles()) {
    relu.push_back(std::max(v, 0.0));
    tanh_values.push_back(std::tanh(v));
  }
  const std::vector<float> c1 = {1, 2, 3, 4}, c2 = {-1, -2, -3, -4};
  for (const bool consts : {false, true}) {
    for (const bool first_first : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {} listed first", consts ? "Consts through Identities" : "a Relu and a Tanh",
                               first_first ? "p/q_r" : "p_q/r"));
      ZIdudModelBuilder b;
      fixed_input(b, "x", {1, 4});
      b.op("y", "Relu", {"x"}, {1, 4});
      if (consts) {
        b.const_float("c1", {1, 4}, c1);
        b.const_float("c2", {1, 4}, c2);
      }
      const auto first = [&] { b.op("p/q_r", consts ? "Identity" : "Relu", {consts ? "c1" : "x"}, {1, 4}); };
      if (first_first) first();
      b.op("p_q/r", consts ? "Identity" : "Tanh", {consts ? "c2" : "x"}, {1, 4});
      if (!first_first) first();
      const auto got = run_zidud(b, {{"x", x}});
      EXPECT_EQ(got.size(), 3u);
      const NdArray first_values =
          consts ? NdArray::from_vector(c1, Shape{1, 4}) : NdArray::from_vector(relu, Shape{1, 4});
      const NdArray second_values =
          consts ? NdArray::from_vector(c2, Shape{1, 4}) : NdArray::from_vector(tanh_values, Shape{1, 4});
      EXPECT_EQ(compare_exact(got, "p_q_r", first_values), "");
      EXPECT_EQ(compare_exact(got, "p_q_r_1", second_values), "");
    }
  }
}

// An Unpack without "num" unpacks every element of its axis, as many outputs as the axis
// has elements (it made none, and a reader of its parts was refused "Graph doesn't contain
// required node").
TEST(ZIdudNumbers, AnUnpackWithoutNumGivesEveryElementOfItsAxis) {
  const NdArray x = seeded({3, 4}, 44);
  for (const std::int64_t axis : {0, 1, -1}) {
    SCOPED_TRACE(axis);
    const std::int64_t stored = axis < 0 ? axis + 2 : axis;
    const std::int64_t count = stored == 0 ? 3 : 4, width = stored == 0 ? 4 : 3;
    ZIdudModelBuilder b;
    fixed_input(b, "x", {3, 4});
    testsupport::set_attr_int(b.node("u", "Unpack", {"x"}), "axis", axis);
    const std::string last = "u:" + std::to_string(count - 1);
    b.op("first", "Relu", {"u"}, {width});
    b.op("final", "Tanh", {last}, {width});
    const auto got = run_zidud(b, {{"x", x}});
    // Element k of the axis: row k of x, or column k.
    const auto part = [&](std::int64_t k, double sign) {
      std::vector<double> values;
      for (std::int64_t i = 0; i < width; ++i) {
        const double v = stored == 0 ? x.get_double(k * 4 + i) : x.get_double(i * 4 + k);
        values.push_back(sign > 0 ? std::max(v, 0.0) : std::tanh(v));
      }
      return NdArray::from_vector(values, Shape{width});
    };
    EXPECT_EQ(compare_exact(got, "first", part(0, 1)), "");
    EXPECT_EQ(compare_exact(got, "final", part(count - 1, -1)), "");
  }
}

// A model output whose IR name holds "/" is named with "_" by the converter, a name of its
// own making: a name --output-names asks for another output takes precedence over it, and
// each output computes its own values under the name asked.
TEST(ZIdudNumbers, OutputNamesAskedTakePrecedenceOverTheNamesMadeFromSlashes) {
  const NdArray x = seeded({1, 4}, 45);
  std::vector<double> relu, sigmoid_values;
  for (const double v : x.to_doubles()) {
    relu.push_back(std::max(v, 0.0));
    sigmoid_values.push_back(sigmoid(v));
  }
  const NdArray r = NdArray::from_vector(relu, Shape{1, 4}), s = NdArray::from_vector(sigmoid_values, Shape{1, 4});
  struct Case {
    std::vector<std::string> options;
    Names outputs;  // the names of the file's outputs, in order
    std::map<std::string, NdArray> values;
  };
  const std::vector<Case> cases = {
      {{}, {"blk_t_u", "s"}, {{"blk_t_u", r}, {"s", s}}},
      {{"--output-names", "blk_t_u,s"}, {"blk_t_u", "s"}, {{"blk_t_u", r}, {"s", s}}},
      {{"--output-names", "s2,blk_t_u"}, {"s2", "blk_t_u"}, {{"s2", r}, {"blk_t_u", s}}},
      {{"--output-names", "blk_t_u_1,blk_t_u"}, {"blk_t_u_1", "blk_t_u"}, {{"blk_t_u_1", r}, {"blk_t_u", s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    ZIdudModelBuilder b;
    fixed_input(b, "x", {1, 4});
    b.op("blk/t/u", "Relu", {"x"}, {1, 4});
    b.op("s", "Sigmoid", {"x"}, {1, 4});
    testsupport::TempDir dir;
    b.write(dir / "m");
    std::vector<std::string> args = {dir / "m", "-o", dir / "m.qnf"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Conversion converted = qnf_convert(args);
    ASSERT_EQ(converted.status, 0) << converted.err;
    testsupport::QnfEvaluator e(converted.file);
    Names names;
    for (const auto& port : e.outputs()) names.push_back(port.name);
    EXPECT_EQ(names, c.outputs);
    std::map<std::string, NdArray> got;
    for (auto& [name, value] : e.run({{"x", x}})) got[name] = value.real;
    for (const auto& [name, want] : c.values) EXPECT_EQ(compare_exact(got, name, want), "");
  }
}

// numpy's matmul rule: A [4, 8, 8] times a constant [8, 16] is [4, 8, 16]; a batched A [2, 4,
// 8] times a constant B [2, 16, 8] marked as transposed is [2, 4, 16].
TEST(ZIdudNumbers, MatMulOfMoreThanTwoDimensions) {
  const NdArray a = seeded({4, 8, 8}, 4);
  const NdArray w = seeded({8, 16}, 5);
  const NdArray a2 = seeded({2, 4, 8}, 6);
  const NdArray w2 = seeded({2, 16, 8}, 7);
  ZIdudModelBuilder b;
  fixed_input(b, "a", {4, 8, 8});
  fixed_input(b, "a2", {2, 4, 8});
  b.const_float("w", {8, 16}, floats_of(w));
  b.const_float("w2", {2, 16, 8}, floats_of(w2));
  b.op("y", "MatMul", {"a", "w"}, {4, 8, 16});
  testsupport::set_attr_bool(b.op("y2", "MatMul", {"a2", "w2"}, {2, 4, 16}), "transpose_b", true);
  const auto got = run_zidud(b, {{"a", a}, {"a2", a2}});
  EXPECT_EQ(compare(got, "y", matmul(astype(a, dtypes::float64), astype(w, dtypes::float64))), "");
  EXPECT_EQ(compare(got, "y2", matmul(astype(a2, dtypes::float64), transpose(astype(w2, dtypes::float64), {0, 2, 1}))),
            "");
}

// A Pack of inputs of four dimensions read by Reshapes, the form exporters write: the file
// computes the stacked tensor reshaped, for an axis counted from the start or from the end
// of the stacked result's five dimensions.
TEST(ZIdudNumbers, APackOfFourDimensionsReadByAReshape) {
  const NdArray x = seeded({1, 4, 5, 3}, 41);
  const NdArray y = seeded({1, 4, 5, 3}, 42);
  for (const std::int64_t axis : {1, 3, -2, -5}) {
    SCOPED_TRACE(axis);
    ZIdudModelBuilder b;
    fixed_input(b, "x", {1, 4, 5, 3});
    fixed_input(b, "y", {1, 4, 5, 3});
    auto& p = b.op("p", "Pack", {"x", "y"}, {-1, -1, -1, -1, -1});
    testsupport::set_attr_int(p, "axis", axis);
    testsupport::set_attr_int(p, "N", 2);
    b.op("r", "Reshape", {"p"}, {1, 20, 6});
    b.op("f", "Flatten", {"p"}, {1, 120});
    const NdArray stacked = stack({x, y}, axis < 0 ? axis + 5 : axis);
    const auto got = run_zidud(b, {{"x", x}, {"y", y}});
    EXPECT_EQ(compare(got, "r", reshape(stacked, {1, 20, 6})), "");
    EXPECT_EQ(compare(got, "f", reshape(stacked, {1, 120})), "");
  }
}

// A FullyConnected of a batch of 2 whose recorded output is [-1, 1, 1, 6] computes [2, 6];
// a Log_softmax of an NHWC tensor normalises its channels.
TEST(ZIdudNumbers, FullyConnectedOfABatchAndLogSoftmaxOverTheChannels) {
  const NdArray x = seeded({2, 2, 2, 3}, 8);
  const NdArray w = seeded({12, 6}, 9);
  const NdArray bias = seeded({6}, 10);
  const NdArray image = seeded({1, 3, 4, 5}, 11, -3, 3);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {2, 2, 2, 3});
  auto& fc = b.op("fc", "FullyConnected", {"x"}, {-1, 1, 1, 6});
  testsupport::set_attr_int(fc, "units", 6);
  testsupport::set_attr_bool(fc, "use_bias", true);
  b.weight("fc", "weights", w);
  b.weight("fc", "bias", bias);
  b.data_input("image", {1, 3, 4, 5});
  b.op("logits", "Log_softmax", {"image"}, {-1, 3, 4, 5});

  NdArray dense = matmul(astype(reshape(x, {2, 12}), dtypes::float64), astype(w, dtypes::float64));
  dense = add(dense, astype(bias, dtypes::float64));
  std::vector<double> logs = image.to_doubles();
  for (std::size_t p = 0; p < logs.size(); p += 5) {
    double top = logs[p];
    for (std::size_t c = 0; c < 5; ++c) top = std::max(top, logs[p + c]);
    double sum = 0;
    for (std::size_t c = 0; c < 5; ++c) sum += std::exp(logs[p + c] - top);
    for (std::size_t c = 0; c < 5; ++c) logs[p + c] = logs[p + c] - top - std::log(sum);
  }
  const auto got = run_zidud(b, {{"x", x}, {"image", image}});
  EXPECT_EQ(compare(got, "fc", dense), "");
  EXPECT_EQ(compare(got, "logits", NdArray::from_vector(logs, Shape{1, 3, 4, 5})), "");
}

// Slice and StridedSlice bounds that count from the end or run to it are written as the
// positions they stand for; an Unpack's part drops the unpacked axis.
TEST(ZIdudNumbers, SliceBoundsFromTheEndAndToTheEnd) {
  const NdArray x = seeded({1, 4, 6, 3}, 12);
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4, 6, 3});
  // Slice: begin [0, -3, 2, 1], size [-1, -1, 3, -1] -> rows 1..3, columns 2..4, channels 1..2.
  b.const_int("begin", {4}, {0, -3, 2, 1});
  b.const_int("size", {4}, {-1, -1, 3, -1});
  b.op("cut", "Slice", {"x", "begin", "size"}, {-1, 3, 3, 2});
  // StridedSlice: begin [0, 1, -4, 0], end [0, 0, -1, 2], end_mask of the first two axes,
  // and the last axis shrunk away after taking channel 0.
  b.const_int("sb", {4}, {0, 1, -4, 0});
  b.const_int("se", {4}, {0, 0, -1, 2});
  b.const_int("ss", {4}, {1, 1, 1, 1});
  auto& strided = b.op("strided", "StridedSlice", {"x", "sb", "se", "ss"}, {-1, 3, 3});
  testsupport::set_attr_int(strided, "end_mask", 3);
  testsupport::set_attr_int(strided, "shrink_axis_mask", 8);
  // Unpack along the height: output 2 is row 2, without the height axis.
  auto& rows = b.op("rows", "Unpack", {"x"}, {-1, 6, 3});
  testsupport::set_attr_int(rows, "axis", 1);
  testsupport::set_attr_int(rows, "num", 4);
  b.op("row2", "Relu", {"rows:2"}, {-1, 6, 3});

  const Shape& s = x.shape();
  const auto v = x.to_doubles();
  std::vector<double> cut, strided_want;
  for (std::int64_t h = 1; h < 4; ++h)
    for (std::int64_t w = 2; w < 5; ++w)
      for (std::int64_t c = 1; c < 3; ++c) cut.push_back(v[static_cast<std::size_t>(at(s, {0, h, w, c}))]);
  for (std::int64_t h = 1; h < 4; ++h)
    for (std::int64_t w = 2; w < 5; ++w) strided_want.push_back(v[static_cast<std::size_t>(at(s, {0, h, w, 0}))]);
  std::vector<double> row2;
  for (std::int64_t w = 0; w < 6; ++w)
    for (std::int64_t c = 0; c < 3; ++c) row2.push_back(std::max(0.0, v[static_cast<std::size_t>(at(s, {0, 2, w, c}))]));
  const auto got = run_zidud(b, {{"x", x}});
  EXPECT_EQ(compare(got, "cut", NdArray::from_vector(cut, Shape{1, 3, 3, 2})), "");
  EXPECT_EQ(compare(got, "strided", NdArray::from_vector(strided_want, Shape{1, 3, 3})), "");
  EXPECT_EQ(compare(got, "row2", NdArray::from_vector(row2, Shape{1, 6, 3})), "");
}

// A Pool without "pads" and a global pooling without "strides".
TEST(ZIdudNumbers, PoolsWithoutPadsOrStrides) {
  const NdArray x = seeded({1, 6, 6, 2}, 13);
  ZIdudModelBuilder b;
  b.data_input("x", {1, 6, 6, 2});
  auto& max = b.op("max", "Pool", {"x"}, {-1, 4, 4, 2});
  testsupport::set_attr_string(max, "pooling_type", "MAX");
  testsupport::set_attr_ints(max, "kernel_shape", {1, 3, 3, 1});
  testsupport::set_attr_ints(max, "strides", {1, 1, 1, 1});
  auto& mean = b.op("mean", "Pool", {"max"}, {-1, 1, 1, 2});
  testsupport::set_attr_string(mean, "pooling_type", "AVG");
  testsupport::set_attr_bool(mean, "global_pooling", true);

  const Shape& s = x.shape();
  const auto v = x.to_doubles();
  std::vector<double> want(2, 0.0);
  for (std::int64_t oy = 0; oy < 4; ++oy)
    for (std::int64_t ox = 0; ox < 4; ++ox)
      for (std::int64_t c = 0; c < 2; ++c) {
        double top = -1e30;
        for (std::int64_t a = 0; a < 3; ++a)
          for (std::int64_t d = 0; d < 3; ++d) top = std::max(top, v[static_cast<std::size_t>(at(s, {0, oy + a, ox + d, c}))]);
        want[static_cast<std::size_t>(c)] += top / 16;
      }
  const auto got = run_zidud(b, {{"x", x}});
  EXPECT_EQ(compare(got, "mean", NdArray::from_vector(want, Shape{1, 1, 1, 2})), "");
}

// NHWC convolution with a [kh, kw, in, out] filter and zero padding.
std::vector<double> conv_reference(const NdArray& x, const NdArray& filter, const NdArray& bias, std::int64_t top,
                                   std::int64_t left, std::int64_t oh, std::int64_t ow) {
  const Shape& xs = x.shape();
  const Shape& fs = filter.shape();
  const auto xv = x.to_doubles();
  const auto fv = filter.to_doubles();
  const auto bv = bias.to_doubles();
  std::vector<double> y;
  for (std::int64_t oy = 0; oy < oh; ++oy)
    for (std::int64_t ox = 0; ox < ow; ++ox)
      for (std::int64_t co = 0; co < fs[3]; ++co) {
        double acc = bv[static_cast<std::size_t>(co)];
        for (std::int64_t a = 0; a < fs[0]; ++a)
          for (std::int64_t d = 0; d < fs[1]; ++d) {
            const std::int64_t iy = oy + a - top, ix = ox + d - left;
            if (iy < 0 || iy >= xs[1] || ix < 0 || ix >= xs[2]) continue;
            for (std::int64_t ci = 0; ci < fs[2]; ++ci) {
              acc += xv[static_cast<std::size_t>(at(xs, {0, iy, ix, ci}))] *
                     fv[static_cast<std::size_t>(at(fs, {a, d, ci, co}))];
            }
          }
        y.push_back(acc);
      }
  return y;
}

// A Conv listed before the Pad that feeds it takes the pad over, and no pad layer is left
// that nothing reads. Its weights are float16 in the weights file (widened to float32), and
// the result goes through a Reshape whose shape is an int64 constant (narrowed to int32).
TEST(ZIdudNumbers, AConvBeforeItsPadWithHalfWeightsAndAnInt64Shape) {
  const NdArray x = seeded({1, 5, 5, 2}, 14);
  const NdArray filter = astype(seeded({3, 3, 2, 3}, 15), dtypes::float16);
  const NdArray bias = astype(seeded({3}, 16), dtypes::float16);
  ZIdudModelBuilder b;
  b.data_input("x", {1, 5, 5, 2});
  auto& conv = b.op("conv", "Conv", {"padded"}, {-1, 4, 5, 3});
  testsupport::set_attr_ints(conv, "strides", {1, 1, 1, 1});
  testsupport::set_attr_ints(conv, "kernel_shape", {3, 3, 2, 3});
  testsupport::set_attr_bool(conv, "use_bias", true);
  b.weight("conv", "weights", filter);
  b.weight("conv", "bias", bias);
  b.const_int("paddings", {4, 2}, {0, 0, 1, 0, 1, 1, 0, 0});
  b.op("padded", "Pad", {"x", "paddings"}, {-1, 6, 7, 2});
  auto& shape = b.node("shape", "Const");
  auto& t = testsupport::attr_tensor(shape, "value");
  t.set_dtype(zidud_ir::DT_INT64);
  testsupport::set_tensor_shape(*t.mutable_tensor_shape(), {2});
  t.add_int64_val(1);
  t.add_int64_val(60);
  testsupport::set_output_shapes(shape, {{2}});
  b.op("flat", "Reshape", {"conv", "shape"}, {1, 60});

  testsupport::TempDir dir;
  b.write(dir / "m");
  const Conversion r = qnf_convert({dir / "m", "-o", dir / "m.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const qnfx::Model* m = verified_model(r.file);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(layer_counts(*m).count("pad"), 0u) << ::testing::PrintToString(layer_list(*m));
  const auto got = run_zidud(b, {{"x", x}});
  const std::vector<double> want = conv_reference(x, filter, bias, 1, 1, 4, 5);
  EXPECT_EQ(compare(got, "flat", NdArray::from_vector(want, Shape{1, 60})), "");
}

// ---- what a node carries, in every form the writers give it ------------------------------

// x [1, H, W, C] padded by `top`, `bottom`, `left` and `right` with `fill`.
NdArray padded(const NdArray& x, std::int64_t top, std::int64_t bottom, std::int64_t left, std::int64_t right,
               double fill) {
  const Shape& xs = x.shape();
  const Shape ps = {1, xs[1] + top + bottom, xs[2] + left + right, xs[3]};
  NdArray out = NdArray::full(dtypes::float64, ps, fill);
  const auto xv = x.to_doubles();
  for (std::int64_t y = 0; y < xs[1]; ++y)
    for (std::int64_t w = 0; w < xs[2]; ++w)
      for (std::int64_t c = 0; c < xs[3]; ++c) {
        out.data<double>()[at(ps, {0, y + top, w + left, c})] = xv[static_cast<std::size_t>(at(xs, {0, y, w, c}))];
      }
  return out;
}

// The paddings [[0, 0], [1, 1], [2, 0], [0, 0]]: one row above and below, two columns left.
void paddings(ZIdudModelBuilder& b) { b.const_int("k", {4, 2}, {0, 0, 1, 1, 2, 0, 0, 0}); }
NdArray padded_by_k(const NdArray& x, double fill) { return padded(x, 1, 1, 2, 0, fill); }

// A Pad fills with the value the model gives: a "constant_values" attribute that is a
// number, an integer or a list of one, or a third operand (a constant), the mode "constant"
// in any spelling case. Each was a pad of zeros. A whole fill beyond the 16-bit integers
// (40000, -1e9) is a number of the float data, as the model gives it: it was refused as an
// integer the file cannot hold.
TEST(ZIdudNumbers, APadFillsWithTheValueTheModelGives) {
  const NdArray x = seeded({1, 4, 4, 2}, 41);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {1, 4, 4, 2});
  paddings(b);
  const IntList out = {1, 6, 6, 2};
  testsupport::set_attr_float(b.op("p_number", "Pad", {"x", "k"}, out), "constant_values", 1.5f);
  testsupport::set_attr_int(b.op("p_integer", "Pad", {"x", "k"}, out), "constant_values", 2);
  testsupport::set_attr_floats(b.op("p_list", "Pad", {"x", "k"}, out), "constant_values", {-0.5f});
  testsupport::set_attr_float(b.op("p_40000", "Pad", {"x", "k"}, out), "constant_values", 40000.0f);
  testsupport::set_attr_float(b.op("p_minus_1e9", "Pad", {"x", "k"}, out), "constant_values", -1e9f);
  testsupport::set_attr_int(b.op("p_integer_40000", "Pad", {"x", "k"}, out), "constant_values", 40000);
  b.const_float("fill_minus_1e9", {}, {-1e9f});
  b.op("p_operand_minus_1e9", "Pad", {"x", "k", "fill_minus_1e9"}, out);
  b.const_float("fill", {}, {1.5f});
  testsupport::set_attr_string(b.op("p_operand", "Pad", {"x", "k", "fill"}, out), "mode", "constant");
  auto& both = b.op("p_both", "Pad", {"x", "k", "fill"}, out);
  testsupport::set_attr_float(both, "constant_values", 1.5f);
  testsupport::set_attr_string(both, "mode", "Constant");
  // A pad of a pad: one of another fill (0, given as none) stays apart, one of the same
  // fill may join it.
  const IntList twice = {1, 8, 8, 2};
  for (const char* inner : {"inner_a", "inner_b"}) {
    testsupport::set_attr_float(b.op(inner, "Pad", {"x", "k"}, out), "constant_values", 1.5f);
  }
  b.op("p_then_zeros", "Pad", {"inner_a", "k"}, twice);
  testsupport::set_attr_floats(b.op("p_then_same", "Pad", {"inner_b", "k"}, twice), "constant_values", {1.5f});
  const auto got = run_zidud(b, {{"x", x}});
  for (const auto& [name, fill] : std::vector<std::pair<std::string, double>>{
           {"p_number", 1.5}, {"p_integer", 2}, {"p_list", -0.5}, {"p_operand", 1.5}, {"p_both", 1.5},
           {"p_40000", 40000}, {"p_minus_1e9", -1e9}, {"p_integer_40000", 40000}, {"p_operand_minus_1e9", -1e9}}) {
    EXPECT_EQ(compare_exact(got, name, padded_by_k(x, fill)), "") << name;
  }
  EXPECT_EQ(compare_exact(got, "p_then_zeros", padded_by_k(padded_by_k(x, 1.5), 0)), "");
  EXPECT_EQ(compare_exact(got, "p_then_same", padded_by_k(padded_by_k(x, 1.5), 1.5)), "");
}

// A Pad folds into the Conv that reads it only where it fills with 0 (here given as a list
// of one): the conv then pads alike. A Pad of 1.5 stays a pad layer in front of its conv,
// and in front of an average pool, which takes the fill into its averages; the padded
// tensor is also a model output (through an Identity), which keeps its values.
TEST(ZIdudNumbers, APadFoldsIntoAConvOnlyWhereItFillsWithZero) {
  const NdArray x = seeded({1, 4, 4, 2}, 42);
  const NdArray filter = seeded({3, 3, 2, 3}, 43);
  const NdArray bias = seeded({3}, 44);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {1, 4, 4, 2});
  paddings(b);
  b.op("r", "Relu", {"x"}, {1, 4, 4, 2});
  b.op("r_out", "Identity", {"r"}, {1, 4, 4, 2});
  b.const_float("fill", {}, {1.5f});
  testsupport::set_attr_floats(b.op("p_zero", "Pad", {"r", "k"}, {1, 6, 6, 2}), "constant_values", {0.0f});
  b.op("p_fill", "Pad", {"r", "k", "fill"}, {1, 6, 6, 2});
  for (const auto& [conv_name, pad] : {std::pair{"c_zero", "p_zero"}, {"c_fill", "p_fill"}}) {
    auto& c = b.op(conv_name, "Conv", {pad}, {1, 4, 4, 3});
    testsupport::set_attr_ints(c, "strides", {1, 1, 1, 1});
    testsupport::set_attr_ints(c, "kernel_shape", {3, 3, 2, 3});
    testsupport::set_attr_bool(c, "use_bias", true);
    b.weight(conv_name, "weights", filter);
    b.weight(conv_name, "bias", bias);
  }
  auto& pool = b.op("pool", "Pool", {"p_fill"}, {1, 3, 3, 2});
  testsupport::set_attr_string(pool, "pooling_type", "AVG");
  testsupport::set_attr_ints(pool, "kernel_shape", {1, 2, 2, 1});
  testsupport::set_attr_ints(pool, "strides", {1, 2, 2, 1});

  testsupport::TempDir dir;
  b.write(dir / "m");
  const Conversion r = qnf_convert({dir / "m", "-o", dir / "m.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const qnfx::Model* m = verified_model(r.file);
  ASSERT_NE(m, nullptr);
  const Names layers = layer_list(*m);
  EXPECT_THAT(layers, ::testing::Not(::testing::Contains("pad p_zero")));
  EXPECT_THAT(layers, ::testing::Contains("pad p_fill"));
  EXPECT_EQ(input_names(*m, *layer_named(*m, "c_fill")).front(), "p_fill");

  NdArray relu = astype(x, dtypes::float64);
  double* relu_values = relu.data<double>();
  for (std::int64_t i = 0; i < relu.size(); ++i) relu_values[i] = std::max(relu_values[i], 0.0);
  const NdArray with_fill = padded_by_k(relu, 1.5);
  std::vector<double> averages;
  for (std::int64_t oy = 0; oy < 3; ++oy)
    for (std::int64_t ox = 0; ox < 3; ++ox)
      for (std::int64_t c = 0; c < 2; ++c) {
        double sum = 0;
        for (std::int64_t dy = 0; dy < 2; ++dy)
          for (std::int64_t dx = 0; dx < 2; ++dx) sum += with_fill.get_double(at({1, 6, 6, 2}, {0, 2 * oy + dy, 2 * ox + dx, c}));
        averages.push_back(sum / 4);
      }
  const auto got = run_zidud(b, {{"x", x}});
  EXPECT_EQ(compare(got, "r_out", relu), "");
  EXPECT_EQ(compare(got, "c_zero", NdArray::from_vector(conv_reference(relu, filter, bias, 1, 2, 4, 4), Shape{1, 4, 4, 3})),
            "");
  EXPECT_EQ(compare(got, "c_fill", NdArray::from_vector(conv_reference(with_fill, filter, bias, 0, 0, 4, 4),
                                                        Shape{1, 4, 4, 3})),
            "");
  EXPECT_EQ(compare(got, "pool", NdArray::from_vector(averages, Shape{1, 3, 3, 2})), "");
}

// A BatchNorm "bn" of x with a scale and an offset, and its weights in the weights file: the
// statistics of `channels` entries seeded from `seed` on (the variances in [0.5, 2)).
struct BatchNormModel {
  BatchNormModel(ZIdudModelBuilder& b, const IntList& recorded, std::int64_t channels, std::uint64_t seed)
      : mean(seeded({channels}, seed)),
        var(seeded({channels}, seed + 1, 0.5f, 2.0f)),
        scale(seeded({channels}, seed + 2)),
        offset(seeded({channels}, seed + 3)),
        node(b.op("bn", "BatchNorm", {"x"}, recorded)) {
    testsupport::set_attr_bool(node, "scale", true);
    testsupport::set_attr_bool(node, "bias", true);
    b.weight("bn", "mean", mean);
    b.weight("bn", "var", var);
    b.weight("bn", "scale", scale);
    b.weight("bn", "bias", offset);
  }
  // The layer's result for the value `x` of channel c.
  double normalised(double x, std::size_t c, double epsilon) const {
    const auto at = [c](const NdArray& a) { return a.get_double(static_cast<std::int64_t>(c)); };
    return (x - at(mean)) / std::sqrt(at(var) + epsilon) * at(scale) + at(offset);
  }
  NdArray mean, var, scale, offset;
  zidud_ir::NodeDef& node;
};

// Numbers in the kinds the IR's writers store them: Leaky_relu's alpha as a list of one
// ([0.3]) or an integer (0), which read as the default 0.2; BatchNorm's epsilon as an
// integer (1), which read as 0.
TEST(ZIdudNumbers, NumbersInEveryKindTheWritersStore) {
  const NdArray x = seeded({1, 2, 3, 4}, 45);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {1, 2, 3, 4});
  testsupport::set_attr_floats(b.op("leaky_list", "Leaky_relu", {"x"}, {1, 2, 3, 4}), "alpha", {0.3f});
  testsupport::set_attr_int(b.op("leaky_zero", "Leaky_relu", {"x"}, {1, 2, 3, 4}), "alpha", 0);
  const BatchNormModel bn(b, {1, 2, 3, 4}, 4, 46);
  testsupport::set_attr_int(bn.node, "epsilon", 1);

  const auto xv = x.to_doubles();
  std::vector<double> leaky_list(xv.size()), leaky_zero(xv.size()), normalised(xv.size());
  for (std::size_t i = 0; i < xv.size(); ++i) {
    leaky_list[i] = xv[i] > 0 ? xv[i] : static_cast<double>(0.3f) * xv[i];
    leaky_zero[i] = std::max(xv[i], 0.0);
    normalised[i] = bn.normalised(xv[i], i % 4, 1);
  }
  const auto got = run_zidud(b, {{"x", x}});
  EXPECT_EQ(compare(got, "leaky_list", NdArray::from_vector(leaky_list, Shape{1, 2, 3, 4})), "");
  EXPECT_EQ(compare(got, "leaky_zero", NdArray::from_vector(leaky_zero, Shape{1, 2, 3, 4})), "");
  EXPECT_EQ(compare(got, "bn", NdArray::from_vector(normalised, Shape{1, 2, 3, 4})), "");
}

// The detection post-process's scales stored as integers or lists of one decode the boxes
// as the numbers do (they were read as 0, and the model refused): the file is the one of
// the model that stores them as numbers, and it decodes each box about its anchor.
TEST(ZIdudNumbers, DetectionScalesInEveryKind) {
  const auto model = [](bool numbers) {
    ZIdudModelBuilder b = testsupport::zidud_detection_model();
    for (auto& node : *b.graph().mutable_node()) {
      if (node.op() != "TFLite_Detection_PostProcess") continue;
      if (numbers) {
        for (const auto& [key, value] : {std::pair{"y_scale", 10.0f}, {"x_scale", 8.0f}, {"h_scale", 5.0f}, {"w_scale", 7.0f}}) {
          testsupport::set_attr_float(node, key, value);
        }
      } else {
        testsupport::set_attr_int(node, "y_scale", 10);
        testsupport::set_attr_ints(node, "x_scale", {8});
        testsupport::set_attr_int(node, "h_scale", 5);
        testsupport::set_attr_floats(node, "w_scale", {7.0f});
      }
    }
    return b;
  };
  // Two folders, one model name: the file holds the name.
  testsupport::TempDir numbers_dir, kinds_dir;
  ZIdudModelBuilder numbers = model(true), kinds = model(false);
  numbers.write(numbers_dir / "m");
  kinds.write(kinds_dir / "m");
  const Conversion a = qnf_convert({numbers_dir / "m", "-o", numbers_dir / "m.qnf"});
  const Conversion k = qnf_convert({kinds_dir / "m", "-o", kinds_dir / "m.qnf"});
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_EQ(a.file, k.file);

  const NdArray boxes = seeded({1, 3, 4}, 50), logits = seeded({1, 3, 2}, 51);
  const std::vector<double> anchors = {0.5, 0.5, 0.2, 0.4, 0.25, 0.75, 0.1, 0.3, 0.6, 0.1, 0.5, 0.2};
  const auto bv = boxes.to_doubles();
  std::vector<double> corners;
  for (std::size_t i = 0; i < 3; ++i) {
    const double ya = static_cast<float>(anchors[4 * i]), xa = static_cast<float>(anchors[4 * i + 1]),
                 ha = static_cast<float>(anchors[4 * i + 2]), wa = static_cast<float>(anchors[4 * i + 3]);
    const double yc = bv[4 * i] / 10 * ha + ya, xc = bv[4 * i + 1] / 8 * wa + xa;
    const double half_h = std::exp(bv[4 * i + 2] / 5) * ha / 2, half_w = std::exp(bv[4 * i + 3] / 7) * wa / 2;
    for (const double v : {yc - half_h, xc - half_w, yc + half_h, xc + half_w}) corners.push_back(v);
  }
  const auto got = run_zidud(kinds, {{"boxes", boxes}, {"logits", logits}});
  EXPECT_EQ(compare(got, "ssd_post_process_corner_concat", NdArray::from_vector(corners, Shape{1, 3, 4})), "");
}

// A Pad that mirrors its input (REFLECT or SYMMETRIC, in any spelling case) is refused
// naming the node and the mode, whatever reads it (a Conv that would take it over, a pool);
// so is one whose fill the model computes, or gives as several values, or gives twice
// differently. Each converted to a pad of zeros.
TEST(ZIdudEndToEnd, PadsThatFillWithNoOneConstantAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ZIdudModelBuilder&)> pad;  // the pad "p" of x, by the paddings k
    const char* shows;
  };
  const IntList out = {1, 6, 6, 2};
  const std::vector<Case> cases = {
      {"REFLECT", [&](auto& b) { testsupport::set_attr_string(b.op("p", "Pad", {"x", "k"}, out), "mode", "REFLECT"); },
       "ValueError: Pad p: its attribute \"mode\" is \"REFLECT\"; the converter pads with a constant value only (mode "
       "CONSTANT)"},
      {"symmetric",
       [&](auto& b) { testsupport::set_attr_string(b.op("p", "Pad", {"x", "k"}, out), "mode", "symmetric"); },
       "ValueError: Pad p: its attribute \"mode\" is \"symmetric\"; the converter pads with a constant value only"},
      {"a mode that is no text",
       [&](auto& b) { testsupport::set_attr_int(b.op("p", "Pad", {"x", "k"}, out), "mode", 1); },
       "ValueError: Pad p: its attribute \"mode\" holds the integer 1; it takes text"},
      {"a fill the model computes",
       [&](auto& b) {
         fixed_input(b, "f", {1});
         b.op("p", "Pad", {"x", "k", "f"}, out);
       },
       "ValueError: Pad p: its fill value operand is not a constant"},
      {"a fill of two values",
       [&](auto& b) {
         b.const_float("f", {2}, {1, 2});
         b.op("p", "Pad", {"x", "k", "f"}, out);
       },
       "ValueError: Pad p: its fill value operand f holds 2 values of shape [2]; a pad fills with one value"},
      {"a fill given twice, differently",
       [&](auto& b) {
         b.const_float("f", {}, {1});
         testsupport::set_attr_float(b.op("p", "Pad", {"x", "k", "f"}, out), "constant_values", 2);
       },
       "ValueError: Pad p: its attribute \"constant_values\" (2) and its fill value operand (1) say different things"},
      {"a fill that is text",
       [&](auto& b) { testsupport::set_attr_string(b.op("p", "Pad", {"x", "k"}, out), "constant_values", "1"); },
       "ValueError: Pad p: its attribute \"constant_values\" holds text; it takes one number (or a list of one)"},
  };
  for (const char* reader : {"Conv", "Pool"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " read by a " + reader);
      ZIdudModelBuilder b;
      fixed_input(b, "x", {1, 4, 4, 2});
      paddings(b);
      c.pad(b);
      auto& n = b.op("n", reader, {"p"}, {1, 3, 3, 2});
      testsupport::set_attr_ints(n, "strides", {1, 2, 2, 1});
      if (std::string(reader) == "Conv") {
        testsupport::set_attr_ints(n, "kernel_shape", {2, 2, 2, 2});
      } else {
        testsupport::set_attr_string(n, "pooling_type", "MAX");
        testsupport::set_attr_ints(n, "kernel_shape", {1, 2, 2, 1});
      }
      testsupport::TempDir dir;
      b.write(dir / "m");
      const Conversion r = qnf_convert({dir / "m", "-o", dir / "m.qnf"});
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, ::testing::HasSubstr(c.shows));
      EXPECT_TRUE(r.file.empty());
    }
  }
}

// ---- tensors of five or more dimensions --------------------------------------------------
//
// The reader holds a tensor of any rank as the model gives it; each layer then reads every
// dimension of it.

// x padded by `rows` (before, after per dimension; a negative amount crops) with `fill`:
// each result entry is the input entry `before` positions back along every axis, or the fill
// where that lies outside the input.
NdArray padded_by_rows(const NdArray& x, const std::vector<std::int64_t>& rows, double fill) {
  const Shape& xs = x.shape();
  Shape os;
  for (std::size_t d = 0; d < xs.size(); ++d) os.push_back(xs[d] + rows[2 * d] + rows[2 * d + 1]);
  const auto xv = x.to_doubles();
  std::vector<double> out;
  std::vector<std::int64_t> index(os.size(), 0);
  for (bool more = true; more;) {
    std::int64_t flat = 0;
    bool inside = true;
    for (std::size_t d = 0; d < os.size(); ++d) {
      const std::int64_t source = index[d] - rows[2 * d];
      inside = inside && source >= 0 && source < xs[d];
      flat = flat * xs[d] + source;
    }
    out.push_back(inside ? xv[static_cast<std::size_t>(flat)] : fill);
    more = false;
    for (std::size_t d = os.size(); d-- > 0;) {
      if (++index[d] < os[d]) {
        more = true;
        break;
      }
      index[d] = 0;
    }
  }
  return NdArray::from_vector(out, os);
}

// A Pad of a tensor of five or six dimensions pads every one of them: the file's pad layers
// hold one amount per axis (they held the first four, which no runtime can read on a 5-D
// operand). The padded batch gives a first extent of 2; a crop, a fill value and a pad of a
// pad (which join into one pad layer) are kept on every axis too.
TEST(ZIdudNumbers, APadOfFiveOrMoreDimensionsPadsEveryDimension) {
  const NdArray x = seeded({1, 2, 3, 4, 5}, 50);
  const NdArray x6 = seeded({1, 2, 1, 3, 2, 2}, 51);
  ZIdudModelBuilder b;
  b.data_input("x", {1, 2, 3, 4, 5});  // its batch recorded open
  fixed_input(b, "x6", {1, 2, 1, 3, 2, 2});
  struct Case {
    const char* name;
    std::vector<std::int32_t> rows;
    double fill;
    IntList out;
  };
  const std::vector<Case> cases = {
      {"p", {0, 0, 1, 0, 0, 1, 1, 1, 0, 2}, 0, {1, 3, 4, 6, 7}},
      {"p_batch", {1, 0, 0, 0, 0, 0, 2, 0, 0, 1}, 0, {2, 2, 3, 6, 6}},
      {"p_crop", {0, 0, 0, -1, 0, 1, -1, 1, 0, 2}, 1.5, {1, 1, 4, 4, 7}},
  };
  for (const auto& c : cases) {
    b.const_int(std::string(c.name) + "_rows", {5, 2}, c.rows);
    auto& pad = b.op(c.name, "Pad", {"x", std::string(c.name) + "_rows"}, c.out);
    if (c.fill != 0) testsupport::set_attr_float(pad, "constant_values", static_cast<float>(c.fill));
  }
  b.op("inner", "Pad", {"x", "p_rows"}, {1, 3, 4, 6, 7});
  b.op("p_twice", "Pad", {"inner", "p_rows"}, {1, 4, 5, 8, 9});
  const std::vector<std::int32_t> rows6 = {0, 0, 1, 0, 0, 1, 1, 1, 0, 2, 1, 0};
  b.const_int("rows6", {6, 2}, rows6);
  b.op("p6", "Pad", {"x6", "rows6"}, {1, 3, 2, 5, 4, 3});

  const auto got = run_zidud(b, {{"x", x}, {"x6", x6}});
  for (const auto& c : cases) {
    const std::vector<std::int64_t> rows(c.rows.begin(), c.rows.end());
    EXPECT_EQ(compare_exact(got, c.name, padded_by_rows(x, rows, c.fill)), "") << c.name;
  }
  const std::vector<std::int64_t> rows(cases[0].rows.begin(), cases[0].rows.end());
  EXPECT_EQ(compare_exact(got, "p_twice", padded_by_rows(padded_by_rows(x, rows, 0), rows, 0)), "");
  EXPECT_EQ(compare_exact(got, "p6", padded_by_rows(x6, std::vector<std::int64_t>(rows6.begin(), rows6.end()), 0)),
            "");
}

// A model input of five dimensions (its batch recorded open) through the element-wise,
// join, cut, reshaping, reduction and normalising operators: each layer reads every
// dimension and the file computes the model's numbers. A permutation with entries counted
// from the end is written counted from the front (the shuffle layer held the negative
// entries, which name no axis).
TEST(ZIdudNumbers, AnInputOfFiveDimensionsThroughEveryKindOfOperator) {
  const IntList s5 = {1, 2, 3, 4, 5};
  const NdArray x = seeded({1, 2, 3, 4, 5}, 52);
  const NdArray x4 = seeded({1, 6, 4, 5}, 53);
  ZIdudModelBuilder b;
  b.data_input("x", s5);
  fixed_input(b, "x4", {1, 6, 4, 5});
  b.const_float("per_channel", {5}, {1, 2, 3, 4, 5});
  b.const_float("per_row", {1, 1, 3, 1, 1}, {1, 2, 3});
  b.const_float("per_plane", {2}, {-1, 1});
  b.op("mul", "Mul", {"x", "per_channel"}, s5);
  b.op("sub", "Sub", {"x", "per_row"}, s5);
  testsupport::set_attr_string(b.op("bias_nchw", "BiasAdd", {"x", "per_plane"}, s5), "data_format", "NCHW");
  b.op("relu", "Relu", {"x"}, s5);
  testsupport::set_attr_int(b.op("concat_last", "Concat", {"x", "relu"}, {1, 2, 3, 4, 10}), "axis", -1);
  testsupport::set_attr_int(b.op("concat_1", "Concat", {"relu", "x"}, {1, 4, 3, 4, 5}), "axis", 1);
  b.const_int("perm", {5}, {0, 2, 1, 4, 3});
  b.op("transpose", "Transpose", {"x", "perm"}, {1, 3, 2, 5, 4});
  b.const_int("perm_from_end", {5}, {0, -1, 1, -2, 2});
  b.op("transpose_from_end", "Transpose", {"x", "perm_from_end"}, {1, 5, 2, 4, 3});
  b.const_int("begin", {5}, {0, 1, 0, 1, 2});
  b.const_int("size", {5}, {1, 1, 2, -1, 3});
  b.op("slice", "Slice", {"x", "begin", "size"}, {1, 1, 2, 3, 3});
  b.const_int("ss_begin", {5}, {0, 1, 1, 0, -3});
  b.const_int("ss_end", {5}, {1, 2, 3, 2, 0});
  b.const_int("ss_strides", {5}, {1, 1, 1, 1, 1});
  testsupport::set_attr_int(b.op("strided", "StridedSlice", {"x", "ss_begin", "ss_end", "ss_strides"}, {1, 2, 2, 3}),
                            "shrink_axis_mask", 2);
  b.const_int("split_axis", {}, {3});
  testsupport::set_attr_int(b.op("split", "Split", {"split_axis", "x"}, {1, 2, 3, 2, 5}), "num_split", 2);
  b.op("second_half", "Identity", {"split:1"}, {1, 2, 3, 2, 5});
  b.const_int("flat_shape", {3}, {1, 6, 20});
  b.op("flat", "Reshape", {"x", "flat_shape"}, {1, 6, 20});
  b.const_int("five", {5}, {1, 2, 3, 4, 5});
  b.op("x4_as_5", "Reshape", {"x4", "five"}, s5);
  b.op("x4_sum", "Add", {"x4_as_5", "x"}, s5);
  b.const_int("planes", {2}, {2, 3});
  testsupport::set_attr_bool(b.op("mean_kept", "Mean", {"x", "planes"}, {1, 2, 1, 1, 5}), "keep_dims", true);
  b.const_int("last", {1}, {-1});
  b.op("sum_dropped", "Sum", {"x", "last"}, {1, 2, 3, 4});
  b.op("softmax", "Softmax", {"x"}, s5);
  b.op("log_softmax", "Log_softmax", {"x"}, s5);
  auto& unpack = b.op("unpack", "Unpack", {"x"}, {1, 3, 4, 5});
  testsupport::set_attr_int(unpack, "num", 2);
  testsupport::set_attr_int(unpack, "axis", 1);
  b.op("second_plane", "Identity", {"unpack:1"}, {1, 3, 4, 5});
  b.const_float("w", {5, 2}, {1, 0, 0, 1, 1, 1, 2, 0, 0, 2});
  b.op("matmul", "MatMul", {"x", "w"}, {1, 2, 3, 4, 2});

  const NdArray v = astype(x, dtypes::float64);
  const NdArray zero = NdArray::scalar(dtypes::float64, 0.0);
  const NdArray relu = maximum(v, zero);
  const auto floats = [](std::vector<double> values, Shape shape) { return NdArray::from_vector(values, shape); };
  const NdArray e = exp(v);
  const NdArray softmax = divide(e, sum(e, std::vector<std::int64_t>{4}, true));
  const std::vector<std::pair<std::string, NdArray>> want = {
      {"mul", multiply(v, floats({1, 2, 3, 4, 5}, {5}))},
      {"sub", subtract(v, floats({1, 2, 3}, {1, 1, 3, 1, 1}))},
      {"bias_nchw", add(v, floats({-1, 1}, {2, 1, 1, 1}))},
      {"concat_last", concatenate({v, relu}, 4)},
      {"concat_1", concatenate({relu, v}, 1)},
      {"transpose", transpose(v, {0, 2, 1, 4, 3})},
      {"transpose_from_end", transpose(v, {0, 4, 1, 3, 2})},
      {"slice", slice(v, {{0, 1}, {1, 2}, {0, 2}, {1, 4}, {2, 5}})},
      {"strided", reshape(slice(v, {{0, 1}, {1, 2}, {1, 3}, {0, 2}, {2, 5}}), Shape{1, 2, 2, 3})},
      {"second_half", slice(v, {{}, {}, {}, {2, 4}, {}})},
      {"flat", reshape(v, Shape{1, 6, 20})},
      {"x4_sum", add(reshape(astype(x4, dtypes::float64), Shape{1, 2, 3, 4, 5}), v)},
      {"mean_kept", mean(v, std::vector<std::int64_t>{2, 3}, true)},
      {"sum_dropped", sum(v, std::vector<std::int64_t>{4}, false)},
      {"softmax", softmax},
      {"log_softmax", log(softmax)},
      {"second_plane", reshape(slice(v, {{}, {1, 2}, {}, {}, {}}), Shape{1, 3, 4, 5})},
      {"matmul", matmul(v, floats({1, 0, 0, 1, 1, 1, 2, 0, 0, 2}, {5, 2}))},
  };
  const auto got = run_zidud(b, {{"x", x}, {"x4", x4}});
  for (const auto& [name, value] : want) EXPECT_EQ(compare_exact(got, name, value), "") << name;
}

// A BatchNorm of an NHWC tensor of five dimensions normalises its last axis: with weights,
// by their statistics; without (random statistics), the file still holds one channel per
// index of the last axis (it took the channels from axis 3, and the converted graph was
// refused as inconsistent), so that every entry of a channel moves alike.
TEST(ZIdudNumbers, ABatchNormOfFiveDimensionsNormalisesTheLastAxis) {
  const IntList s5 = {1, 2, 3, 4, 5};
  const NdArray x = seeded({1, 2, 3, 4, 5}, 54);
  {
    ZIdudModelBuilder b;
    b.data_input("x", s5);
    const BatchNormModel bn(b, s5, 5, 55);
    const auto xv = x.to_doubles();
    std::vector<double> normalised;
    for (std::size_t i = 0; i < xv.size(); ++i) normalised.push_back(bn.normalised(xv[i], i % 5, 0));
    EXPECT_EQ(compare_exact(run_zidud(b, {{"x", x}}), "bn", NdArray::from_vector(normalised, Shape{1, 2, 3, 4, 5})),
              "");
  }
  ZIdudModelBuilder b;
  b.data_input("x", s5);
  b.op("bn", "BatchNorm", {"x"}, s5);
  testsupport::TempDir dir;
  b.write(dir / "m");
  const Conversion r = qnf_convert({dir / "m", "-o", dir / "m.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  testsupport::QnfEvaluator e(r.file);
  const NdArray at_x = e.run({{"x", x}}).at("bn").real;
  const NdArray at_x_plus_1 = e.run({{"x", add(x, NdArray::scalar(dtypes::float32, 1.0f))}}).at("bn").real;
  ASSERT_EQ(at_x.shape(), Shape(s5.begin(), s5.end()));
  const auto step = subtract(at_x_plus_1, at_x).to_doubles();
  for (std::size_t i = 5; i < step.size(); ++i) EXPECT_NEAR(step[i], step[i % 5], 1e-6) << i;
}

// ---- shapes the layers compute --------------------------------------------------------
//
// The exporter records -1 for any dimension it could not infer, not only the batch. Each
// layer's Shape in the file is what it computes, and each output is compared on its values
// and on the shape the file stores for it.

// run_zidud, and every output's stored Shape held against the value it evaluates to.
std::map<std::string, NdArray> run_zidud_shapes(ZIdudModelBuilder& b, const std::map<std::string, NdArray>& inputs) {
  testsupport::TempDir dir;
  b.write(dir / "m");
  const testsupport::ConvertedModel converted = convert_test::convert_each_pass_skipped(dir / "m");
  if (!converted.converted) {
    ADD_FAILURE() << "not converted: " << converted.error;
    return {};
  }
  testsupport::QnfEvaluator e(converted.file);
  std::map<std::string, NdArray> out;
  for (auto& [name, value] : e.run(inputs)) out[name] = value.real;
  for (const auto& port : e.outputs()) {
    const auto it = out.find(port.name);
    if (it == out.end()) continue;
    const Shape& computed = it->second.shape();
    EXPECT_EQ(port.shape, std::vector<std::int64_t>(computed.begin(), computed.end())) << "the Shape of " << port.name;
  }
  return out;
}

// NHWC convolution, [kh, kw, in, out] filter, zero padding (top, left), strides.
NdArray strided_conv(const NdArray& x, const NdArray& filter, std::int64_t top, std::int64_t left, std::int64_t sh,
                     std::int64_t sw, std::int64_t oh, std::int64_t ow) {
  const Shape& xs = x.shape();
  const Shape& fs = filter.shape();
  const auto xv = x.to_doubles();
  const auto fv = filter.to_doubles();
  std::vector<double> y;
  for (std::int64_t oy = 0; oy < oh; ++oy)
    for (std::int64_t ox = 0; ox < ow; ++ox)
      for (std::int64_t co = 0; co < fs[3]; ++co) {
        double acc = 0;
        for (std::int64_t a = 0; a < fs[0]; ++a)
          for (std::int64_t d = 0; d < fs[1]; ++d) {
            const std::int64_t iy = oy * sh + a - top, ix = ox * sw + d - left;
            if (iy < 0 || iy >= xs[1] || ix < 0 || ix >= xs[2]) continue;
            for (std::int64_t ci = 0; ci < fs[2]; ++ci) {
              acc += xv[static_cast<std::size_t>(at(xs, {0, iy, ix, ci}))] *
                     fv[static_cast<std::size_t>(at(fs, {a, d, ci, co}))];
            }
          }
        y.push_back(acc);
      }
  return NdArray::from_vector(y, Shape{1, oh, ow, fs[3]});
}

// Add, Conv and Pool whose records hold -1 in every position but the channels compute
// [1, 4, 5, 3] from [1, 4, 5, 3] + [3], [1, 4, 5, 3] from [1, 7, 9, 2] (3x3, stride 2, padded
// by 1), and [1, 3, 4, 3] from [1, 6, 8, 3] (2x2 max, stride 2), not [1, 1, 1, 3].
TEST(ZIdudNumbers, AddConvAndPoolWhoseRecordsLeaveSpatialDimensionsOpen) {
  const NdArray x = seeded({1, 4, 5, 3}, 20);
  const NdArray k = seeded({3}, 21);
  const NdArray image = seeded({1, 7, 9, 2}, 22);
  const NdArray filter = seeded({3, 3, 2, 3}, 23);
  const NdArray plane = seeded({1, 6, 8, 3}, 24);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {1, 4, 5, 3});
  b.const_float("k", {3}, floats_of(k));
  b.op("sum", "Add", {"x", "k"}, {-1, -1, -1, 3});
  fixed_input(b, "image", {1, 7, 9, 2});
  auto& conv = b.op("conv", "Conv", {"image"}, {-1, -1, -1, 3});
  testsupport::set_attr_ints(conv, "strides", {1, 2, 2, 1});
  testsupport::set_attr_ints(conv, "pads", {0, 1, 1, 0, 0, 1, 1, 0});
  testsupport::set_attr_ints(conv, "kernel_shape", {3, 3, 2, 3});
  b.weight("conv", "weights", filter);
  fixed_input(b, "plane", {1, 6, 8, 3});
  auto& pool = b.op("pool", "Pool", {"plane"}, {-1, -1, -1, 3});
  testsupport::set_attr_string(pool, "pooling_type", "MAX");
  testsupport::set_attr_ints(pool, "kernel_shape", {1, 2, 2, 1});
  testsupport::set_attr_ints(pool, "strides", {1, 2, 2, 1});

  std::vector<double> pooled;
  const Shape& ps = plane.shape();
  const auto pv = plane.to_doubles();
  for (std::int64_t oy = 0; oy < 3; ++oy)
    for (std::int64_t ox = 0; ox < 4; ++ox)
      for (std::int64_t c = 0; c < 3; ++c) {
        double top = -1e30;
        for (std::int64_t a = 0; a < 2; ++a)
          for (std::int64_t d = 0; d < 2; ++d)
            top = std::max(top, pv[static_cast<std::size_t>(at(ps, {0, 2 * oy + a, 2 * ox + d, c}))]);
        pooled.push_back(top);
      }
  const auto got = run_zidud_shapes(b, {{"x", x}, {"image", image}, {"plane", plane}});
  EXPECT_EQ(compare(got, "sum", add(astype(x, dtypes::float64), astype(k, dtypes::float64))), "");
  EXPECT_EQ(compare(got, "conv", strided_conv(image, filter, 1, 1, 2, 2, 4, 5)), "");
  EXPECT_EQ(compare(got, "pool", NdArray::from_vector(pooled, Shape{1, 3, 4, 3})), "");
}

// Records that leave more open than the element count settles take the shape from the
// operands: a Reshape by the constant [1, 4, 18] recorded [-1, -1, 18], and one by a shape
// that a Pack makes of the Shape of x's batch, -1 and 18; a Dropout recorded [-1, -1, 18]
// (it keeps its input's shape); a Flatten and a Reshape recorded of unknown rank; a model
// input recorded of unknown rank whose "shape" gives [1, 4, 4, 3], read by a Conv and a
// Concat.
TEST(ZIdudNumbers, RecordsThatLeaveTheShapeOpenTakeItFromTheOperands) {
  const NdArray x = seeded({1, 4, 6, 3}, 91);
  const NdArray image = seeded({1, 4, 4, 3}, 92);
  const NdArray filter = seeded({1, 1, 3, 2}, 93);
  const NdArray bias = seeded({2}, 94);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {1, 4, 6, 3});
  b.const_int("k", {3}, {1, 4, 18});
  b.op("rs", "Reshape", {"x", "k"}, {-1, -1, 18});
  b.op("y", "Relu", {"rs"}, {1, 4, 18});
  b.op("d", "Dropout", {"rs"}, {-1, -1, 18});
  testsupport::set_output_shape_of_unknown_rank(b.node("f", "Flatten", {"x"}));
  b.const_int("k2", {2}, {4, 18});
  testsupport::set_output_shape_of_unknown_rank(b.node("ru", "Reshape", {"x", "k2"}));
  b.op("dims", "Shape", {"x"}, {4});
  b.const_int("b0", {1}, {0});
  b.const_int("b1", {1}, {1});
  testsupport::set_attr_int(b.op("batch", "StridedSlice", {"dims", "b0", "b1", "b1"}, {}), "shrink_axis_mask", 1);
  b.const_int("open", {}, {-1});
  b.const_int("last", {}, {18});
  testsupport::set_attr_int(b.op("packed", "Pack", {"batch", "open", "last"}, {3}), "axis", 0);
  b.op("rp", "Reshape", {"x", "packed"}, {-1, -1, 18});
  auto& in = b.node("in", "DataInput");
  testsupport::set_output_shape_of_unknown_rank(in);
  testsupport::set_attr_shape(in, "shape", {1, 4, 4, 3});
  auto& conv = b.op("cv", "Conv", {"in"}, {1, 4, 4, 2});
  testsupport::set_attr_ints(conv, "strides", {1, 1, 1, 1});
  testsupport::set_attr_ints(conv, "kernel_shape", {1, 1, 3, 2});
  testsupport::set_attr_bool(conv, "use_bias", true);
  b.weight("cv", "weights", filter);
  b.weight("cv", "bias", bias);
  testsupport::set_attr_int(b.op("cc", "Concat", {"cv", "in"}, {1, 4, 4, 5}), "axis", 3);

  const NdArray x64 = astype(x, dtypes::float64);
  const NdArray conv_want =
      add(strided_conv(image, filter, 0, 0, 1, 1, 4, 4), astype(bias, dtypes::float64));
  const auto got = run_zidud_shapes(b, {{"x", x}, {"in", image}});
  EXPECT_EQ(compare_exact(got, "y", reshape(maximum(x64, NdArray::zeros(dtypes::float64, {})), {1, 4, 18})), "");
  EXPECT_EQ(compare_exact(got, "d", reshape(x64, {1, 4, 18})), "");
  EXPECT_EQ(compare_exact(got, "f", reshape(x64, {1, 72})), "");
  EXPECT_EQ(compare_exact(got, "ru", reshape(x64, {4, 18})), "");
  EXPECT_EQ(compare_exact(got, "rp", reshape(x64, {1, 4, 18})), "");
  EXPECT_EQ(compare_exact(got, "cc", concatenate({conv_want, astype(image, dtypes::float64)}, 3)), "");
}

// data_format NCHW: BiasAdd adds its bias along axis 1, BatchNorm normalises along axis 1.
TEST(ZIdudNumbers, BiasAddAndBatchNormInNchw) {
  const NdArray x = seeded({2, 3, 4, 5}, 25);
  const NdArray bias = seeded({3}, 26);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {2, 3, 4, 5});
  b.const_float("bias", {3}, floats_of(bias));
  testsupport::set_attr_string(b.op("biased", "BiasAdd", {"x", "bias"}, {-1, 3, 4, 5}), "data_format", "NCHW");
  const BatchNormModel bn(b, {-1, 3, 4, 5}, 3, 27);
  testsupport::set_attr_string(bn.node, "data_format", "NCHW");
  testsupport::set_attr_float(bn.node, "epsilon", 0.001f);

  const auto xv = x.to_doubles();
  const auto bv = bias.to_doubles();
  std::vector<double> biased(xv.size()), normalised(xv.size());
  for (std::size_t i = 0; i < xv.size(); ++i) {
    const std::size_t c = (i / 20) % 3;
    biased[i] = xv[i] + bv[c];
    normalised[i] = bn.normalised(xv[i], c, static_cast<double>(0.001f));
  }
  const auto got = run_zidud_shapes(b, {{"x", x}});
  EXPECT_EQ(compare(got, "biased", NdArray::from_vector(biased, Shape{2, 3, 4, 5})), "");
  EXPECT_EQ(compare(got, "bn", NdArray::from_vector(normalised, Shape{2, 3, 4, 5})), "");
}

// Names and reads: a node literally named "a/read" that is not the read of variable a is a
// node of its own (o = a/read - a is a, not 0), while the read "w/read" of a constant w is w.
// A scalar Const stored as raw bytes is read as one value. A reduction over axis -rank
// reduces the first axis. Reshapes whose records leave the batch open take it from the
// element count.
TEST(ZIdudNumbers, LiteralReadNamesScalarsNegativeAxesAndOpenReshapes) {
  const NdArray a = seeded({2, 3}, 31);
  const NdArray w = seeded({3}, 32);
  ZIdudModelBuilder b;
  fixed_input(b, "a", {2, 3});
  b.const_float("two", {1}, {2.0f});
  b.op("a/read", "Mul", {"a", "two"}, {2, 3});
  b.op("o", "Sub", {"a/read", "a"}, {-1, 3});
  b.const_float("w", {3}, floats_of(w));
  b.op("w/read", "Identity", {"w"}, {3});
  b.op("ow", "Add", {"a", "w/read"}, {-1, 3});
  b.const_float("half", {}, {0.5f});  // raw content, no dimensions
  b.op("scaled", "Mul", {"a", "half"}, {-1, 3});
  b.const_int("first_axis", {1}, {-2});
  b.op("column_sums", "Sum", {"a", "first_axis"}, {3});
  b.op("flat", "Reshape", {"a"}, {-1});

  const auto av = a.to_doubles(), wv = w.to_doubles();
  std::vector<double> ow(6), scaled(6), sums(3, 0.0);
  for (std::size_t i = 0; i < 6; ++i) {
    ow[i] = av[i] + wv[i % 3];
    scaled[i] = av[i] * 0.5;
    sums[i % 3] += av[i];
  }
  const auto got = run_zidud_shapes(b, {{"a", a}});
  EXPECT_EQ(compare(got, "o", astype(a, dtypes::float64)), "");
  EXPECT_EQ(compare(got, "ow", NdArray::from_vector(ow, Shape{2, 3})), "");
  EXPECT_EQ(compare(got, "scaled", NdArray::from_vector(scaled, Shape{2, 3})), "");
  EXPECT_EQ(compare(got, "column_sums", NdArray::from_vector(sums, Shape{3})), "");
  EXPECT_EQ(compare(got, "flat", NdArray::from_vector(av, Shape{6})), "");
}

// ---- rank 0, reductions over no axes, attribute spellings ------------------------------

// A Sum and a Max over every axis are of rank 0; their Pack is the vector [sum, max] ([2],
// not [2, 1]), which a Softmax normalises, a Concat joins to itself, a Mul scales by a
// constant of its shape and an ExpandDims makes a row of; a rank-0 result read by a Relu,
// an ExpandDims and a Reshape stays [] and becomes [1] and [1, 1]; a Pack of a scalar Const
// and a rank-0 result is [2] too.
TEST(ZIdudNumbers, APackOfRankZeroResultsIsAVector) {
  const NdArray x = seeded({2, 3}, 81);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {2, 3});
  b.const_int("all", {2}, {0, 1});
  testsupport::set_attr_bool(b.op("s", "Sum", {"x", "all"}, {}), "keep_dims", false);
  b.const_int("all2", {2}, {0, 1});
  testsupport::set_attr_bool(b.op("m", "Max", {"x", "all2"}, {}), "keep_dims", false);
  auto& p = b.op("p", "Pack", {"s", "m"}, {2});
  testsupport::set_attr_int(p, "axis", 0);
  testsupport::set_attr_int(p, "N", 2);
  b.op("soft", "Softmax", {"p"}, {2});
  testsupport::set_attr_int(b.op("twice", "Concat", {"p", "p"}, {4}), "axis", 0);
  b.const_float("k", {2}, {2.0f, -3.0f});
  b.op("scaled", "Mul", {"p", "k"}, {2});
  b.const_int("front", {}, {0});
  b.op("row", "ExpandDims", {"p", "front"}, {1, 2});
  b.op("r", "Relu", {"s"}, {});
  b.const_int("front2", {}, {0});
  b.op("one", "ExpandDims", {"m", "front2"}, {1});
  b.op("cell", "Reshape", {"s"}, {1, 1});
  b.const_float("c", {}, {1.5f});
  testsupport::set_attr_int(b.op("with_c", "Pack", {"c", "s"}, {2}), "N", 2);

  const auto xv = x.to_doubles();
  double total = 0, top = xv[0];
  for (const double v : xv) {
    total += v;
    top = std::max(top, v);
  }
  const double shift = std::max(total, top);
  const double es = std::exp(total - shift), em = std::exp(top - shift);
  const auto got = run_zidud_shapes(b, {{"x", x}});
  EXPECT_EQ(compare_exact(got, "soft", NdArray::from_vector(std::vector<double>{es / (es + em), em / (es + em)}, Shape{2})),
            "");
  EXPECT_EQ(compare_exact(got, "twice", NdArray::from_vector(std::vector<double>{total, top, total, top}, Shape{4})), "");
  EXPECT_EQ(compare_exact(got, "scaled", NdArray::from_vector(std::vector<double>{2 * total, -3 * top}, Shape{2})), "");
  EXPECT_EQ(compare_exact(got, "row", NdArray::from_vector(std::vector<double>{total, top}, Shape{1, 2})), "");
  EXPECT_EQ(compare_exact(got, "r", NdArray::from_vector(std::vector<double>{std::max(total, 0.0)}, Shape{})), "");
  EXPECT_EQ(compare_exact(got, "one", NdArray::from_vector(std::vector<double>{top}, Shape{1})), "");
  EXPECT_EQ(compare_exact(got, "cell", NdArray::from_vector(std::vector<double>{total}, Shape{1, 1})), "");
  EXPECT_EQ(compare_exact(got, "with_c", NdArray::from_vector(std::vector<double>{1.5, total}, Shape{2})), "");
}

// Sum, Mean, Max, Min and Prod over an empty axes constant reduce nothing: each is its input,
// delivered as an output and read by a Relu.
TEST(ZIdudNumbers, AReductionOverNoAxesIsItsInput) {
  const NdArray x = seeded({2, 3}, 82);
  for (const char* op : {"Sum", "Mean", "Max", "Min", "Prod"}) {
    SCOPED_TRACE(op);
    ZIdudModelBuilder b;
    fixed_input(b, "x", {2, 3});
    b.const_int("none", {0}, {});
    testsupport::set_attr_bool(b.op("r", op, {"x", "none"}, {2, 3}), "keep_dims", false);
    b.op("y", "Relu", {"r"}, {2, 3});
    b.op("z", "Identity", {"r"}, {2, 3});
    const auto got = run_zidud_shapes(b, {{"x", x}});
    EXPECT_EQ(compare_exact(got, "z", astype(x, dtypes::float64)), "");
    EXPECT_EQ(compare_exact(got, "y", maximum(astype(x, dtypes::float64), NdArray::scalar(dtypes::float64, 0.0))), "");
  }
}

// A Squeeze whose axes are in an attribute spelled "axis" squeezes those alone ([1, 4, 3],
// not [4, 3]); a Mean whose keep_dims is the integer 1 keeps the reduced axis ([2, 1, 4]); a
// Concat and a Pack whose "axis" is a list of one join along it ([2, 6, 4], [2, 2, 3, 4]).
TEST(ZIdudNumbers, AttributesInTheSpellingsWritersUse) {
  const NdArray x = seeded({1, 4, 1, 3}, 83), y = seeded({2, 3, 4}, 84);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {1, 4, 1, 3});
  testsupport::set_attr_ints(b.op("sq", "Squeeze", {"x"}, {1, 4, 3}), "axis", {2});
  fixed_input(b, "y", {2, 3, 4});
  b.const_int("middle", {1}, {1});
  testsupport::set_attr_int(b.op("mean", "Mean", {"y", "middle"}, {2, 1, 4}), "keep_dims", 1);
  testsupport::set_attr_ints(b.op("joined", "Concat", {"y", "y"}, {2, 6, 4}), "axis", {1});
  auto& stacked = b.op("stacked", "Pack", {"y", "y"}, {2, 2, 3, 4});
  testsupport::set_attr_ints(stacked, "axis", {1});
  testsupport::set_attr_int(stacked, "N", 2);
  const auto got = run_zidud_shapes(b, {{"x", x}, {"y", y}});
  const NdArray wide = astype(y, dtypes::float64);
  EXPECT_EQ(compare_exact(got, "sq", reshape(astype(x, dtypes::float64), {1, 4, 3})), "");
  EXPECT_EQ(compare_exact(got, "mean", mean(wide, std::vector<std::int64_t>{1}, true)), "");
  EXPECT_EQ(compare_exact(got, "joined", concatenate({wide, wide}, 1)), "");
  EXPECT_EQ(compare_exact(got, "stacked", stack({wide, wide}, 1)), "");
}

// A FullyConnected without "units" and without a bias: the weights give its outputs, and
// it adds nothing.
TEST(ZIdudNumbers, AFullyConnectedWithoutUnitsOrBias) {
  const NdArray x = seeded({2, 3, 4}, 85), w = seeded({12, 5}, 86);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {2, 3, 4});
  testsupport::set_attr_bool(b.op("fc", "FullyConnected", {"x"}, {2, 5}), "use_bias", false);
  b.weight("fc", "weights", w);
  const auto got = run_zidud_shapes(b, {{"x", x}});
  EXPECT_EQ(compare_exact(got, "fc", matmul(astype(reshape(x, {2, 12}), dtypes::float64), astype(w, dtypes::float64))), "");
}

// The softmax of `x` over its last axis, or its log.
NdArray softmax_last_axis(const NdArray& x, bool log) {
  std::vector<double> v = x.to_doubles();
  const auto n = static_cast<std::size_t>(x.shape().back());
  for (std::size_t p = 0; p < v.size(); p += n) {
    double top = v[p];
    for (std::size_t c = 0; c < n; ++c) top = std::max(top, v[p + c]);
    double sum = 0;
    for (std::size_t c = 0; c < n; ++c) sum += std::exp(v[p + c] - top);
    for (std::size_t c = 0; c < n; ++c) v[p + c] = log ? v[p + c] - top - std::log(sum) : std::exp(v[p + c] - top) / sum;
  }
  return NdArray::from_vector(v, x.shape());
}

// A Softmax or Log_softmax whose "axis" names the last axis (-1, its index, or a list of one)
// or that gives none normalises the last axis: of a [2, 3, 4] value, and of a conv's NHWC
// result, whose channels are axis 3 of the shape the model records.
TEST(ZIdudNumbers, ASoftmaxWhoseAxisIsTheLastNormalisesIt) {
  const NdArray x = seeded({2, 3, 4}, 90), image = seeded({1, 4, 5, 2}, 91), filter = seeded({1, 1, 2, 3}, 92);
  ZIdudModelBuilder b;
  fixed_input(b, "x", {2, 3, 4});
  b.op("absent", "Softmax", {"x"}, {2, 3, 4});
  testsupport::set_attr_int(b.op("minus_one", "Log_softmax", {"x"}, {2, 3, 4}), "axis", -1);
  testsupport::set_attr_int(b.op("two", "Softmax", {"x"}, {2, 3, 4}), "axis", 2);
  testsupport::set_attr_ints(b.op("listed", "Log_softmax", {"x"}, {2, 3, 4}), "axis", {2});
  fixed_input(b, "image", {1, 4, 5, 2});
  auto& conv = b.op("conv", "Conv", {"image"}, {1, 4, 5, 3});
  testsupport::set_attr_ints(conv, "strides", {1, 1, 1, 1});
  testsupport::set_attr_ints(conv, "kernel_shape", {1, 1, 2, 3});
  b.weight("conv", "weights", filter);
  testsupport::set_attr_ints(b.op("channels", "Softmax", {"conv"}, {1, 4, 5, 3}), "axis", {3});
  const auto got = run_zidud_shapes(b, {{"x", x}, {"image", image}});
  for (const auto& [name, log] : {std::pair{"absent", false}, {"minus_one", true}, {"two", false}, {"listed", true}}) {
    EXPECT_EQ(compare_exact(got, name, softmax_last_axis(x, log)), "") << name;
  }
  EXPECT_EQ(compare_exact(got, "channels", softmax_last_axis(strided_conv(image, filter, 0, 0, 1, 1, 4, 5), false)), "");
}

// A StridedSlice that shrinks every axis takes one element, a scalar (x[1] of a vector):
// at ranks 1 to 4 it is delivered as [] and read as one by a Relu ([]), a Mul by a vector
// ([3]), an ExpandDims ([1]) and a Pack beside a scalar Const ([2]).
TEST(ZIdudNumbers, AStridedSliceThatShrinksEveryAxisIsOfRankZero) {
  for (const IntList& shape : std::vector<IntList>{{3}, {2, 3}, {2, 3, 4}, {1, 2, 3, 4}}) {
    SCOPED_TRACE(Value(shape).repr());
    const NdArray x = seeded(Shape(shape.begin(), shape.end()), 93);
    // Index 1 of each axis that has one (0 otherwise), the last one counted from the end.
    std::vector<std::int32_t> begin, end;
    std::int64_t flat = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) {
      const std::int64_t index = shape[d] > 1 ? 1 : 0;
      flat = flat * shape[d] + index;
      const std::int64_t stored = d + 1 == shape.size() ? index - shape[d] : index;
      begin.push_back(static_cast<std::int32_t>(stored));
      end.push_back(static_cast<std::int32_t>(stored + 1));
    }
    const double v = x.get_double(flat);
    ZIdudModelBuilder b;
    fixed_input(b, "x", shape);
    const auto rank = static_cast<std::int64_t>(shape.size());
    b.const_int("b", {rank}, begin);
    b.const_int("e", {rank}, end);
    b.const_int("st", {rank}, std::vector<std::int32_t>(shape.size(), 1));
    testsupport::set_attr_int(b.op("s", "StridedSlice", {"x", "b", "e", "st"}, {}), "shrink_axis_mask",
                              (std::int64_t{1} << rank) - 1);
    b.op("value", "Identity", {"s"}, {});
    b.op("r", "Relu", {"s"}, {});
    b.const_float("k", {3}, {2.0f, -1.0f, 0.5f});
    b.op("m", "Mul", {"s", "k"}, {3});
    b.const_int("front", {}, {0});
    b.op("row", "ExpandDims", {"s", "front"}, {1});
    b.const_float("c", {}, {1.5f});
    testsupport::set_attr_int(b.op("p", "Pack", {"s", "c"}, {2}), "N", 2);
    const auto got = run_zidud_shapes(b, {{"x", x}});
    const auto vector = [](std::vector<double> values, const Shape& at) { return NdArray::from_vector(values, at); };
    EXPECT_EQ(compare_exact(got, "value", vector({v}, Shape{})), "");
    EXPECT_EQ(compare_exact(got, "r", vector({std::max(v, 0.0)}, Shape{})), "");
    EXPECT_EQ(compare_exact(got, "m", vector({2 * v, -v, 0.5 * v}, Shape{3})), "");
    EXPECT_EQ(compare_exact(got, "row", vector({v}, Shape{1})), "");
    EXPECT_EQ(compare_exact(got, "p", vector({v, 1.5}, Shape{2})), "");
  }
}

// A Const delivered through a chain of Identity nodes is the output of the chain's last
// name, whatever the chain's length: where the chain alone reads the Const, where another
// node reads an Identity in the middle of the chain, where two chains start at one Const,
// and where the chain starts at an output of an IdentityN.
TEST(ZIdudNumbers, AConstThroughIdentityChainsReachesEachOutput) {
  const NdArray x = seeded({2, 3}, 94);
  const std::vector<float> k = {0.75f, -2.0f, 1.5f};
  const NdArray row = NdArray::from_vector(std::vector<double>(k.begin(), k.end()), Shape{3});
  const NdArray scalar = NdArray::from_vector(std::vector<double>{0.75}, Shape{});
  // Identities named base1 .. base<length> from `source`; the last one's name.
  const auto chain = [](ZIdudModelBuilder& b, const std::string& source, const std::string& base, int length,
                        const IntList& shape) {
    std::string end = source;
    for (int i = 1; i <= length; ++i) {
      b.op(base + std::to_string(i), "Identity", {end}, shape);
      end = base + std::to_string(i);
    }
    return end;
  };
  for (const int length : {1, 2, 3, 5}) {
    SCOPED_TRACE(length);
    ZIdudModelBuilder b;
    fixed_input(b, "x", {2, 3});
    b.const_float("alone", {}, {0.75f});
    const std::string alone = chain(b, "alone", "a", length, {});
    b.const_float("row", {3}, k);
    const std::string read = chain(b, "row", "r", length, {3});
    b.op("sum", "Add", {"x", "r1"}, {2, 3});
    b.const_float("twice", {3}, k);
    const std::string first = chain(b, "twice", "t", length, {3});
    const std::string second = chain(b, "twice", "u", length, {3});
    b.const_float("paired", {3}, k);
    b.op("pair", "IdentityN", {"x", "paired"}, {2, 3});
    const std::string through_n = chain(b, "pair:1", "n", length, {3});
    const auto got = run_zidud_shapes(b, {{"x", x}});
    EXPECT_EQ(compare_exact(got, alone, scalar), "");
    EXPECT_EQ(compare_exact(got, "sum", add(astype(x, dtypes::float64), row)), "");
    for (const std::string& output : {first, second, through_n}) EXPECT_EQ(compare_exact(got, output, row), "") << output;
    if (length > 1) {
      EXPECT_EQ(compare_exact(got, read, row), "");
    }
  }
}

// Elu and AddN are written as layers of type none: one warning names each, and the node.
TEST(ZIdudEndToEnd, LayersWrittenAsNoneAreSaidOnce) {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4});
  b.op("e", "Elu", {"x"}, {-1, 4});
  b.op("s", "AddN", {"x", "e"}, {-1, 4});
  b.op("y", "Relu", {"s"}, {-1, 4});
  testsupport::TempDir dir;
  b.write(dir / "m");
  const Conversion r = qnf_convert({dir / "m", "-o", dir / "m.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.warnings, ::testing::HasSubstr(
                              "WARNING: QNF has no layer type for Elu 'e', AddN 's': each is written as a layer of "
                              "type none, which names no computation. A file holding a layer of type `none` "
                              "computes only with the runtime's own handling of that operation.\n"));
  EXPECT_EQ(r.warnings.find("no layer type", r.warnings.find("no layer type") + 1), std::string::npos) << r.warnings;
}

// An operator without importer is bridged, and said on standard error: one warning naming
// it and its node, and a last line that the model does not compute what the source does.
TEST(ZIdudEndToEnd, OperatorsWithoutImporterAreSaidOnStandardError) {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4});
  b.op("odd", "Frobnicate", {"x"}, {-1, 4});
  b.op("odder", "Frobnicate", {"odd"}, {-1, 4});
  b.op("y", "Relu", {"odder"}, {-1, 4});
  testsupport::TempDir dir;
  b.write(dir / "m");
  const Conversion r = qnf_convert({dir / "m", "-o", dir / "m.qnf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.warnings, ::testing::HasSubstr(
                         "WARNING: Frobnicate 'odd' (node 1) has no importer: passed through as a reshape of its "
                         "input 0\n"
                         "WARNING: Frobnicate 'odder' (node 2) has no importer: passed through as a reshape of its "
                         "input 0\n"
                         "WARNING: 2 operations without importer were passed through unchanged (their records: "));
  EXPECT_THAT(r.warnings, ::testing::HasSubstr("the converted model does not compute what the source model computes\n"));
}

// Models the reader refuses, each with an error that names the operator or node and says
// why.
TEST(ZIdudEndToEnd, RefusalsNameTheNodeAndTheCause) {
  struct Case {
    const char* name;
    std::function<void(ZIdudModelBuilder&)> build;
    const char* shows;
  };
  auto conv = [](ZIdudModelBuilder& b, const char* name, const char* input) -> zidud_ir::NodeDef& {
    auto& c = b.op(name, "Conv", {input}, {-1, 4, 4, 2});
    testsupport::set_attr_ints(c, "strides", {1, 1, 1, 1});
    testsupport::set_attr_ints(c, "kernel_shape", {1, 1, 2, 2});
    testsupport::set_attr_bool(c, "use_bias", true);
    return c;
  };
  const std::vector<Case> cases = {
      {"a bias the weights file lacks",
       [&](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4, 4, 2});
         conv(b, "c", "x");
         b.weight("c", "weights", seeded({1, 1, 2, 2}, 1));
       },
       "ValueError: Conv 'c': the weights file '"},
      {"two nodes of one name",
       [](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4});
         b.op("r", "Relu", {"x"}, {-1, 4});
         b.op("r", "Tanh", {"x"}, {-1, 4});
       },
       "ValueError: The IR graph has two nodes named 'r' (nodes 1 and 2); node names must be unique"},
      {"a depthwise convolution",
       [&](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4, 4, 2});
         testsupport::set_attr_int(conv(b, "dw", "x"), "group", 2);
       },
       "ValueError: Conv dw: a grouped convolution (group 2) does not convert"},
      {"a stride of 0",
       [&](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4, 4, 2});
         testsupport::set_attr_ints(conv(b, "c", "x"), "strides", {1, 0, 0, 1});
       },
       "ValueError: Conv c: \"strides\" [1, 0, 0, 1] holds a height or width entry below 1"},
      {"detection scores that are a model input",
       [](ZIdudModelBuilder& b) {
         b.data_input("boxes", {1, 3, 4});
         b.data_input("scores", {1, 3, 2});
         b.const_float("anchors", {3, 4}, std::vector<float>(12, 0.5f));
         auto& post = b.node("post", "TFLite_Detection_PostProcess", {"boxes", "scores", "anchors"});
         for (const char* key : {"y_scale", "x_scale", "w_scale", "h_scale"}) testsupport::set_attr_float(post, key, 10);
       },
       "ValueError: TFLite_Detection_PostProcess post: its scores ('scores') are a model input that no other node "
       "reads"},
      {"a reference to an output the producer lacks",
       [](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4, 4, 2});
         auto& p = b.op("p", "MaxPoolWithArgmax", {"x"}, {-1, 2, 2, 2});
         testsupport::set_attr_ints(p, "ksize", {1, 2, 2, 1});
         testsupport::set_attr_ints(p, "strides", {1, 2, 2, 1});
         testsupport::set_attr_string(p, "padding", "VALID");
         b.op("where", "Relu", {"p:1"}, {-1, 2, 2, 2});
       },
       "ValueError: Relu where: input 0 ('p:1') reads output 1 of the MaxPoolWithArgmax node 'p', which has no such "
       "output here: the reader makes no node for the positions of its maxima"},
      // References the reader makes no node for: the refusal names the reading node, the
      // reference and why, whichever of the two comes first in the file.
      {"a part of an Unpack whose \"num\" is 0",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {3, 4});
         testsupport::set_attr_int(b.node("u", "Unpack", {"x"}), "num", 0);
         b.op("first", "Relu", {"u"}, {4});
       },
       "AssertionFailure: Graph doesn't contain required node: u; Relu first: input 0 ('u') reads output 0 of the "
       "Unpack node 'u', which has no outputs: its \"num\" is 0, which gives no parts"},
      {"a further part of an Unpack whose \"num\" is 0, listed after its reader",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {3, 4});
         b.op("second", "Relu", {"u:1"}, {4});
         testsupport::set_attr_int(b.node("u", "Unpack", {"x"}), "num", 0);
       },
       "ValueError: Relu second: input 0 ('u:1') reads output 1 of the Unpack node 'u', which has no outputs: its "
       "\"num\" is 0, which gives no parts"},
      {"a part beyond a Split's \"num_split\"",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {3, 4});
         b.const_int("axis", {1}, {1});
         testsupport::set_attr_int(b.node("s", "Split", {"axis", "x"}), "num_split", 2);
         b.op("third", "Relu", {"s:2"}, {3, 2});
       },
       "ValueError: Relu third: input 0 ('s:2') reads output 2 of the Split node 's', which has 2 outputs: its "
       "\"num_split\" is 2"},
      {"a NoOp read as an operand",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {3, 4});
         b.node("n", "NoOp");
         b.op("sum", "Add", {"x", "n"}, {3, 4});
       },
       "AssertionFailure: Graph doesn't contain required node: n; Add sum: input 1 ('n') reads output 0 of the NoOp "
       "node 'n', which computes nothing and has no outputs"},
      {"a detection post-process read by a node",
       [](ZIdudModelBuilder& b) {
         b.data_input("boxes", {1, 3, 4});
         b.data_input("logits", {1, 3, 2});
         b.op("scores", "Sigmoid", {"logits"}, {1, 3, 2});
         b.const_float("anchors", {3, 4}, std::vector<float>(12, 0.5f));
         auto& post = b.node("post", "TFLite_Detection_PostProcess", {"boxes", "scores", "anchors"});
         for (const char* key : {"y_scale", "x_scale", "w_scale", "h_scale"}) testsupport::set_attr_float(post, key, 10);
         b.op("after", "Relu", {"post"}, {1, 3, 4});
       },
       "AssertionFailure: Graph doesn't contain required node: post; Relu after: input 0 ('post') reads output 0 of "
       "the TFLite_Detection_PostProcess node 'post', which has no output a node can read: its scores and its decoded "
       "boxes become the converted model's outputs"},
      // u_slice0 is a node the reader makes for the Unpack, not one of the model's (a member
      // call on no IR node, before).
      {"a further output of a node the model lacks",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {3, 4});
         b.node("u", "Unpack", {"x"});
         b.op("first", "Relu", {"u"}, {4});
         b.op("odd", "Relu", {"u_slice0:1"}, {4});
       },
       "AssertionFailure: Graph doesn't contain required node: u_slice0:1; Relu odd: input 0 ('u_slice0:1') names no "
       "node of the model"},
      {"a control input read as an operand",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {3, 4});
         b.op("r", "Relu", {"^x"}, {3, 4});
       },
       "AssertionFailure: Graph doesn't contain required node: ^x; Relu r: input 0 ('^x') is a control input (\"^\"), "
       "which carries no value"},
      {"an int64 constant beyond int32",
       [](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4});
         auto& k = b.node("big", "Const");
         auto& t = testsupport::attr_tensor(k, "value");
         t.set_dtype(zidud_ir::DT_INT64);
         testsupport::set_tensor_shape(*t.mutable_tensor_shape(), {1});
         t.add_int64_val(std::int64_t{1} << 40);
         b.op("y", "Add", {"x", "big"}, {-1, 4});
       },
       "ValueError: Tensor 'big' holds int64 values, and its value 1099511627776 lies beyond int32"},
      {"operands that do not broadcast",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {1, 4, 3, 5});
         b.const_float("k", {4}, {1, 2, 3, 4});
         b.op("y", "Add", {"x", "k"}, {-1, 4, 3, 5});
       },
       "ShapePropagationError: Shape propagation failed at node y\n  caused by AssertionFailure: Add y: operands of "
       "shapes [1, 4, 3, 5] and [4] do not broadcast together\n"},
      {"a conv whose record disagrees",
       [&](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4, 4, 2});
         set_output_shapes_of(conv(b, "c", "x"), {1, 2, 2, 2});
       },
       "ValueError: Conv c: its operands give the output shape [1, 4, 4, 2], but the model records [1, 2, 2, 2]; the "
       "model file is inconsistent"},
      {"a pool rounding its extent up",
       [](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 5, 5, 2});
         auto& p = b.op("p", "Pool", {"x"}, {-1, 3, 3, 2});
         testsupport::set_attr_string(p, "pooling_type", "MAX");
         testsupport::set_attr_ints(p, "kernel_shape", {1, 2, 2, 1});
         testsupport::set_attr_ints(p, "strides", {1, 2, 2, 1});
       },
       "ValueError: Pool p: its operands give the output shape [1, 2, 2, 2], but the model records [-1, 3, 3, 2]"},
      {"a matmul whose batch dimensions do not broadcast",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "a", {2, 4, 5});
         fixed_input(b, "w", {3, 5, 6});
         b.op("m", "MatMul", {"a", "w"}, {-1, 4, 6});
       },
       "ShapePropagationError: Shape propagation failed at node m\n  caused by AssertionFailure: MatMul m: A of shape "
       "[2, 4, 5] and B of shape [3, 5, 6] do not multiply"},
      {"a bias the node says it lacks",
       [&](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4, 4, 2});
         testsupport::set_attr_bool(conv(b, "c", "x"), "use_bias", false);
         b.weight("c", "weights", seeded({1, 1, 2, 2}, 1));
         b.weight("c", "bias", seeded({2}, 2));
       },
       "ValueError: Conv 'c' says it has no bias (\"use_bias\" false), but the weights file '"},
      // 252 values: a GRU of 6 units over 6 input features with input weights, as g0's; g says
      // it takes its input as it is.
      {"a GRU blob that does not fit its input mode, beside a second GRU",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 1, 6});
         b.const_float("blob0", {252}, std::vector<float>(252, 0.25f));
         b.const_float("blob", {252}, std::vector<float>(252, 0.5f));
         auto& g0 = b.op("g0", "CudnnRNN", {"x", "h0", "c0", "blob0"}, {2, 1, 6});
         testsupport::set_attr_string(g0, "rnn_mode", "gru");
         testsupport::set_attr_string(g0, "input_mode", "linear_input");
         auto& g = b.op("g", "CudnnRNN", {"x", "h", "c", "blob"}, {2, 1, 6});
         testsupport::set_attr_string(g, "rnn_mode", "gru");
         testsupport::set_attr_string(g, "input_mode", "skip_input");
         b.op("s", "Add", {"g0", "g"}, {2, 1, 6});
       },
       "ValueError: CudnnRNN g (\"input_mode\" skip_input): a GRU parameter blob of 252 values does not fit a GRU "
       "that takes its 6 input features as they are"},
      {"a GRU of no mode the converter reads",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 1, 6});
         b.const_float("blob", {252}, std::vector<float>(252, 0.5f));
         testsupport::set_attr_string(b.op("g", "CudnnRNN", {"x", "h", "c", "blob"}, {2, 1, 6}), "rnn_mode",
                                      "RNN_TANH");
       },
       "ValueError: CudnnRNN g: its attribute \"rnn_mode\" is \"RNN_TANH\"; the converter reads a GRU only (gru)"},
      {"a Fill of a negative dimension",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 3});
         b.const_int("dims", {2}, {2, -3});
         b.const_float("v", {}, {1.5f});
         b.node("f", "Fill", {"dims", "v"});
         b.op("y", "Add", {"x", "f"}, {2, 3});
       },
       "ValueError: Fill f: its dimensions [2, -3] hold a negative extent"},
      {"a BiasAdd in another layout",
       [](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4});
         b.const_float("k", {4}, {1, 2, 3, 4});
         testsupport::set_attr_string(b.op("y", "BiasAdd", {"x", "k"}, {-1, 4}), "data_format", "NCDHW");
       },
       "ValueError: BiasAdd y: data_format \"NCDHW\" is neither NHWC nor NCHW"},
      {"a conv in NCHW",
       [&](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4, 4, 2});
         testsupport::set_attr_string(conv(b, "c", "x"), "data_format", "NCHW");
       },
       "ValueError: Conv c: data_format \"NCHW\" does not convert"},
      {"an input open beyond its batch",
       [](ZIdudModelBuilder& b) {
         set_output_shapes_of(b.data_input("x", {-1, -1, -1, 3}), {-1, -1, -1, 3});
         b.op("y", "Relu", {"x"}, {-1, -1, -1, 3});
       },
       "ValueError: DataInput x: dimension 1 of its recorded shape [-1, -1, -1, 3] is open"},
      {"a Pack of four dimensions read by a Sum",
       [](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4, 5, 3});
         b.data_input("y", {1, 4, 5, 3});
         auto& p = b.op("p", "Pack", {"x", "y"}, {-1, 2, 4, 5, 3});
         testsupport::set_attr_int(p, "axis", 1);
         testsupport::set_attr_int(p, "N", 2);
         b.const_int("k", {1}, {1});
         testsupport::set_attr_bool(b.op("s", "Sum", {"p", "k"}, {1, 4, 5, 3}), "keep_dims", false);
       },
       "ValueError: Pack p (axis 1) stacks inputs of shape [1, 4, 5, 3] into [1, 2, 4, 5, 3], which the converter "
       "holds joined along their dimension 1 as [1, 8, 5, 3]; Sum s reads it"},
      {"a Squeeze whose record disagrees",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {1, 4, 1, 3});
         b.op("sq", "Squeeze", {"x"}, {1, 4, 3});
       },
       "ValueError: Squeeze sq: its operands give the output shape [4, 3], but the model records [1, 4, 3]; the "
       "model file is inconsistent"},
      {"a BatchNorm behind a Maximum passed through as its scalar operand",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {1, 4, 5, 3});
         b.const_float("k", {}, {0.1f});
         b.op("mx", "Maximum", {"k", "x"}, {1, 4, 5, 3});
         b.op("bn", "BatchNorm", {"mx"}, {1, 4, 5, 3});
         b.weight("bn", "mean", seeded({3}, 4));
         b.weight("bn", "var", seeded({3}, 5, 0.5f, 1.5f));
       },
       "ValueError: BatchNorm 'bn': its input has the shape []; a batch normalisation takes channels along an axis "
       "of an input of one or more dimensions; the operator 'mx' (type Maximum) passed through unchanged in front of "
       "it"},
      {"a Softmax of a result of rank 0",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 3});
         b.const_int("all", {2}, {0, 1});
         b.op("s", "Sum", {"x", "all"}, {});
         b.op("soft", "Softmax", {"s"}, {});
       },
       "ValueError: Softmax soft: its input has the shape []; it normalises along the last axis"},
      {"a Softmax over the first axis",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 3});
         testsupport::set_attr_int(b.op("soft", "Softmax", {"x"}, {2, 3}), "axis", 0);
       },
       "ValueError: Softmax soft: its attribute \"axis\" names axis 0 of its input of shape [2, 3]; the converter "
       "normalises along the last axis only (1, or -1)"},
      {"a Log_softmax over the middle axis, counted from the end",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 3, 4});
         testsupport::set_attr_int(b.op("ls", "Log_softmax", {"x"}, {2, 3, 4}), "axis", -2);
       },
       "ValueError: Log_softmax ls: its attribute \"axis\" names axis -2 (axis 1) of its input of shape [2, 3, 4]; "
       "the converter normalises along the last axis only (2, or -1)"},
      {"a Softmax over the height of a conv's result, the axis in a list",
       [&](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {1, 4, 4, 2});
         conv(b, "c", "x");
         testsupport::set_attr_ints(b.op("soft", "Softmax", {"c"}, {-1, 4, 4, 2}), "axis", {1});
       },
       "ValueError: Softmax soft: its attribute \"axis\" names axis 1 of its input of shape [1, 4, 4, 2]"},
      {"a Softmax axis beyond the rank",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 3});
         testsupport::set_attr_int(b.op("soft", "Softmax", {"x"}, {2, 3}), "axis", 2);
       },
       "ValueError: Softmax soft: its attribute \"axis\" is 2, which names no axis of its input of shape [2, 3]"},
      {"a Softmax axis list of two",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 3});
         testsupport::set_attr_ints(b.op("soft", "Log_softmax", {"x"}, {2, 3}), "axis", {0, 1});
       },
       "ValueError: Log_softmax soft: its attribute \"axis\" holds the list [0, 1]; it takes one integer (or a list "
       "of one)"},
      {"a Softmax axis that is a number",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 3});
         testsupport::set_attr_float(b.op("soft", "Softmax", {"x"}, {2, 3}), "axis", 1.0f);
       },
       "ValueError: Softmax soft: its attribute \"axis\" holds the number 1; it takes one integer (or a list of "
       "one)"},
      {"a Concat axis that is text",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 3});
         testsupport::set_attr_string(b.op("j", "Concat", {"x", "x"}, {4, 3}), "axis", "0");
       },
       "ValueError: Concat j: its attribute \"axis\" holds text; it takes one integer (or a list of one)"},
      {"a Pool of a pooling type in lower case",
       [](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4, 4, 2});
         auto& p = b.op("pool_2", "Pool", {"x"}, {1, 2, 2, 2});
         testsupport::set_attr_string(p, "pooling_type", "max");
         testsupport::set_attr_ints(p, "kernel_shape", {1, 2, 2, 1});
         testsupport::set_attr_ints(p, "strides", {1, 2, 2, 1});
       },
       "AttributeError: Pool pool_2: Unknown Pooling type \"max\" (its \"pooling_type\"); it takes \"MAX\" or "
       "\"AVG\""},
      {"a MaxPoolWithArgmax of a padding mode in lower case",
       [](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 5, 6, 2});
         auto& p = b.op("mpa_2", "MaxPoolWithArgmax", {"x"}, {1, 3, 3, 2});
         testsupport::set_attr_string(p, "padding", "same");
         testsupport::set_attr_ints(p, "ksize", {1, 2, 2, 1});
         testsupport::set_attr_ints(p, "strides", {1, 2, 2, 1});
       },
       "ValueError: MaxPoolWithArgmax mpa_2: Unknown padding mode \"same\" (its \"padding\"); it takes \"SAME\" or "
       "\"VALID\""},
      {"a Const of code 1 (int8 in the IR's schema) holding an int_val list",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {2, 3, 4});
         auto& t = testsupport::attr_tensor(b.node("k_2", "Const"), "value");
         t.set_dtype(zidud_ir::DT_INT8);
         testsupport::set_tensor_shape(*t.mutable_tensor_shape(), {3});
         for (const int v : {2, 0, 1}) t.add_int_val(v);
         b.op("transpose_3", "Transpose", {"x", "k_2"}, {4, 2, 3});
       },
       "AssertionFailure: Graph doesn't contain required node: k_2, a Const that holds no values for its shape [3]: "
       "its dtype code 1 is read as float32 (TensorFlow's code for float32, where the IR's schema has int8), whose "
       "values come as raw content or in float_val, and it has neither (its int_val holds 3 values)"},
      {"a Squeeze of an axis that is not 1",
       [](ZIdudModelBuilder& b) {
         fixed_input(b, "x", {1, 4, 3});
         testsupport::set_attr_ints(b.op("sq", "Squeeze", {"x"}, {4, 3}), "squeeze_dims", {1});
       },
       "AssertionFailure: Squeeze sq: Cannot select an axis to squeeze which has size not equal to one: its axes [1] "
       "name axis 1 of its input of shape [1, 4, 3], of size 4"},
      {"a reduction axis beyond the rank",
       [](ZIdudModelBuilder& b) {
         b.data_input("x", {1, 4});
         b.const_int("axis", {1}, {-3});
         b.op("s", "Sum", {"x", "axis"}, {1});
       },
       "caused by AssertionFailure: All items in axes must be in the range [-rank(input), rank(input)): axis -3 of "
       "an input of rank 2 is not\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIdudModelBuilder b;
    c.build(b);
    testsupport::TempDir dir;
    b.write(dir / "m");
    const Conversion r = qnf_convert({dir / "m", "-o", dir / "m.qnf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.shows));
    // The cause is said once, on standard error; standard output holds no part of it.
    EXPECT_EQ(r.printed.find("False"), std::string::npos) << r.printed;
    EXPECT_EQ(r.printed.find("shape"), std::string::npos) << r.printed;
  }
}

// A weights file that holds nothing for the layers (an empty dictionary, or entries for
// other nodes only) is no model's weights: refused naming the file and the first nodes
// without weights, where a model without a weights file converts with random ones.
TEST(ZIdudEndToEnd, AWeightsFileWithoutTheLayersWeightsIsRefused) {
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "an empty dictionary" : "entries for another node");
    ZIdudModelBuilder b;
    b.data_input("x", {1, 4, 4, 2});
    for (const char* name : {"c1", "c2"}) {
      auto& c = b.op(name, "Conv", {name == std::string("c1") ? "x" : "c1"}, {-1, 4, 4, 2});
      testsupport::set_attr_ints(c, "strides", {1, 1, 1, 1});
      testsupport::set_attr_ints(c, "kernel_shape", {1, 1, 2, 2});
    }
    testsupport::TempDir dir;
    b.write(dir / "m");
    testsupport::ZIdudWeights weights;
    if (!empty) weights["other"]["weights"] = seeded({1, 1, 2, 2}, 3);
    const std::vector<std::uint8_t> bytes = testsupport::npy_weights_bytes(weights);
    std::ofstream(dir / "m.npy", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
    const Conversion r = qnf_convert({dir / "m", "-o", dir / "m.qnf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("ValueError: The weights file '" + std::string(dir / "m.npy") +
                                            "' holds no weights for Conv 'c1', Conv 'c2'" +
                                            (empty ? " (it holds no entries at all)" : "") + "; "));
    EXPECT_TRUE(r.file.empty());
  }
}

// A ZIdud model given by its graph file instead of its prefix: the TensorFlow route's
// missing-module error says to give the prefix.
TEST(ZIdudEndToEnd, TheGraphFileInsteadOfThePrefixGetsAHint) {
  testsupport::TempDir dir;
  testsupport::zidud_classifier(true).write(dir / "model");
  const Conversion r = qnf_convert({dir / "model.pb", "-o", dir / "m.qnf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("ModuleNotFoundError: "));
  EXPECT_THAT(r.err, ::testing::HasSubstr("is the graph file of a ZIdud IR model, give the model's path prefix "
                                          "instead: " + std::string(dir / "model")));
}

}  // namespace
}  // namespace kestrova_qnf
