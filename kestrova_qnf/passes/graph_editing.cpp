// rewire_out_edges: moves every consumer of one node to another; print_network: prints
// the graph node by node for a person debugging a conversion.

#include <algorithm>
#include <istream>
#include <ostream>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {


void GraphPasses::rewire_out_edges(const std::string& previous_node,
                                         const std::string& new_node) {
  // Moving consumers onto the node they already read from would only drop their edges.
  if (previous_node == new_node) return;
  for (const auto& [prev, consumer] : kx_nx_graph.out_edges(previous_node)) {
    kx_nx_graph.add_edge(new_node, consumer);
    repoint_operand_references(kx_nx_graph.node(consumer), previous_node, new_node);
    kx_nx_graph.remove_edge(previous_node, consumer);
  }
}

void GraphPasses::print_network(bool print_constants, bool print_tensors) {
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
