// update_alt_inputs: every node's `alt_input` (a node name the QNF reader sets on conv and
// pool nodes) follows relabeled_names, the record of folded nodes, along the whole chain of
// folds. Not a pipeline step: neither optimize() nor any other part of the converter calls
// it (the writer does not store `alt_input`); it is offered to a host that holds the
// GraphPasses object and wants the names brought up to date after optimize().

#include <set>
#include <string>

#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

void GraphPasses::update_alt_inputs() {
  for (auto& [name, node] : kx_nx_graph.nodes_with_data()) {
    Value* alt = node->get("alt_input");
    if (!alt) continue;
    std::string target = alt->as_text();
    // Follow the chain of folds; a chain that comes back to a name it passed ends there.
    std::set<std::string> seen{target};
    for (auto it = relabeled_names.find(target);
         it != relabeled_names.end() && seen.insert(it->second).second;
         it = relabeled_names.find(target)) {
      target = it->second;
    }
    *alt = Value(target);
  }
}

}  // namespace kestrova_qnf
