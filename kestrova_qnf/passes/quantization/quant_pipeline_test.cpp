// The whole pass pipeline on hand-built int8 models with per-channel conv filters, as an
// int8 TFLite model arrives from the reader: with the model's input and output types
// switched, every layer must still carry consistent datatypes, scales and zero points.

#include <gtest/gtest.h>

#include <cmath>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_test_graphs.hpp"

namespace kestrova_qnf {
namespace {

using namespace quant_test;

Record params(DType t, float scale, std::int64_t zero) {
  return {{"datatype", t}, {"quant_scale", f32({scale})},
          {"zero_point", NdArray::from_ints(dtypes::int64, {zero})}, {"quant_axis", 0}};
}

const std::vector<float> kFilterScales{0.01f, 0.02f, 0.03f, 0.04f};

NdArray filter_weights() {
  std::vector<std::int8_t> w(3 * 3 * 3 * 4);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::int8_t>((i * 37) % 255 - 127);
  return i8(w, Shape{3, 3, 3, 4});
}

// x -> [quant xq] -> conv (int8, relu, per-channel filter) -> pool -> output.
// float_boundary: x is float32 with a quant behind it, and the pool sits between a dequant
// and a quant with a final dequant as the output, as a model with float input and output
// arrives; otherwise x and the output are int8 tensors.
GraphBuilder int8_model(bool float_boundary) {
  GraphBuilder b;
  const IntList in_shape{1, 4, 4, 3};
  if (float_boundary) {
    b.node("x", {{"op", "external"}, {"datatype", dtypes::float32}, {"output_shape", in_shape}});
    b.node("xq", with({{"op", "quant"}, {"x", "x"}, {"output_shape", in_shape}},
                      params(dtypes::int8, 0.02f, -1)));
  } else {
    b.node("x", with({{"op", "external"}, {"output_shape", in_shape}}, params(dtypes::int8, 0.02f, -1)));
  }
  const std::string conv_input = float_boundary ? "xq" : "x";
  b.constant("w", filter_weights(),
             {{"datatype", dtypes::int8}, {"quant_scale", f32(kFilterScales)},
              {"zero_point", NdArray::zeros(dtypes::int64, {4})}, {"quant_axis", 3}});
  std::vector<float> bias_scales;
  for (float s : kFilterScales) bias_scales.push_back(0.02f * s);
  b.constant("b", NdArray::from_ints(dtypes::int32, {10, -20, 30, -40}),
             {{"datatype", dtypes::int32}, {"quant_scale", f32(bias_scales)},
              {"zero_point", NdArray::zeros(dtypes::int64, {4})}, {"quant_axis", 0}});
  b.node("conv", with({{"op", "conv"}, {"input", conv_input}, {"filter", "w"}, {"bias", "b"},
                       {"groups", 1}, {"stride", IntList{1, 1, 1, 1}},
                       {"dilation", IntList{1, 1, 1, 1}}, {"activation", "relu"},
                       // A 3x3 window padded by one on each side keeps 4x4.
                       {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 1, 1, 0}},
                       {"format", "nhwc"}, {"output_shape", IntList{1, 4, 4, 4}}},
                      params(dtypes::int8, 0.05f, -128)));
  const Record pool{{"op", "avg_pool"}, {"size", IntList{1, 2, 2, 1}},
                    {"stride", IntList{1, 2, 2, 1}}, {"head", IntList{0, 0, 0, 0}},
                    {"tail", IntList{0, 0, 0, 0}}, {"format", "nhwc"},
                    {"output_shape", IntList{1, 2, 2, 4}}};
  if (float_boundary) {
    b.node("conv_dq", {{"op", "dequant"}, {"x", "conv"}, {"datatype", dtypes::float32},
                       {"output_shape", IntList{1, 4, 4, 4}}});
    b.node("pool", with(pool, {{"input", "conv_dq"}, {"datatype", dtypes::float32}}));
    b.node("pool_q", with({{"op", "quant"}, {"x", "pool"}, {"output_shape", IntList{1, 2, 2, 4}}},
                          params(dtypes::int8, 0.05f, -128)));
    b.node("y", {{"op", "dequant"}, {"x", "pool_q"}, {"datatype", dtypes::float32},
                 {"output_shape", IntList{1, 2, 2, 4}}});
  } else {
    b.node("pool", with(with(pool, {{"input", "conv"}}), params(dtypes::int8, 0.05f, -128)));
  }
  return b;
}

DType type_of(const Record& n) { return node_datatype(n).value_or(dtypes::float32); }

std::vector<double> scales_of(const Record& n) { return n.at("quant_scale").as_array().to_doubles(); }

// Datatypes, scales and zero points that fit together across the whole graph.
void expect_consistent(const GraphPasses& d, DType in_type, DType out_type) {
  const Graph& g = d.kx_nx_graph;
  for (const auto& name : d.orig_inputs) EXPECT_EQ(type_of(g.node(name)), in_type) << name;
  for (const auto& name : d.orig_outputs) {
    ASSERT_TRUE(g.has_node(name)) << name;
    EXPECT_EQ(type_of(g.node(name)), out_type) << name;
  }
  for (const auto& name : g.nodes()) {
    SCOPED_TRACE(name);
    const Record& n = g.node(name);
    const DType t = type_of(n);
    const std::string op = n.at("op").as_text();
    // Operand references and edges in step.
    for (const auto& key : model_graph::role_keys()) {
      if (const Value* v = n.get(key); v && v->is_text()) {
        EXPECT_TRUE(g.has_edge(v->as_text(), name)) << key;
      }
    }
    if (const Value* zp = n.get("zero_point")) {
      const NdArray& z = zp->as_array();
      EXPECT_EQ(z.dtype(), dtypes::int32);
      EXPECT_EQ(z.ndim(), 1);
      EXPECT_EQ(z.size(), n.at("quant_scale").as_array().size());
      const double lo = t == dtypes::uint8 ? 0 : (t == dtypes::int8 ? -128 : -2147483648.0);
      const double hi = t == dtypes::uint8 ? 255 : (t == dtypes::int8 ? 127 : 2147483647.0);
      for (double v : z.to_doubles()) {
        EXPECT_GE(v, lo);
        EXPECT_LE(v, hi);
      }
      for (double s : scales_of(n)) EXPECT_TRUE(std::isfinite(s) && s > 0) << s;
    } else {
      EXPECT_FALSE(is_int8_or_uint8(n) && op != "constant") << "quantised without zero point";
    }
    // Quantised layers read tensors of their own type and quantisation; a dequant reads a
    // quantised tensor.
    if (op == "conv" || op == "avg_pool") {
      const Record& in = g.node(n.at("input").as_text());
      EXPECT_EQ(type_of(in), t);
      if (op == "avg_pool") {
        EXPECT_EQ(in.at("zero_point"), n.at("zero_point"));
        EXPECT_EQ(scales_of(in), scales_of(n));
      }
    }
    if (op == "dequant") {
      EXPECT_TRUE(is_int8_or_uint8(g.node(n.at("x").as_text())));
    }
    if (op == "conv") {
      // bias scale = input scale x filter scale, channel by channel
      const auto in_s = scales_of(g.node(n.at("input").as_text()));
      const auto w_s = scales_of(g.node(n.at("filter").as_text()));
      const auto b_s = scales_of(g.node(n.at("bias").as_text()));
      ASSERT_EQ(b_s.size(), w_s.size());
      for (std::size_t c = 0; c < w_s.size(); ++c) EXPECT_NEAR(b_s[c], in_s[0] * w_s[c], 1e-9);
    }
  }
}

TEST(QuantisationPipeline, BoundaryTypesKeepTheModelConsistent) {
  for (bool float_boundary : {true, false}) {
    for (const char* in : {"uint8", "float32"}) {
      for (const char* out : {"uint8", "float32"}) {
        for (bool quant_tensor : {false, true}) {
          SCOPED_TRACE(fmt::format("float boundary {}, input {}, output {}, quant_tensor {}",
                                   float_boundary, in, out, quant_tensor));
          PipelineOptions o;
          o.input_type = in;
          o.output_type = out;
          o.quant_tensor = quant_tensor;
          auto d = make_driver(int8_model(float_boundary), {"x"}, {float_boundary ? "y" : "pool"}, o);
          ConsoleCapture capture;
          ASSERT_NO_THROW(d->optimize());
          EXPECT_EQ(capture.text(), "");
          expect_consistent(*d, DType::from_name(in), DType::from_name(out));
          const Graph& g = d->kx_nx_graph;
          // The output keeps its name, on whichever node delivers it now.
          EXPECT_EQ(d->orig_outputs, (Names{float_boundary ? "y" : "pool"}));
          // The pool runs on the quantised conv output.
          std::string pool;
          for (const auto& name : g.nodes()) {
            if (g.node(name).at("op") == Value("avg_pool")) pool = name;
          }
          ASSERT_FALSE(pool.empty());
          EXPECT_EQ(g.node(pool).at("input"), Value("conv"));
          EXPECT_EQ(type_of(g.node(pool)), dtypes::int8);
          // Per-channel filter scales stay per channel unless a single scale is asked for.
          EXPECT_EQ(scales_of(g.node("w")).size(), quant_tensor ? 1u : 4u);
          if (!quant_tensor) {
            EXPECT_TRUE(array_equal(d->tensor_dict.at("w"), filter_weights()));
          }
          // A uint8 input stands for the same real values as the int8 tensor the conv reads:
          // same scale, zero point moved by 128.
          const Record& x = g.node("x");
          if (std::string(in) == "uint8") {
            expect_array(x.at("zero_point"), dtypes::int32, {127});
            const Record& conv_in = g.node(g.node("conv").at("input").as_text());
            expect_array(conv_in.at("zero_point"), dtypes::int32, {-1});
            EXPECT_EQ(scales_of(x), scales_of(conv_in));
          }
        }
      }
    }
  }
}

TEST(QuantisationPipeline, Uint8ActivationsWithAnInt8Output) {
  GraphBuilder b;
  b.node("x", with({{"op", "external"}, {"output_shape", IntList{1, 4, 4, 3}}}, params(dtypes::int8, 0.02f, 0)));
  b.constant("w", filter_weights(),
             {{"datatype", dtypes::int8}, {"quant_scale", f32(kFilterScales)},
              {"zero_point", NdArray::zeros(dtypes::int64, {4})}, {"quant_axis", 3}});
  b.node("conv", with({{"op", "conv"}, {"input", "x"}, {"filter", "w"}, {"groups", 1},
                       {"stride", IntList{1, 1}}, {"dilation", IntList{1, 1}}, {"activation", "relu"},
                       {"head", IntList{1, 1}}, {"tail", IntList{1, 1}}, {"output_shape", IntList{1, 4, 4, 4}}},
                      params(dtypes::int8, 0.05f, -128)));
  PipelineOptions o;
  o.activation_datatype = "uint8";
  o.output_type = "int8";
  auto d = make_driver(std::move(b), {"x"}, {"conv"}, o);
  d->optimize();
  const Graph& g = d->kx_nx_graph;
  // The quant put behind the conv delivers the output under its name; the conv takes a
  // generated one.
  const Record& conv = g.node("conv_conv");
  EXPECT_EQ(conv.at("op"), Value("conv"));
  EXPECT_EQ(type_of(conv), dtypes::uint8);
  expect_array(conv.at("zero_point"), dtypes::int32, {0});
  EXPECT_EQ(d->orig_outputs, (Names{"conv"}));
  const Record& q = g.node("conv");
  EXPECT_EQ(q.at("op"), Value("quant"));
  EXPECT_EQ(q.at("x"), Value("conv_conv"));
  EXPECT_EQ(type_of(q), dtypes::int8);
  expect_array(q.at("zero_point"), dtypes::int32, {-128});
  // The zero bias that the pipeline gave the conv carries input scale x filter scale.
  const auto bias_scales = scales_of(g.node("conv_zero_bias"));
  ASSERT_EQ(bias_scales.size(), 4u);
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_NEAR(bias_scales[c], 0.02 * static_cast<double>(kFilterScales[c]), 1e-9);
  }
}

}  // namespace
}  // namespace kestrova_qnf
