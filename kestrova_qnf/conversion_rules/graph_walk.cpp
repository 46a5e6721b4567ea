/*
 * Walks the graph depth first, taking nodes off the back of a worklist, and gathers what the edges
 * lead to.
 */
#include "kestrova_qnf/conversion_rules/graph_walk.hpp"

namespace kestrova_qnf {

std::unordered_set<std::string> nodes_reached(const Graph& graph,
                                              const std::vector<std::string>& seeds,
                                              Toward toward,
                                              const std::unordered_set<std::string>& stop) {
  std::unordered_set<std::string> reached;
  std::vector<std::string> work;
  for (const auto& s : seeds) {
    if (graph.has_node(s) && !stop.count(s)) work.push_back(s);
  }
  std::unordered_set<std::string> expanded;
  while (!work.empty()) {
    const std::string n = std::move(work.back());
    work.pop_back();
    if (!expanded.insert(n).second) continue;
    for (auto& next : toward == Toward::producers ? graph.predecessors(n) : graph.successors(n)) {
      // A seed is missing from `reached` until an edge leads to it, so it can be queued twice;
      // `expanded` drops the second visit, and loops end because a node already reached is not
      // queued again.
      if (reached.insert(next).second && !stop.count(next)) work.push_back(std::move(next));
    }
  }
  return reached;
}

}  // namespace kestrova_qnf
