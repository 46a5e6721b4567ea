// fold_padding_optimization: a pad whose only consumer pads the same way by itself is added
// into that consumer's `head` and `tail`; the consumer then reads the pad's input and the pad
// leaves the graph.
//
// Only two consumers pad the same way: a conv, which pads with zeros along height and width
// (so only a pad that fills with zero along those two axes folds into it), and another pad
// of the same fill value. A pooling layer's own padding is skipped by a max pool and left
// out of an average pool's count, and a transpose conv's head and tail crop its output:
// folding a pad into them would change the numbers, so they keep the pad in front.

#include <algorithm>
#include <vector>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/conversion_rules/pad_folding.hpp"
#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {

double fill_value(const Record& pad) {
  const Value* v = pad.get("value");
  return v && !v->is_none() ? v->to_double() : 0.0;
}

bool all_non_negative(const IntList& amounts) {
  return std::all_of(amounts.begin(), amounts.end(), [](std::int64_t a) { return a >= 0; });
}

// A pad folds into a pad of the same fill value (amounts on every axis add up), or into a
// conv under the conditions of pad_folding::folds_into_conv.
// Precondition (pad into pad): same fill, same rank, both pads on the same grid (a quantised
// fill is a stored value, and the first pad's own grid rounds and clips what it copies), and
// the first pad only adds entries (every amount >= 0): a crop followed by a pad puts fill
// where the first one dropped data.
bool may_fold(const std::string& pad_name, const Record& pad, const Record& consumer) {
  if (op_is(consumer, "pad")) {
    const IntList head = consumer.at("head").to_int_list();
    const IntList tail = consumer.at("tail").to_int_list();
    return fill_value(pad) == fill_value(consumer) && stores_on_same_grid(pad, consumer) &&
           all_non_negative(pad.at("head").to_int_list()) &&
           all_non_negative(pad.at("tail").to_int_list()) &&
           pad.at("head").to_int_list().size() == head.size() &&
           pad.at("tail").to_int_list().size() == tail.size();
  }
  return pad_folding::folds_into_conv(pad_name, pad, consumer);
}
// Precondition (pad into conv): the pad stores on its input's grid (it has no grid of its own,
// or the input's): the conv then reads the same values; and it pads with a real zero (a pad
// without a grid of its own stores its fill on its input's grid: the input's zero point).
bool keeps_input_grid(const Graph& graph, const Record& pad, const Record& consumer) {
  if (op_is(consumer, "pad")) return true;
  const Value& input = pad.at("input");
  if (!input.is_text() || !graph.has_node(input.as_text())) return !has_quant_grid(pad);
  const Record& source = graph.node(input.as_text());
  if (has_quant_grid(pad)) return keeps_grid_of(pad, source);
  if (!has_quant_grid(source)) return true;
  Record on_source_grid = pad;
  on_source_grid.set("zero_point", source.at("zero_point"));
  return pad_folding::fills_with_zero(on_source_grid);
}

}  // namespace

void GraphPasses::fold_padding_optimization() {
  Graph& graph = kx_nx_graph;
  FoldAway fold(*this);
  for (auto& [pad, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "pad")) continue;
    const auto consumer = only_consumer(graph, pad);
    if (!consumer) continue;
    Record& layer = graph.node(*consumer);
    if (!layer.contains("head") || !layer.contains("tail")) continue;

    // A pad that is a model output would leave the output list naming no node.
    if (is_model_output(*this, pad)) continue;
    if (!may_fold(pad, *rec, layer) || !keeps_input_grid(graph, *rec, layer)) continue;
    const Value& input = rec->at("input");
    if (!input.is_text() || !graph.has_node(input.as_text())) continue;

    IntList head = layer.at("head").to_int_list();
    IntList tail = layer.at("tail").to_int_list();
    const IntList pad_head = rec->at("head").to_int_list();
    const IntList pad_tail = rec->at("tail").to_int_list();
    for (std::size_t i = 0; i < head.size(); ++i) {
      head[i] = checked_add(head[i], pad_head[i], "The folded padding");
    }
    for (std::size_t i = 0; i < tail.size(); ++i) {
      tail[i] = checked_add(tail[i], pad_tail[i], "The folded padding");
    }
    layer.set("head", head);
    layer.set("tail", tail);
    fold.remove(pad);
    rewire_out_edges(pad, input.as_text());
  }
  fold.apply();
}

}  // namespace kestrova_qnf
