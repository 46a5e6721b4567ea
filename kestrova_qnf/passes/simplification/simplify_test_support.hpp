#pragma once
// Hand-built graphs for the simplification pass tests: nodes are added with an edge from
// every operand they name, constants carry their array in `np_tensor`, and the driver is
// built around the graph the way a reader's result is taken over.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf::simplify_test {

using Names = std::vector<std::string>;
using Edges = std::vector<Graph::Edge>;

inline NdArray f32(const std::vector<float>& values, std::optional<Shape> shape = {}) {
  return NdArray::from_vector(values, shape);
}

class SimplifyTest : public ::testing::Test {
 protected:
  // Adds a node, then an edge from every node it names under a role key or in `values`.
  void node(const std::string& name, const Record& record) {
    graph_.add_node(name, record);
    const auto& roles = model_graph::role_keys();
    for (const auto& [key, value] : record) {
      if (key == model_graph::kValues && value.is_text_list()) {
        for (const auto& v : value.as_text_list()) graph_.add_edge(v, name);
      } else if (value.is_text() &&
                 std::find(roles.begin(), roles.end(), key) != roles.end()) {
        graph_.add_edge(value.as_text(), name);
      }
    }
  }
  // A constant holding `array`, whose output_shape is the array's shape unless given.
  void constant(const std::string& name, const NdArray& array, std::optional<IntList> shape = {},
                const Record& extra = {}) {
    Record record{{"op", "constant"},
                  {"output_shape", shape ? *shape : IntList(array.shape())},
                  {"np_tensor", array}};
    record.update(extra);
    node(name, record);
  }
  void external(const std::string& name, const IntList& shape) {
    node(name, {{"op", "external"}, {"output_shape", shape}});
  }

  // Builds the driver around the graph (payloads move into tensor_dict) and runs one pass.
  GraphPasses& run(void (GraphPasses::*pass)()) {
    build();
    (driver_.get()->*pass)();
    return *driver_;
  }
  GraphPasses& build() {
    if (!driver_) {
      ReaderResult result{std::move(graph_), {}, outputs_, {}, {}};
      driver_ = std::make_unique<GraphPasses>(GraphPasses::FromReaderResult{},
                                                    std::move(result));
    }
    return *driver_;
  }

  // Starts a new graph (for table-driven tests).
  void reset() {
    graph_ = Graph();
    outputs_.clear();
    driver_.reset();
  }

  Graph& g() { return driver_->kx_nx_graph; }
  Record& at(const std::string& name) { return driver_->kx_nx_graph.node(name); }
  const NdArray& tensor(const std::string& name) { return driver_->tensor_dict.at(name); }
  bool has(const std::string& name) { return driver_->kx_nx_graph.has_node(name); }
  std::string op(const std::string& name) { return at(name).at("op").as_text(); }
  IntList shape(const std::string& name) { return at(name).at("output_shape").to_int_list(); }

  Graph graph_;
  Names outputs_;
  std::unique_ptr<GraphPasses> driver_;
};

// The upsampling chains of the two concat-to-resize passes (form1: two doubling concats and
// a reshape; form2: the copies on axes of their own between reshapes) and the resize that
// each becomes.
class ConcatToResize : public SimplifyTest {
 protected:
  void doubling(const std::string& name, const std::string& x, std::int64_t axis, const IntList& shape) {
    node(name, {{"op", "concat"}, {"values", TextList{x, x}}, {"axis", axis}, {"output_shape", shape}});
  }
  void reshape(const std::string& name, const std::string& input, const IntList& shape) {
    node(name, {{"op", "reshape"}, {"input", input}, {"output_shape", shape}, {"maintain_format", false}});
  }
  // X [1, 20, 20, 64] -> concat axis 3 -> concat axis 2 -> reshape [1, 40, 40, 64]
  void form1(const std::string& p = "", std::int64_t first_axis = 3, std::int64_t second_axis = 2) {
    external(p + "x", {1, 20, 20, 64});
    doubling(p + "c1", p + "x", first_axis, {1, 20, 20, 128});
    doubling(p + "c2", p + "c1", second_axis, {1, 20, 40, 128});
    reshape(p + "r", p + "c2", {1, 40, 40, 64});
  }
  void form2() {
    external("x", {1, 20, 20, 64});
    reshape("r1", "x", {1, 20, 20, 1, 64});
    doubling("c1", "r1", 3, {1, 20, 20, 2, 64});
    reshape("r2", "c1", {1, 20, 1, 20, 2, 64});
    doubling("c2", "r2", 2, {1, 20, 2, 20, 2, 64});
    reshape("r3", "c2", {1, 40, 40, 64});
  }
  void expect_resize(const std::string& name, const std::string& x) {
    EXPECT_EQ(op(name), "resize");
    EXPECT_EQ(at(name).at("input").as_text(), x);
    EXPECT_EQ(at(name).at("mode").as_int(), 0);
    EXPECT_FALSE(at(name).at("align_corners").as_bool());
    EXPECT_FALSE(at(name).at("half_pixel_centers").as_bool());
    EXPECT_TRUE(at(name).contains("maintain_format"));
    EXPECT_EQ(g().in_edges(name), (Edges{{x, name}}));
  }
};

}  // namespace kestrova_qnf::simplify_test
