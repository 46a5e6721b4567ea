#pragma once
// The one walk over a graph's edges that the readers' subgraph steps share: which tensors
// lie in front of some (their producers, directly or not) and which are computed from some
// (their consumers, directly or not).

#include <string>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"

namespace kestrova_qnf {

// The way a walk goes: against the edges, to the nodes a node is computed from, or along
// them, to the nodes computed from it.
enum class Toward { producers, consumers };

// Every node that a path of at least one edge leads to from one of `seeds` (toward the
// consumers) or from which one leads to one of them (toward the producers); a seed is in
// the result only when such a path reaches it. Seeds that are no node are passed over. A
// node in `stop` is reached but not walked past, nor walked from when it is a seed. Each
// node is expanded once.
std::unordered_set<std::string> nodes_reached(const Graph& graph,
                                              const std::vector<std::string>& seeds,
                                              Toward toward,
                                              const std::unordered_set<std::string>& stop = {});

}  // namespace kestrova_qnf
