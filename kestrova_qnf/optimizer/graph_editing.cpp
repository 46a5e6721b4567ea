// rewire_out_edges: moves every consumer of one node to another.

#include <algorithm>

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
}  // namespace

void KestrovaOptimizer::rewire_out_edges(const std::string& previous_node,
                                         const std::string& new_node) {
  for (const auto& [prev, consumer] : kx_nx_graph.out_edges(previous_node)) {
    kx_nx_graph.add_edge(new_node, consumer);
    Record& rec = kx_nx_graph.node(consumer);
    for (auto& [key, value] : rec) {
      if (key == model_graph::kValues) {
        if (value.is_text_list() || value.is_list()) {
          TextList values = value.to_text_list();
          std::replace(values.begin(), values.end(), previous_node, new_node);
          value = Value(std::move(values));
        }
      } else if (value.is_text() && value.as_text() == previous_node && names_a_node(key)) {
        value = Value(new_node);
      }
    }
    kx_nx_graph.remove_edge(previous_node, consumer);
  }
}

}  // namespace kestrova_qnf
