// The GRU importer: the unrolled graph's structure, its constants, what it refuses, and its
// numbers against a direct GRU computation.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "kestrova_qnf/onnx_reader/importers/compute_test_support.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::onnx_reader_test {
namespace {

using Names = std::vector<std::string>;

struct GRU {
  std::int64_t steps = 3, batch = 1, input = 4, hidden = 5;
  std::int64_t x_input = -1;  // X's input size when it differs from W's
  bool bias = true, initial_h = true;
  std::vector<onnx::AttributeProto> attrs = {};
  std::vector<std::string> outputs = {"Y", "Y_h"};
  int x_type = TP::FLOAT;

  // Deterministic values in (-1, 1), different for each tensor.
  static std::vector<float> values(std::int64_t n, double seed) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = static_cast<float>(0.9 * std::sin(seed + 1.3 * static_cast<double>(i)));
    }
    return v;
  }
  std::vector<float> w() const { return values(3 * hidden * input, 0.1); }
  std::vector<float> r() const { return values(3 * hidden * hidden, 0.7); }
  std::vector<float> b() const { return values(6 * hidden, 1.9); }
  std::vector<float> x() const { return values(steps * batch * input, 2.3); }
  std::vector<float> h0() const { return values(batch * hidden, 3.1); }

  ModelBytes model() const {
    ONNXModelBuilder m;
    m.input("X", x_type, {steps, batch, x_input < 0 ? input : x_input});
    m.initializer(tensor<float>("W", {1, 3 * hidden, input}, w()));
    m.initializer(tensor<float>("R", {1, 3 * hidden, hidden}, r()));
    if (bias) m.initializer(tensor<float>("B", {1, 6 * hidden}, b()));
    if (initial_h) m.input("h0", TP::FLOAT, {1, batch, hidden});
    m.node("GRU", {"X", "W", "R", bias ? "B" : "", "", initial_h ? "h0" : ""}, outputs, attrs);
    for (const auto& o : outputs) {
      if (!o.empty()) m.output(o);
    }
    return m.finish();
  }
};

TEST(ONNXGRU, UnrolledGraph) {
  for (const std::int64_t steps : {1, 2, 3}) {
    SCOPED_TRACE(steps);
    GRU gru;
    gru.steps = steps;
    AsImported m(gru.model());
    Graph& g = m.graph();
    const std::size_t outputs = steps == 1 ? 2 : 3;
    // X and h0, 12 shared nodes, 23 per step and the outputs (W, R and B, read for their
    // values, are pruned).
    EXPECT_EQ(g.number_of_nodes(), 2 + 12 + 23 * steps + outputs);
    EXPECT_EQ(g.number_of_edges(), 1 + 41 * steps + (steps == 1 ? 2 : steps + 2));

    EXPECT_EQ(m.node("Y_h_ks_wz").at("output_shape").as_int_list(), (IntList{4, 5}));
    EXPECT_EQ(m.node("Y_h_ks_rz").at("output_shape").as_int_list(), (IntList{5, 5}));
    EXPECT_EQ(m.node("Y_h_ks_bz").at("output_shape").as_int_list(), (IntList{5}));
    EXPECT_EQ(m.node("Y_h_ks_gru_ones").at("output_shape").as_int_list(), (IntList{1, 5}));
    EXPECT_EQ(m.node("Y_h_ks_gru_init_h").at("output_shape").as_int_list(), (IntList{1, 5}));
    EXPECT_EQ(g.predecessors("Y_h_ks_gru_init_h"), (Names{"h0"}));

    const std::string last = "Y_h_ks_gru_Ht_" + std::to_string(steps - 1);
    EXPECT_EQ(m.node("Y_h"), (Record{{"op", "reshape"},
                                     {"input", last},
                                     {"datatype", dtypes::float32},
                                     {"format", "none"},
                                     {"output_shape", IntList{1, 1, 5}}}));
    EXPECT_EQ(m.node("Y").at("output_shape").as_int_list(), (IntList{steps, 1, 1, 5}));
    if (steps == 1) {
      EXPECT_FALSE(g.has_node("Y_ks_gru_concat"));
      EXPECT_EQ(m.node("Y").at("input").as_text(), "Y_h_ks_gru_Ht_0");
    } else {
      Names states;
      for (std::int64_t t = 0; t < steps; ++t)
        states.push_back("Y_h_ks_gru_Ht_" + std::to_string(t));
      const Record& concat = m.node("Y_ks_gru_concat");
      EXPECT_EQ(concat.at("values").as_text_list(), states);
      EXPECT_EQ(concat.at("axis").as_int(), 0);
      EXPECT_EQ(concat.at("output_shape").as_int_list(), (IntList{steps, 5}));
      EXPECT_EQ(g.predecessors("Y_ks_gru_concat"), states);
      EXPECT_EQ(m.node("Y").at("input").as_text(), "Y_ks_gru_concat");
    }
  }
}

