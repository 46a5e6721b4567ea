#pragma once
// Test support for the layer fusion passes: small hand-built model graphs and a driver
// around them. Only the *_test.cpp files of this folder include it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/test_graph_builder.hpp"

namespace kestrova_qnf::fusion_test {

using Names = std::vector<std::string>;

inline NdArray f32(std::vector<float> values, std::optional<Shape> shape = {}) {
  return NdArray::from_vector(values, shape);
}

// Values 0, 1, 2, ... as float32 in the given shape.
inline NdArray iota_f32(const Shape& shape) {
  std::vector<float> v(static_cast<std::size_t>(checked_numel(shape)));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return f32(v, shape);
}

// A graph under construction, with the fusion passes' usual layers.
struct GraphBuilder : optimizer_test::GraphBuilderBase<GraphBuilder> {
  // A conv reading `input` with the named filter and bias constants (which must exist).
  GraphBuilder& conv(const std::string& name, const std::string& input, const std::string& filter,
                     Value bias, IntList output_shape = {1, 8, 8, 4}, std::int64_t groups = 1,
                     Record extra = {}) {
    Record rec{{"op", "conv"},     {"input", input},
               {"filter", filter}, {"bias", std::move(bias)},
               {"groups", groups}, {"output_shape", output_shape}};
    rec.update(extra);
    return node(name, rec);
  }
  GraphBuilder& unary(const std::string& name, const std::string& op, const std::string& x,
                      Record extra = {}) {
    Record rec{{"op", op}, {"x", x}};
    rec.update(extra);
    return node(name, rec);
  }
  GraphBuilder& binary(const std::string& name, const std::string& op, const std::string& x,
                       const std::string& y) {
    return node(name, Record{{"op", op}, {"x", x}, {"y", y}});
  }
  // Makes the operand `key` of the node `consumer` a model input `input` of `shape` (an operand
  // the model computes, with no array): the edge from the former operand goes, one from the
  // input comes.
  GraphBuilder& computed_operand(const std::string& consumer, const std::string& key,
                                 const std::string& input, IntList shape) {
    Record& rec = graph.node(consumer);
    const std::string former = rec.at(key).as_text();
    rec.set(key, input);
    if (!model_graph::reads_operand(rec, former)) graph.remove_edge(former, consumer);
    if (!graph.has_node(input)) this->input(input, std::move(shape));
    graph.add_edge(input, consumer);
    return *this;
  }
  // A batch normalisation reading `input`, with constants <name>_mean, _var, _scale,
  // _offset and _eps made from the given values.
  GraphBuilder& batch_norm(const std::string& name, const std::string& input,
                           std::vector<float> mean, std::vector<float> variance,
                           std::vector<float> scale, std::vector<float> offset, float epsilon) {
    constant(name + "_mean", f32(mean));
    constant(name + "_var", f32(variance));
    constant(name + "_scale", f32(scale));
    constant(name + "_offset", f32(offset));
    constant(name + "_eps", f32({epsilon}));
    return node(name, Record{{"op", "batch_normalization"},
                             {"input", input},
                             {"mean", name + "_mean"},
                             {"variance", name + "_var"},
                             {"scale", name + "_scale"},
                             {"offset", name + "_offset"},
                             {"epsilon", name + "_eps"},
                             {"output_shape", IntList{1, 8, 8, 4}}});
  }
};

inline std::unique_ptr<GraphPasses> make_driver(GraphBuilder b, Names outputs = {},
                                                      PipelineOptions options = {}) {
  ReaderResult result{std::move(b.graph), {}, std::move(outputs), {}, {}};
  return std::make_unique<GraphPasses>(GraphPasses::FromReaderResult{},
                                             std::move(result), std::move(options));
}

// Values of an array as doubles, for one-line comparisons.
inline std::vector<double> values(const GraphPasses& d, const std::string& name) {
  return d.tensor_dict.at(name).to_doubles();
}

inline Names in_nodes(const GraphPasses& d, const std::string& name) {
  return d.kx_nx_graph.predecessors(name);
}
inline Names out_nodes(const GraphPasses& d, const std::string& name) {
  return d.kx_nx_graph.successors(name);
}
inline bool has(const GraphPasses& d, const std::string& name) {
  return d.kx_nx_graph.has_node(name);
}
inline const Record& rec(const GraphPasses& d, const std::string& name) {
  return d.kx_nx_graph.node(name);
}

// A snapshot of everything a pass may change, to show that it changed nothing.
struct Snapshot {
  std::vector<std::pair<std::string, Record>> nodes;
  std::vector<Graph::Edge> edges;
  std::vector<std::pair<std::string, std::vector<double>>> arrays;

  explicit Snapshot(GraphPasses& d) {
    for (auto& [name, r] : d.kx_nx_graph.nodes_with_data()) nodes.emplace_back(name, *r);
    edges = d.kx_nx_graph.edges();
    for (const auto& [name, a] : d.tensor_dict) arrays.emplace_back(name, a.to_doubles());
    std::sort(arrays.begin(), arrays.end());
  }
  bool operator==(const Snapshot&) const = default;
};

// A graph that a pass must leave exactly as it is.
struct UnchangedCase {
  std::string what;
  GraphBuilder graph;
  Names outputs = {};
};

// Runs `pass` (a pass member function, or a callable taking the driver) on a driver around
// each case's graph and expects nodes, records, edges, arrays and relabeled_names unchanged.
template <class Pass>
void expect_unchanged(std::vector<UnchangedCase>& cases, Pass pass,
                      const PipelineOptions& options = {}) {
  for (auto& c : cases) {
    auto d = make_driver(std::move(c.graph), c.outputs, options);
    const Snapshot before(*d);
    std::invoke(pass, *d);
    EXPECT_TRUE(Snapshot(*d) == before) << c.what;
    EXPECT_TRUE(d->relabeled_names.empty()) << c.what;
  }
}

// The graph of a default Fixture after `change` edited its settings.
template <class Fixture, class Change>
GraphBuilder build_with(Change change) {
  Fixture f;
  change(f);
  return f.build();
}

}  // namespace kestrova_qnf::fusion_test
