#pragma once
// Test support for the driver's passes: a hand-built model graph whose edges follow the
// operand references of each node. Only *_test.cpp files include it.

#include <algorithm>
#include <string>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf::optimizer_test {

// A graph under construction: each node gets an edge from every node that one of its
// operand keys (or its `values` list) names and that already exists, in key order. `Self`
// is the builder that adds its own helpers on top, so that calls chain.
template <class Self>
struct GraphBuilderBase {
  Graph graph;

  Self& node(const std::string& name, const Record& rec) {
    graph.add_node(name, rec);
    const auto& roles = model_graph::role_keys();
    for (const auto& [key, value] : rec) {
      if (key == model_graph::kValues) {
        for (const auto& v : value.to_text_list()) graph.add_edge(v, name);
      } else if (value.is_text() && graph.has_node(value.as_text()) &&
                 std::find(roles.begin(), roles.end(), key) != roles.end()) {
        graph.add_edge(value.as_text(), name);
      }
    }
    return static_cast<Self&>(*this);
  }
  // A constant whose payload the driver moves into tensor_dict.
  Self& constant(const std::string& name, const NdArray& payload, Record extra = {}) {
    Record rec{{"op", "constant"}, {"output_shape", IntList(payload.shape())}};
    rec.update(extra);
    rec.set("np_tensor", payload);
    return node(name, rec);
  }
  Self& input(const std::string& name, IntList shape = {1, 8, 8, 2}) {
    return node(name, Record{{"op", "external"}, {"output_shape", shape}});
  }
};

}  // namespace kestrova_qnf::optimizer_test
