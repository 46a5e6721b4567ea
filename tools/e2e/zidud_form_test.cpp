// The ZIdud IR form (zidud_form.cpp) of an ONNX GRU: a CudnnRNN whose initial state is a Const and
// whose parameter blob holds ONNX's W, R and B in the layer's gate order. The written model,
// converted, computes ONNX's GRU (linear_before_reset 1) from that state in every run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "testsupport/numeric/numeric_check.hpp"
#include "testsupport/qnf_evaluator.hpp"
#include "testsupport/seeded_values.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zidud_model_builder.hpp"
#include "tools/e2e/form_support.hpp"

namespace kestrova_qnf::e2e {
namespace {

constexpr std::int64_t T = 3, I = 2, H = 3;

Tensor tensor(const std::string& name, Dims shape, std::vector<double> values = {}) {
  Tensor t;
  t.name = name;
  t.shape = std::move(shape);
  t.constant = !values.empty();
  t.values = std::move(values);
  return t;
}

std::vector<double> seeded(std::int64_t n, std::uint64_t seed) {
  testsupport::SeededValues rng(seed);
  std::vector<double> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(rng.uniform(-0.9f, 0.9f));
  return v;
}

// x [T, 1, I] -> GRU (W, R, B, h0 constants) -> Y [T, 1, 1, H] squeezed to `states` [T, 1, H] and
// Y_h `h` [1, 1, H], each delivered as itself or through a Relu.
Network gru_network(bool states_out, bool h_out, bool relu) {
  Network net;
  net.seed = 7;
  net.inputs = {"x"};
  const auto add = [&](Tensor t) { net.tensors[t.name] = std::move(t); };
  add(tensor("x", {T, 1, I}));
  add(tensor("w", {1, 3 * H, I}, seeded(3 * H * I, 1)));
  add(tensor("r", {1, 3 * H, H}, seeded(3 * H * H, 2)));
  add(tensor("b", {1, 6 * H}, seeded(6 * H, 3)));
  add(tensor("h0", {1, 1, H}, seeded(H, 4)));
  add(tensor("y", {T, 1, 1, H}));
  add(tensor("h", {1, 1, H}));
  net.nodes.push_back(Node{"GRU",
                           "gru",
                           {"x", "w", "r", "b", "", "h0"},
                           {"y", "h"},
                           {{"hidden_size", Attribute::integer(H)}, {"linear_before_reset", Attribute::integer(1)}}});
  const auto deliver = [&](const std::string& t) {
    if (!relu) return net.outputs.push_back(t);
    add(tensor(t + "_relu", net.tensor(t).shape));
    net.nodes.push_back(Node{"Relu", t + "_relu", {t}, {t + "_relu"}, {}});
    net.outputs.push_back(t + "_relu");
  };
  if (states_out) {
    add(tensor("states", {T, 1, H}));
    net.nodes.push_back(Node{"Squeeze", "squeeze", {"y"}, {"states"}, {{"axes", Attribute::integers({1})}}});
    deliver("states");
  }
  if (h_out) deliver("h");
  return net;
}

double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// ONNX's GRU of one direction (gates z, r, h in W, R and B; the reset applied to R_h·H + Rb_h):
// the states of the T steps, [T, 1, H], from h0 over x.
std::vector<double> onnx_gru(const Network& net, const std::vector<double>& x) {
  const auto& w = net.tensor("w").values;
  const auto& r = net.tensor("r").values;
  const auto& b = net.tensor("b").values;
  std::vector<double> h = net.tensor("h0").values, steps;
  for (std::int64_t t = 0; t < T; ++t) {
    std::vector<double> next(H);
    for (std::int64_t j = 0; j < H; ++j) {
      double in[3], rec[3];  // W_g·x + Wb_g and R_g·H + Rb_g
      for (std::int64_t g = 0; g < 3; ++g) {
        in[g] = b[static_cast<std::size_t>(g * H + j)];
        rec[g] = b[static_cast<std::size_t>((3 + g) * H + j)];
        for (std::int64_t i = 0; i < I; ++i) in[g] += w[static_cast<std::size_t>((g * H + j) * I + i)] * x[static_cast<std::size_t>(t * I + i)];
        for (std::int64_t k = 0; k < H; ++k) rec[g] += r[static_cast<std::size_t>((g * H + j) * H + k)] * h[static_cast<std::size_t>(k)];
      }
      const double z = sigmoid(in[0] + rec[0]), reset = sigmoid(in[1] + rec[1]);
      next[static_cast<std::size_t>(j)] = (1 - z) * std::tanh(in[2] + reset * rec[2]) + z * h[static_cast<std::size_t>(j)];
    }
    h = next;
    steps.insert(steps.end(), h.begin(), h.end());
  }
  return steps;
}

std::vector<float> const_values(const zidud_ir::NodeDef& node) {
  const std::string& bytes = node.attr().at("value").tensor().tensor_content();
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// Each case delivers the states, the last state or both (through a Relu or not): the IR holds one
// CudnnRNN reading h0's values from a Const, and the file converted from it holds that state as a
// variable and computes ONNX's GRU from it in each of two runs on its planned memory (a run that
// started from what the one before left, or from zeros, would differ).
TEST(ZIdudForm, AGruIsACudnnRnnOfAConstStateThatComputesOnnxsGru) {
  struct Case {
    bool states, h, relu;
  };
  for (const Case c : {Case{true, true, false}, Case{true, false, true}, Case{false, true, true}, Case{false, true, false}}) {
    SCOPED_TRACE(fmt::format("states {} last {} relu {}", c.states, c.h, c.relu));
    const Network net = gru_network(c.states, c.h, c.relu);
    testsupport::TempDir dir;
    const WrittenModel m = make_zidud_form()->write(net, dir.path());

    zidud_ir::GraphDef graph;
    std::ifstream in(m.path.string() + ".pb", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(graph.ParseFromString(bytes));
    std::map<std::string, const zidud_ir::NodeDef*> by_name;
    const zidud_ir::NodeDef* layer = nullptr;
    for (const auto& node : graph.node()) {
      by_name[node.name()] = &node;
      if (node.op() == "CudnnRNN") layer = &node;
    }
    ASSERT_NE(layer, nullptr);
    ASSERT_EQ(layer->input_size(), 4);
    const zidud_ir::NodeDef* state = by_name.at(layer->input(1));
    EXPECT_EQ(state->op(), "Const");
    const auto& h0 = net.tensor("h0").values;
    EXPECT_EQ(const_values(*state), std::vector<float>(h0.begin(), h0.end()));
    EXPECT_EQ(const_values(*by_name.at(layer->input(3))).size(), static_cast<std::size_t>(3 * H * I + 3 * H * H + 6 * H));

    const testsupport::ConvertedModel converted = testsupport::convert_model(m.path.string());
    ASSERT_TRUE(converted.converted) << converted.error;
    testsupport::QnfEvaluator file(converted.file, testsupport::QnfEvaluator::Memory::planned);
    EXPECT_TRUE(file.holds_variables());
    const std::vector<double> x = seeded(T * I, 5);
    const std::vector<double> states = onnx_gru(net, x);
    const auto relu = [&](std::vector<double> v) {
      if (c.relu) {
        for (auto& e : v) e = std::max(e, 0.0);
      }
      return v;
    };
    std::map<std::string, std::vector<double>> expected;
    const std::string suffix = c.relu ? "_relu" : "";
    if (c.states) expected["states" + suffix] = relu(states);
    if (c.h) expected["h" + suffix] = relu(std::vector<double>(states.end() - H, states.end()));
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      const auto got = file.run({{"x", NdArray::from_doubles(dtypes::float32, x, Shape{T, 1, I})}});
      for (const auto& [name, want] : expected) {
        ASSERT_TRUE(got.count(name)) << name;
        const std::vector<double> values = got.at(name).real.to_doubles();
        ASSERT_EQ(values.size(), want.size()) << name;
        for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(values[k], want[k], 1e-5) << name << " at " << k;
      }
    }
  }
}

}  // namespace
}  // namespace kestrova_qnf::e2e