TEST(ONNXGRU, StepRowsAndTheirOperands) {
  GRU gru;
  gru.batch = 2;
  AsImported m(gru.model());
  const Record& slice = m.node("Y_h_ks_gru_inp_slice_2");
  EXPECT_EQ(slice.at("begin").as_int_list(), (IntList{2, 0, 0}));
  EXPECT_EQ(slice.at("end").as_int_list(), (IntList{3, 2, 4}));
  EXPECT_EQ(slice.at("output_shape").as_int_list(), (IntList{1, 2, 4}));
  EXPECT_EQ(m.node("Y_h_ks_gru_inp_reshape_2").at("output_shape").as_int_list(), (IntList{2, 4}));
  EXPECT_EQ(m.node("Y_ks_gru_concat").at("output_shape").as_int_list(), (IntList{6, 5}));
  EXPECT_EQ(m.node("Y").at("output_shape").as_int_list(), (IntList{3, 1, 2, 5}));

  // Operands of rows that read the previous state: step 0 reads the initial state, step 1
  // the state of step 0; each "dense" has its A, then its B, as in-edges.
  const auto preds = [&](const std::string& row, int t) {
    return m.graph().predecessors("Y_h" + row + std::to_string(t));
  };
  EXPECT_EQ(preds("_ks_gru_zt2_", 0), (Names{"Y_h_ks_gru_init_h", "Y_h_ks_rz"}));
  EXPECT_EQ(preds("_ks_gru_zt2_", 1), (Names{"Y_h_ks_gru_Ht_0", "Y_h_ks_rz"}));
  EXPECT_EQ(preds("_ks_gru_Ht3_", 1), (Names{"Y_h_ks_gru_zt_1", "Y_h_ks_gru_Ht_0"}));
  EXPECT_EQ(preds("_ks_gru_Ht1_", 1), (Names{"Y_h_ks_gru_ones", "Y_h_ks_gru_zt_1"}));
  EXPECT_EQ(preds("_ks_gru_ht2_", 0), (Names{"Y_h_ks_gru_rt_0", "Y_h_ks_gru_init_h"}));
  EXPECT_EQ(m.node("Y_h_ks_gru_ht2_0").at("op").as_text(), "mul");
  EXPECT_EQ(m.node("Y_h_ks_gru_ht3_0").at("B").as_text(), "Y_h_ks_rh");

  gru.attrs = {attribute("linear_before_reset", 2)};
  AsImported linear(gru.model());
  const auto lpreds = [&](const std::string& row) {
    return linear.graph().predecessors("Y_h" + row + "0");
  };
  EXPECT_EQ(linear.node("Y_h_ks_gru_ht2_0").at("op").as_text(), "dense");
  EXPECT_EQ(lpreds("_ks_gru_ht2_"), (Names{"Y_h_ks_gru_init_h", "Y_h_ks_rh"}));
  EXPECT_EQ(lpreds("_ks_gru_ht3_"), (Names{"Y_h_ks_gru_ht2_0", "Y_h_ks_brh"}));
  EXPECT_EQ(lpreds("_ks_gru_ht4_"), (Names{"Y_h_ks_gru_rt_0", "Y_h_ks_gru_ht3_0"}));

  // Step 10 of a long sequence.
  gru.steps = 11;
  AsImported longer(gru.model());
  EXPECT_EQ(longer.node("Y_h_ks_gru_inp_slice_10").at("begin").as_int_list(), (IntList{10, 0, 0}));
}

