// fold_padding_optimization: a pad whose only consumer carries padding amounts of its own
// (`head` and `tail`: conv, transpose_conv, pooling, another pad) is added into those
// amounts; the consumer then reads the pad's input and the pad leaves the graph.

#include <vector>

#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"
#include "kestrova_qnf/optimizer/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {

double fill_value(const Record& pad) {
  const Value* v = pad.get("value");
  return v && !v->is_none() ? v->to_double() : 0.0;
}

// Whether the consumer pads with the same fill value as the pad: a layer's own padding
// fills with zeros, a pad with its `value`.
bool same_fill(const Record& pad, const Record& consumer) {
  const double consumer_fill = has_op(consumer, "pad") ? fill_value(consumer) : 0.0;
  return fill_value(pad) == consumer_fill;
}

}  // namespace

void KestrovaOptimizer::fold_padding_optimization() {
  Graph& graph = kx_nx_graph;
  FoldAway fold(*this);
  for (auto& [pad, rec] : graph.nodes_with_data()) {
    if (!has_op(*rec, "pad")) continue;
    const auto consumer = only_consumer(graph, pad);
    if (!consumer) continue;
    Record& layer = graph.node(*consumer);
    if (!layer.contains("head") || !layer.contains("tail")) continue;

    // A pad that is a model output would leave the output list naming no node.
    if (is_model_output(*this, pad)) continue;
    if (!same_fill(*rec, layer)) continue;
    IntList head = layer.at("head").to_int_list();
    IntList tail = layer.at("tail").to_int_list();
    const IntList pad_head = rec->at("head").to_int_list();
    const IntList pad_tail = rec->at("tail").to_int_list();
    // Amounts are added dimension by dimension: both must describe the same dimensions.
    if (pad_head.size() != head.size() || pad_tail.size() != tail.size()) continue;
    const Value& input = rec->at("input");
    if (!input.is_text() || !graph.has_node(input.as_text())) continue;

    for (std::size_t i = 0; i < head.size(); ++i) head[i] += pad_head[i];
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] += pad_tail[i];
    layer.set("head", head);
    layer.set("tail", tail);
    fold.remove(pad);
    rewire_out_edges(pad, input.as_text());
  }
  fold.apply();
}

}  // namespace kestrova_qnf
