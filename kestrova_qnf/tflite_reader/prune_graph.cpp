// Removes every node on which no model output depends.
#include <unordered_set>

#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

// Walks backwards from output_names over predecessor edges, then removes the nodes the walk never
// reached.
void TFLiteImporter::prune_graph() {
  std::unordered_set<std::string> reached;
  std::vector<std::string> work = output_names;
  while (!work.empty()) {
    const std::string name = std::move(work.back());
    work.pop_back();
    // A name can be queued twice before its first visit; the failed insert skips repeats and ends
    // cycles.
    if (!reached.insert(name).second || !nxgraph.has_node(name)) continue;
    for (const auto& p : nxgraph.predecessors(name)) {
      if (!reached.count(p)) work.push_back(p);
    }
  }
  // Collected first, so nodes() is not changed while being iterated.
  std::vector<std::string> drop;
  for (const auto& name : nxgraph.nodes()) {
    if (!reached.count(name)) drop.push_back(name);
  }
  nxgraph.remove_nodes_from(drop);
}

}  // namespace kestrova_qnf
