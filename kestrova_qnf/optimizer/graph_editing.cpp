// rewire_out_edges: moves every consumer of one node to another; print_network: prints
// the graph node by node for a person debugging a conversion.

#include <algorithm>
#include <istream>
#include <ostream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"

namespace kestrova_qnf {

namespace {
// Keys whose text value names an operand or another node. Only these are re-pointed:
// texts under other keys (`op`, `activation`, `format`, ...) are vocabulary, not node
// names, even when a node happens to be called "relu" or "linear".
bool names_a_node(std::string_view key) {
  if (key == "alt_input") return true;
  const auto& roles = model_graph::role_keys();
  return std::find(roles.begin(), roles.end(), key) != roles.end();
}

// A new operand list with every entry naming `from` replaced by `to`, other entries kept.
Value repointed_values(const Value& values, const std::string& from, const std::string& to) {
  if (values.is_text_list()) {
    TextList out = values.as_text_list();
    std::replace(out.begin(), out.end(), from, to);
    return Value(std::move(out));
  }
  if (values.is_list()) {
    ValueList out = values.as_list();
    for (Value& entry : out) {
      if (entry.is_text() && entry.as_text() == from) entry = Value(to);
    }
    return Value(std::move(out));
  }
  return values;
}
}  // namespace

void KestrovaOptimizer::rewire_out_edges(const std::string& previous_node,
                                         const std::string& new_node) {
  // Moving consumers onto the node they already read from would only drop their edges.
  if (previous_node == new_node) return;
  for (const auto& [prev, consumer] : kx_nx_graph.out_edges(previous_node)) {
    kx_nx_graph.add_edge(new_node, consumer);
    Record& rec = kx_nx_graph.node(consumer);
    for (auto& [key, value] : rec) {
      if (key == model_graph::kValues) {
        value = repointed_values(value, previous_node, new_node);
      } else if (value.is_text() && value.as_text() == previous_node && names_a_node(key)) {
        value = Value(new_node);
      }
    }
    kx_nx_graph.remove_edge(previous_node, consumer);
  }
}

void KestrovaOptimizer::print_network(bool print_constants, bool print_tensors) {
  for (const std::string& name : kx_nx_graph.topological_sort()) {
    const Record& record = kx_nx_graph.node(name);
    const Value* op = record.get("op");
    if (!print_constants && op && op->is_text() && op->as_text() == "constant") continue;
    print_line(name);
    print_line(record.repr());
    if (print_tensors) {
      if (const NdArray* tensor = tensor_dict.get(name)) print_line(tensor->to_string());
    }
    print_line("\n");
    std::string discarded;
    if (!std::getline(console_input(), discarded)) throw ValueError("EOF when reading a line");
  }
}

}  // namespace kestrova_qnf