TEST(ONNXGRU, GateConstants) {
  ONNXModelBuilder b;
  b.input("X", TP::INT8, {1, 1, 3});
  b.initializer(counting("W", {1, 6, 3}));
  b.initializer(counting("R", {1, 6, 2}));
  b.initializer(counting("B", {1, 12}));
  b.node("GRU", {"X", "W", "R", "B"}, {"Y", "Y_h"}, {attribute("hidden_size", 2)});
  b.output("Y_h");
  AsImported m(b.finish());
  const auto values = [&](const std::string& n) {
    return m.node("Y_h" + n).at("np_tensor").as_array().to_doubles();
  };
  using D = std::vector<double>;
  EXPECT_EQ(values("_ks_bz"), (D{8, 10}));
  EXPECT_EQ(values("_ks_br"), (D{12, 14}));
  EXPECT_EQ(values("_ks_bwh"), (D{5, 6}));
  EXPECT_EQ(values("_ks_brh"), (D{11, 12}));
  // W rows 0, 1 ([1, 2, 3], [4, 5, 6]) transposed; R rows 4, 5 transposed.
  EXPECT_EQ(values("_ks_wz"), (D{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(m.node("Y_h_ks_wz").at("output_shape").as_int_list(), (IntList{3, 2}));
  EXPECT_EQ(values("_ks_rh"), (D{9, 11, 10, 12}));
  // Without initial_h the first state is zeros; the Y nodes are pruned (not a model output).
  EXPECT_EQ(values("_ks_gru_init_h"), (D{0, 0}));
  EXPECT_FALSE(m.graph().has_node("Y"));
  // An int8 sequence: the computed nodes say int8; the constants keep their own types.
  EXPECT_EQ(m.node("Y_h_ks_gru_zt_0").at("datatype").as_dtype(), dtypes::int8);
  EXPECT_EQ(m.node("Y_h_ks_gru_ones").at("datatype").as_dtype(), dtypes::int8);
  EXPECT_EQ(m.node("Y_h_ks_gru_ones").at("np_tensor").as_array().dtype(), dtypes::float32);
  EXPECT_EQ(m.node("Y_h_ks_wz").at("datatype").as_dtype(), dtypes::float32);
}

TEST(ONNXGRU, WhatItDoesNotBuildIsRefused) {
  struct Case {
    const char* what;
    GRU gru;
    const char* message;
  };
  const auto with = [](auto change) {
    GRU g;
    change(g);
    return g;
  };
  const std::vector<Case> cases = {
      {"reverse", with([](GRU& g) { g.attrs = {attribute("direction", "reverse")}; }), "reverse"},
      {"other activations", with([](GRU& g) {
         onnx::AttributeProto a;
         a.set_name("activations");
         a.set_type(onnx::AttributeProto::STRINGS);
         a.add_strings("Relu");
         a.add_strings("Tanh");
         g.attrs = {a};
       }),
       "activations [Relu, Tanh]"},
      {"clip", with([](GRU& g) { g.attrs = {attribute("clip", 5.0f)}; }), "clip"},
      {"batch-first", with([](GRU& g) { g.attrs = {attribute("layout", 1)}; }), "batch-first"},
      {"unnamed last state", with([](GRU& g) {
         g.outputs = {"Y", ""};
       }),
       "output 1"},
      {"hidden size against W", with([](GRU& g) { g.attrs = {attribute("hidden_size", 4)}; }),
       "W has shape [1, 15, 4]; the layer needs [1, 12, 4]"},
      {"input size against W", with([](GRU& g) { g.x_input = 3; }),
       "W has shape [1, 15, 4]; the layer needs [1, 15, 3]"},
      {"no steps (an input of extent 0)", with([](GRU& g) { g.steps = 0; }),
       "Model input 'X' has a dimension of 0"},
      {"too many steps", with([](GRU& g) { g.steps = 70000; }), "70000 steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = import_error<ValueError>(c.gru.model());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }

  // The operands' shapes, the hidden size and the sequence lengths, one at a time, on
  // X [3, 1, 4] and W [1, 15, 4].
  struct Operands {
    const char* what;
    Ints r{1, 15, 5}, b{1, 30}, h0{1, 1, 5};
    std::int64_t hidden_size = 5;
    bool computed_lens = false;
    const char* message = "";
  };
  const std::vector<Operands> operands = {
      {.what = "R of another hidden size", .r = {1, 15, 4},
       .message = "R has shape [1, 15, 4]; the layer needs [1, 15, 5]"},
      {.what = "R of two dimensions", .r = {15, 5}, .message = "R has shape [15, 5]"},
      {.what = "B of one direction's half", .b = {1, 15},
       .message = "B has shape [1, 15]; the layer needs [1, 30]"},
      {.what = "initial_h of another batch", .h0 = {1, 2, 5},
       .message = "initial_h has shape [1, 2, 5]; the layer needs [1, 1, 5]"},
      {.what = "hidden size 0", .hidden_size = 0, .message = "hidden size 0"},
      {.what = "negative hidden size", .hidden_size = -2, .message = "hidden size -2"},
      {.what = "a hidden size far past the weights", .hidden_size = std::int64_t{1} << 61,
       .message = "W has shape [1, 15, 4]"},
      {.what = "computed sequence lengths", .computed_lens = true,
       .message = "sequence lengths other than the 3 steps"},
  };
  for (const auto& c : operands) {
    SCOPED_TRACE(c.what);
    GRU gru;
    ONNXModelBuilder b;
    const auto zeros = [&](const std::string& name, const Ints& shape) {
      b.initializer(tensor<float>(name, shape, std::vector<float>(count_of(shape), 0.0f)));
    };
    b.input("X", TP::FLOAT, {3, 1, 4});
    b.initializer(tensor<float>("W", {1, 15, 4}, gru.w()));
    zeros("R", c.r);
    zeros("B", c.b);
    b.input("h0", TP::FLOAT, dims_of(c.h0));
    if (c.computed_lens) b.input("lens", TP::INT32, {1});
    b.node("GRU", {"X", "W", "R", "B", c.computed_lens ? "lens" : "", "h0"}, {"Y", "Y_h"},
           {attribute("hidden_size", c.hidden_size)});
    b.output("Y_h");
    const std::string error = import_error<ValueError>(b.finish());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }

  // Sequence lengths: all steps, or refused.
  for (const bool full : {true, false}) {
    ONNXModelBuilder b;
    GRU gru;
    b.input("X", TP::FLOAT, {3, 2, 4});
    b.initializer(tensor<float>("W", {1, 15, 4}, gru.w()));
    b.initializer(tensor<float>("R", {1, 15, 5}, gru.r()));
    b.initializer(tensor<std::int32_t>("lens", {2}, {3, full ? 3 : 2}));
    b.node("GRU", {"X", "W", "R", "", "lens"}, {"", "Y_h"}, {attribute("hidden_size", 5)});
    b.output("Y_h");
    if (full) {
      AsImported m(b.finish());
      EXPECT_FALSE(m.graph().has_node(""));  // the omitted Y makes no nodes
      EXPECT_FALSE(m.graph().has_node("_ks_gru_concat"));
    } else {
      import_error<ValueError>(b.finish());
    }
  }
}

// ---- numbers ----

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The GRU of the ONNX operator, forward, straight from W, R and B: Y [T, 1, batch, hidden].
std::vector<double> direct_gru(const GRU& g, bool linear_before_reset) {
  const auto H = static_cast<std::size_t>(g.hidden), I = static_cast<std::size_t>(g.input);
  const auto N = static_cast<std::size_t>(g.batch);
  const auto w = g.w(), r = g.r(), x = g.x();
  const auto b = g.bias ? g.b() : std::vector<float>(6 * H, 0.0f);
  std::vector<double> h(N * H, 0.0);
  if (g.initial_h) {
    const auto h0 = g.h0();
    h.assign(h0.begin(), h0.end());
  }
  std::vector<double> y;
  for (std::size_t t = 0; t < static_cast<std::size_t>(g.steps); ++t) {
    std::vector<double> next(N * H);
    for (std::size_t n = 0; n < N; ++n) {
      const auto xw = [&](std::size_t row) {  // x . W[row] + H . R[row] for one gate row
        double s = 0, q = 0;
        for (std::size_t i = 0; i < I; ++i) s += x[(t * N + n) * I + i] * w[row * I + i];
        for (std::size_t k = 0; k < H; ++k) q += h[n * H + k] * r[row * H + k];
        return std::pair{s, q};
      };
      std::vector<double> z(H), rg(H);
      for (std::size_t j = 0; j < H; ++j) {
        const auto [zs, zq] = xw(j);
        z[j] = sigmoid(zs + zq + b[j] + b[3 * H + j]);
        const auto [rs, rq] = xw(H + j);
        rg[j] = sigmoid(rs + rq + b[H + j] + b[4 * H + j]);
      }
      for (std::size_t j = 0; j < H; ++j) {
        const std::size_t row = 2 * H + j;
        double xs = 0, hr = 0;
        for (std::size_t i = 0; i < I; ++i) xs += x[(t * N + n) * I + i] * w[row * I + i];
        for (std::size_t k = 0; k < H; ++k) {
          hr += (linear_before_reset ? h[n * H + k] : rg[k] * h[n * H + k]) * r[row * H + k];
        }
        const double candidate = linear_before_reset
                                     ? std::tanh(xs + rg[j] * (hr + b[5 * H + j]) + b[2 * H + j])
                                     : std::tanh(xs + hr + b[5 * H + j] + b[2 * H + j]);
        next[n * H + j] = (1 - z[j]) * candidate + z[j] * h[n * H + j];
      }
    }
    h = next;
    y.insert(y.end(), h.begin(), h.end());
  }
  return y;
}

TEST(ONNXGRU, UnrolledNodesComputeTheGRU) {
  struct Case {
    const char* what;
    bool linear_before_reset, bias, initial_h;
    std::int64_t steps, batch;
  };
  for (const auto& c : std::vector<Case>{{"reset before the product", false, true, true, 3, 2},
                                         {"reset after the product", true, true, true, 3, 2},
                                         {"one step, one row", true, true, true, 1, 1},
                                         {"no B, no initial_h", false, false, false, 2, 2}}) {
    SCOPED_TRACE(c.what);
    GRU gru;
    gru.steps = c.steps;
    gru.batch = c.batch;
    gru.bias = c.bias;
    gru.initial_h = c.initial_h;
    gru.attrs = {attribute("linear_before_reset", c.linear_before_reset ? 1 : 0)};
    AsImported m(gru.model());
    std::map<std::string, NdArray> feeds = {
        {"X", NdArray::from_vector(gru.x(), Shape{c.steps, c.batch, 4})}};
    if (c.initial_h) feeds["h0"] = NdArray::from_vector(gru.h0(), Shape{1, c.batch, 5});
    testsupport::GraphValues v(m.graph());
    v.feed(feeds);
    const std::vector<double> expected = direct_gru(gru, c.linear_before_reset);
    const NdArray& y = v.value("Y");
    EXPECT_EQ(y.shape(), (Shape{c.steps, 1, c.batch, 5}));
    const std::vector<double> got = y.to_doubles();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << i;
    const std::vector<double> last = v.value("Y_h").to_doubles();
    EXPECT_EQ(v.at("Y_h").shape(), (Shape{1, c.batch, 5}));
    EXPECT_EQ(last,
              std::vector<double>(got.end() - static_cast<std::ptrdiff_t>(last.size()), got.end()));
  }
}

}  // namespace
}  // namespace kestrova_qnf::onnx_reader_test
