// quantize_pool: a max_pool or avg_pool between a dequant and a quant (each possibly
// behind a reshape) runs on the quantised tensor instead. The pool and a reshape behind it
// take the quant's parameters, a reshape in front those of the quantised tensor that it
// reads from then on; the quant leaves the graph, and so does the dequant once nothing
// else reads it.
// Precondition: the dequant reads its input on the grid the input is stored on (it carries no
// grid of its own, or the input's), so the pool's operand has the values the dequant gave; a
// reshape in front reads an input of one scale (a grid along an axis would have to follow the
// axis wherever the reshape moves it, and a reshape may move it anywhere); a reshape behind
// keeps the axis of a quant of several scales whole (the pool takes the grid along the axis
// that holds it); no
// node that changes type (the pool and the reshapes around it) is a model output, which would
// be delivered as integers (on the quant's grid, rounded and clamped) instead of floats.

#include <functional>
#include <string>
#include <vector>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::quantize_pool() {
  Graph& g = kx_nx_graph;
  std::vector<std::string> remove_nodes;

  for (auto& [name, pool] : g.nodes_with_data()) {
    if (!op_is(*pool, "max_pool") && !op_is(*pool, "avg_pool")) continue;
    if (is_model_output(*this, name)) continue;
    const std::string producer_name = pool->at("input").as_text();
    Record& producer = g.node(producer_name);
    const std::size_t producer_consumers = g.out_degree(producer_name);
    const auto follower_name = only_consumer(g, name);
    if (!follower_name) continue;
    Record& follower = g.node(*follower_name);
    const bool front_reshape = op_is(producer, "reshape");
    const bool back_reshape = op_is(follower, "reshape");
    if (!front_reshape && !op_is(producer, "dequant")) continue;
    if (!back_reshape && !op_is(follower, "quant")) continue;
    if ((front_reshape && is_model_output(*this, producer_name)) ||
        (back_reshape && is_model_output(*this, *follower_name))) {
      continue;
    }

    std::string dequant_name = producer_name;
    if (front_reshape) {
      dequant_name = producer.at("input").as_text();
      if (!op_is(g.node(dequant_name), "dequant") || producer_consumers != 1) continue;
    }
    // Precondition: the dequant reads its input on the input's own grid.
    const Record& dequant_node = g.node(dequant_name);
    const Record& dequant_input = g.node(dequant_node.at("x").as_text());
    if (!keeps_grid_of(dequant_node, dequant_input)) continue;
    if (front_reshape) {
      const Value* scales = dequant_input.get("quant_scale");
      if (scales == nullptr || !scales->is_array() || scales->as_array().size() != 1) continue;
    }
    std::string quant_name = *follower_name;
    // The pool's axis that holds the quant's axis (the same one without a reshape).
    std::function<std::int64_t(std::int64_t)> pool_axis;
    if (back_reshape) {
      const auto behind = only_consumer(g, *follower_name);
      if (!behind || !op_is(g.node(*behind), "quant")) continue;
      quant_name = *behind;
      // A grid along an axis reaches the pool only where the reshape keeps that axis whole.
      const Record& q = g.node(quant_name);
      const Value* scales = q.get("quant_scale");
      if (const Value* axis = q.get("quant_axis");
          axis != nullptr && scales != nullptr && scales->is_array() && scales->as_array().size() > 1) {
        const auto moved = reshaped_axis(output_shape_of(follower), output_shape_of(*pool), axis->to_int());
        if (!moved) continue;
        pool_axis = [at = *moved](std::int64_t) { return at; };
      }
    }

    // Back side: the quant's parameters move onto the pool (and the reshape behind it),
    // whose last node takes over the quant's consumers and its place among the outputs.
    const Record& quant = g.node(quant_name);
    const model_graph::QuantKeyCopy quant_params{.rule = model_graph::QuantKeyRule::kRequired,
                                                 .own_arrays = true,
                                                 .with_datatype = true,
                                                 .node = quant_name};
    model_graph::copy_quant_keys(quant, *pool, quant_params, pool_axis);
    if (back_reshape) model_graph::copy_quant_keys(quant, follower, quant_params);
    const std::string& last = back_reshape ? *follower_name : name;
    rewire_out_edges(quant_name, last);
    quant::replace_each(orig_outputs, quant_name, last);
    remove_nodes.push_back(quant_name);

    // Front side: the first node after the dequant reads the quantised tensor itself.
    Record& dequant = g.node(dequant_name);
    const std::string source = dequant.at("x").as_text();
    const std::string& reader = front_reshape ? producer_name : name;
    Record& reader_rec = front_reshape ? producer : *pool;
    reader_rec.set("input", source);
    // A reshape in front now holds the quantised tensor itself, so it describes it with that
    // tensor's parameters (a dequant's own record describes its float output).
    if (front_reshape) {
      model_graph::copy_quant_keys(g.node(source), producer,
                                   {.rule = model_graph::QuantKeyRule::kRequired,
                                    .own_arrays = true,
                                    .with_datatype = true,
                                    .node = source});
    }
    g.add_edge(source, reader);
    const std::size_t dequant_consumers = front_reshape ? g.out_degree(dequant_name)
                                                        : producer_consumers;
    // A dequant that is a model output stays for it.
    if (dequant_consumers == 1 && !is_model_output(*this, dequant_name)) {
      remove_nodes.push_back(dequant_name);
    } else {
      g.remove_edge(dequant_name, reader);
    }
  }
  g.remove_nodes_from(remove_nodes);
}

}  // namespace kestrova_qnf
