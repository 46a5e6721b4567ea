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

}  // namespace kestrova_qnf::quant_test
