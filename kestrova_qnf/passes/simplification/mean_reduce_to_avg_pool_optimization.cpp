// A mean over the two spatial axes of an NHWC tensor down to [N, C] is an average pooling
// over the whole H x W plane ([N, 1, 1, C]) followed by a reshape back to [N, C].
// Precondition: axes exactly [1, 2] of a four-axis input, a result of two axes, a consumer, and
// no model output (an output mean stays: the pool under its name would deliver [N, 1, 1, C]).

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::mean_reduce_to_avg_pool_optimization() {
  std::vector<std::string> add_reshape_node;
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& node = *rec;
    if (!op_is(node, "mean_reduce")) continue;
    if (output_shape_of(node).size() != 2) continue;
    if (!simplify::int_list_equals(node.at("axes"), {1, 2})) continue;
    if (kx_nx_graph.out_degree(name) == 0 || is_model_output(*this, name)) {
      // The mean stays a mean_reduce layer, which computes the same.
      print_warning("Unable to change mean_reduce " + name + " to avg_pool for an output layer.");
      continue;
    }
    const IntList in = output_shape_of(kx_nx_graph.node(node.at("input").as_text()));
    const std::int64_t n = checked_at(in, 0), h = checked_at(in, 1), w = checked_at(in, 2),
                       c = checked_at(in, 3);
    node.set("op", "avg_pool");
    node.erase("axes");
    node.set("stride", IntList{1, 1, 1, 1});
    node.set("dilation", IntList{1, 1, 1, 1});
    node.set("size", IntList{1, h, w, 1});
    node.set("output_shape", IntList{n, 1, 1, c});
    add_reshape_node.push_back(name);
  }

  for (const auto& pool_name : add_reshape_node) {
    const std::string reshape_name =
        model_graph::unique_node_name(*this, pool_name + "_ks_avg_reshape");
    const Record& pool = kx_nx_graph.node(pool_name);
    const IntList shape = output_shape_of(pool);
    Record reshape{{"op", "reshape"},
                   {"input", pool_name},
                   {"output_shape", IntList{shape[0], shape[3]}}};
    if (const Value* datatype = pool.get("datatype")) reshape.set("datatype", *datatype);
    model_graph::copy_quant_keys(pool, reshape);
    kx_nx_graph.add_node(reshape_name, reshape);
    // Consumers move before the pool -> reshape edge exists, so that edge stays put.
    rewire_out_edges(pool_name, reshape_name);
    kx_nx_graph.add_edge(pool_name, reshape_name);
  }
}

}  // namespace kestrova_qnf
