#include "kestrova_qnf/conversion_rules/state_layout.hpp"

#include <fmt/format.h>

#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf {

namespace {

using nhwc_layout::AxisMap;

bool four_dimensional(const Record& node) {
  const Value* shape = node.get("output_shape");
  return shape != nullptr && shape->is_int_list() && shape->as_int_list().size() == 4;
}

IntList permuted(const IntList& list, const IntList& axes) {
  IntList out;
  for (const std::int64_t a : axes) out.push_back(list.at(static_cast<std::size_t>(a)));
  return out;
}

std::string form(bool nhwc) {
  return nhwc ? "as the NHWC transposition of the model's NCHW tensor" : "in the model's order";
}

}  // namespace

std::vector<std::string> states_to_hold_in_nhwc(const Graph& graph,
                                                const std::function<bool(const std::string&)>& nhwc) {
  std::vector<std::string> states;
  for (const TextList& pair : model_graph::layers_asked_in_force().copy_layers) {
    if (pair.size() < 2 || !graph.has_node(pair[0]) || !graph.has_node(pair[1])) continue;
    if (nhwc(pair[0]) && !nhwc(pair[1]) && is_state_variable(graph, pair[1]) &&
        four_dimensional(graph.node(pair[1]))) {
      states.push_back(pair[1]);
    }
  }
  return states;
}

void refuse_copy_pairs_held_apart(const Graph& graph, const std::function<bool(const std::string&)>& nhwc) {
  for (const TextList& pair : model_graph::layers_asked_in_force().copy_layers) {
    if (pair.size() < 2 || !graph.has_node(pair[0]) || !graph.has_node(pair[1])) continue;
    const bool source_nhwc = nhwc(pair[0]), target_nhwc = nhwc(pair[1]);
    if (source_nhwc == target_nhwc) continue;
    model_graph::refuse_copy_pair(
        pair, fmt::format("the file holds {} {} and {} {}, so the copy would write its elements in another order than "
                          "the layers that read {} read them",
                          pair[0], form(source_nhwc), pair[1], form(target_nhwc), pair[1]));
  }
}

HeldInNhwc hold_state_in_nhwc(Graph& graph, const std::string& state, const std::string& back,
                              const Record& back_keys) {
  HeldInNhwc held;
  Record& node = graph.node(state);
  const IntList nchw = model_graph::output_shape_of(node);
  node.set("output_shape", permuted(nchw, AxisMap::to_nhwc()));
  if (const Value* values = node.get("state_values"); values != nullptr && values->is_array()) {
    node.set("state_values", transpose(values->as_array(), AxisMap::to_nhwc()));
  }
  for (const std::string& reader : graph.successors(state)) {
    const Record& r = graph.node(reader);
    const Value* axes = r.get("axes");
    const bool to_nhwc = model_graph::op_is(r, "transpose") && r.get("input") != nullptr &&
                         r.at("input").is_text() && r.at("input").as_text() == state && axes != nullptr &&
                         axes->is_int_list() && axes->as_int_list() == AxisMap::to_nhwc();
    if (to_nhwc) {
      for (const std::string& next : graph.successors(reader)) {
        model_graph::repoint_operand_references(graph.node(next), reader, state);
        graph.add_edge(state, next);
      }
      graph.remove_node(reader);
      held.removed.push_back(reader);
      continue;
    }
    if (held.back.empty()) {
      held.back = back;
      Record record{{"op", "transpose"}, {"input", state}, {"axes", AxisMap::to_nchw()}, {"output_shape", nchw}};
      if (const Value* type = graph.node(state).get("datatype")) record.set("datatype", *type);
      for (const auto& [key, value] : back_keys) record.set(key, value);
      graph.add_node(back, std::move(record));
      graph.add_edge(state, back);
    }
    model_graph::repoint_operand_references(graph.node(reader), state, back);
    graph.remove_edge(state, reader);
    graph.add_edge(back, reader);
  }
  return held;
}

}  // namespace kestrova_qnf
