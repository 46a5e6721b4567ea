#pragma once
// Test support for the quantisation passes: hand-built model graphs and a driver around
// them. Only the *_test.cpp files of this folder include it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/test_graph_builder.hpp"

namespace kestrova_qnf::quant_test {

using Names = std::vector<std::string>;
using Edges = std::vector<Graph::Edge>;

struct GraphBuilder : optimizer_test::GraphBuilderBase<GraphBuilder> {};

inline std::unique_ptr<GraphPasses> make_driver(GraphBuilder b, Names inputs = {},
                                                      Names outputs = {},
                                                      PipelineOptions options = {}) {
  ReaderResult result{std::move(b.graph), std::move(inputs), std::move(outputs), {}, {}};
  return std::make_unique<GraphPasses>(GraphPasses::FromReaderResult{},
                                             std::move(result), std::move(options));
}

template <class T>
NdArray arr(std::vector<T> values, std::optional<Shape> shape = {}) {
  return NdArray::from_vector(values, shape);
}
inline NdArray f32(std::vector<float> v, std::optional<Shape> shape = {}) {
  return arr(std::move(v), shape);
}
inline NdArray i8(std::vector<std::int8_t> v, std::optional<Shape> shape = {}) {
  return arr(std::move(v), shape);
}

// The same nodes in the same order, with equal records and the same edges.
inline void expect_same_graph(const Graph& actual, const Graph& expected) {
  ASSERT_EQ(actual.nodes(), expected.nodes());
  for (const auto& name : expected.nodes()) {
    EXPECT_EQ(actual.node(name), expected.node(name)) << name;
  }
  EXPECT_EQ(actual.edges(), expected.edges());
}

// Runs `pass` on each named graph and expects it to change nothing.
inline void expect_unchanged(std::vector<std::pair<const char*, GraphBuilder>>& cases,
                             void (GraphPasses::*pass)()) {
  for (auto& [what, graph] : cases) {
    SCOPED_TRACE(what);
    auto d = make_driver(std::move(graph));
    const Graph before = d->kx_nx_graph;
    ((*d).*pass)();
    expect_same_graph(d->kx_nx_graph, before);
  }
}

// Element type and values of an array, for one-line comparisons.
inline void expect_array(const Value& v, DType dtype, const std::vector<double>& values,
                         std::optional<Shape> shape = {}) {
  ASSERT_TRUE(v.is_array()) << v.repr();
  const NdArray& a = v.as_array();
  EXPECT_EQ(a.dtype(), dtype) << a.to_string();
  EXPECT_EQ(a.to_doubles(), values) << a.to_string();
  if (shape) {
    EXPECT_EQ(a.shape(), *shape) << a.to_string();
  }
}
inline void expect_array(const NdArray& a, DType dtype, const std::vector<double>& values,
                         std::optional<Shape> shape = {}) {
  expect_array(Value(a), dtype, values, shape);
}

// ---- graphs of the boundary-type tests ----

// The output shape of the boundary-type tests' inputs and outputs.
inline const IntList kShape{1, 4, 4, 3};

inline NdArray zp(DType t, std::vector<std::int64_t> v) { return NdArray::from_ints(t, v); }

// The quantisation keys of a tensor of type `t` with one scale and its zero points.
inline Record quantised(DType t, float scale, std::vector<std::int64_t> zero) {
  return {{"datatype", t}, {"quant_scale", f32({scale})}, {"zero_point", zp(dtypes::int64, zero)},
          {"quant_axis", 0}};
}

// `base` with the keys of `more` added (or replaced).
inline Record with(Record base, const Record& more) {
  base.update(more);
  return base;
}

// ---- graphs of the filter requantisation tests ----

// A conv whose int8 filter the filter requantisation converts.
struct ConvSpec {
  NdArray weights;  // height, width, input channels, output channels
  NdArray scales;
  NdArray zeros;
  std::int64_t groups = 1;
  DType filter_type = dtypes::int8;
  std::optional<NdArray> bias = std::nullopt;  // int32 values; scales in bias_scales
  NdArray bias_scales = f32({1.0f});
};

// An int8 conv "conv" reading the input "in" and the filter "w" of `s` (and the bias "b"
// when `s` has one).
inline GraphBuilder conv_graph(const ConvSpec& s) {
  GraphBuilder b;
  b.node("in", {{"op", "external"}, {"datatype", dtypes::int8}});
  b.constant("w", s.weights,
             {{"datatype", s.filter_type}, {"quant_scale", s.scales}, {"zero_point", s.zeros},
              {"quant_axis", 3}});
  Record conv{{"op", "conv"}, {"input", "in"}, {"filter", "w"}, {"groups", s.groups},
              {"datatype", dtypes::int8}};
  if (s.bias) {
    b.constant("b", *s.bias,
               {{"datatype", dtypes::int32},
                {"quant_scale", s.bias_scales},
                {"zero_point", NdArray::zeros(dtypes::int32, {s.bias->size()})}});
    conv.set("bias", "b");
  }
  b.node("conv", conv);
  return b;
}

inline NdArray zp64(std::vector<std::int64_t> v) { return NdArray::from_ints(dtypes::int64, v); }

// Scales as float32 values, the way the pass stores them.
inline std::vector<double> f32s(std::vector<double> v) {
  for (double& d : v) d = static_cast<double>(static_cast<float>(d));
  return v;
}

// ---- graphs of the tests of the moves into the quantised domain ----

// Parameters of the quantised source tensor (int8) and of the quant behind (uint8).
inline Record source_params() {
  return {{"quant_scale", f32({0.5f})},
          {"zero_point", NdArray::from_ints(dtypes::int64, {3})},
          {"quant_axis", 0},
          {"datatype", dtypes::int8}};
}
inline Record quant_params() {
  return {{"quant_scale", f32({0.25f})},
          {"zero_point", NdArray::from_ints(dtypes::int64, {-1})},
          {"quant_axis", 0},
          {"datatype", dtypes::uint8}};
}

// s -> dq -> [reshape r1] -> middle -> [reshape r2] -> q -> c
inline GraphBuilder chain(const char* middle_op, bool front_reshape = false, bool back_reshape = false,
                   const char* middle_key = "input") {
  GraphBuilder b;
  Record s{{"op", "external"}};
  s.update(source_params());
  b.node("s", s);
  b.node("dq", {{"op", "dequant"}, {"x", "s"}, {"datatype", dtypes::float32}});
  std::string in = "dq";
  if (front_reshape) {
    b.node("r1", {{"op", "reshape"}, {"input", "dq"}, {"datatype", dtypes::float32}});
    in = "r1";
  }
  b.node("m", {{"op", middle_op}, {middle_key, in}, {"datatype", dtypes::float32}});
  in = "m";
  if (back_reshape) {
    b.node("r2", {{"op", "reshape"}, {"input", "m"}, {"datatype", dtypes::float32}});
    in = "r2";
  }
  Record q{{"op", "quant"}, {"x", in}};
  q.update(quant_params());
  b.node("q", q);
  b.node("c", {{"op", "relu"}, {"x", "q"}});
  return b;
}

// Expects every key of `params` on `node` with the same value.
inline void expect_params(const Record& node, const Record& params) {
  for (const auto& [key, value] : params) EXPECT_EQ(node.at(key), value) << key;
}

}  // namespace kestrova_qnf::quant_test
