// A constant with at most one dimension other than 1, read only by element-wise add, mul,
// sub and div nodes, is stored one-dimensional ([1, 1, 1, 64] becomes [64]). Conv filters
// are left alone. Not a pipeline step: optimize() never runs it and no other part of the
// converter calls it (as a step it would change the files written); it is offered to a
// host that holds the GraphPasses object and runs it itself.

#include <algorithm>

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::squish_constants_optimization() {
  std::vector<std::string> skip_filters;
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    if (!op_is(*rec, "conv")) continue;
    const std::string filter = rec->at("filter").as_text();
    if (std::find(skip_filters.begin(), skip_filters.end(), filter) == skip_filters.end()) {
      skip_filters.push_back(filter);
    }
  }

  const auto elementwise = [&](const std::string& consumer) {
    const std::string op = kx_nx_graph.node(consumer).at("op").as_text();
    return op == "add" || op == "mul" || op == "sub" || op == "div";
  };

  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& node = *rec;
    const IntList shape = output_shape_of(node);
    if (!op_is(node, "constant") || shape.size() == 1 ||
        std::find(skip_filters.begin(), skip_filters.end(), name) != skip_filters.end()) {
      continue;
    }
    int non_one_count = 0;
    std::int64_t non_one_size = 1;
    for (const std::int64_t d : shape) {
      if (d != 1) {
        ++non_one_count;
        non_one_size = d;
      }
    }
    if (non_one_count > 1) continue;
    const auto consumers = kx_nx_graph.successors(name);
    if (!std::all_of(consumers.begin(), consumers.end(), elementwise)) continue;

    tensor_dict.set(name, reshape(tensor_dict.at(name), {non_one_size}));
    node.set("output_shape", IntList{non_one_size});
    // Per-channel values now run along the only axis.
    const Value* scale = node.get("quant_scale");
    if (scale && simplify::is_per_channel(*scale) && node.contains("quant_axis")) {
      node.set("quant_axis", std::int64_t{0});
    }
  }
}

}  // namespace kestrova_qnf
