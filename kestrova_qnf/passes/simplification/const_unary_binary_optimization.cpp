// Computes rsqrt, add, sub, mul and reshape nodes whose operands are all constants at
// conversion time: the node becomes a constant holding the result, and operands that
// nothing else reads leave the graph. Sweeps in node order repeat until one folds nothing.
//
// Only a fold changes whether a node can fold (by making it and its operand constants), so
// after the first sweep over every node a sweep offers only the consumers of nodes folded
// after them: the folds and removals come out as whole sweeps give them, and a chain listed
// against its order costs one step per node and sweep rather than a sweep over every node.
// Precondition: every operand is a constant, and none is quantised (its stored integers are not
// its real values).

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

namespace {


// What an rsqrt layer computes: 1 / sqrt(max(x, epsilon)) (epsilon 0 when the node has
// none), in the float type that sqrt gives x's element type (float arrays keep theirs;
// 8-bit integers give float16, 16-bit float32, wider float64).
NdArray reciprocal_sqrt(const NdArray& x, double epsilon) {
  const DType t = float_type_for(x.dtype());
  const NdArray v = maximum(astype(x, t), NdArray::scalar(t, epsilon));
  return divide(NdArray::scalar(t, 1.0), sqrt(v));
}

NdArray (*binary_fold(const std::string& op))(const NdArray&, const NdArray&) {
  if (op == "add") return &add;
  if (op == "sub") return &subtract;
  if (op == "mul") return &multiply;
  return nullptr;
}

}  // namespace

void GraphPasses::const_unary_binary_optimization() {
  // Nodes are only removed below, so the first sweep's order and positions stay valid.
  const auto order = kx_nx_graph.nodes_with_data();
  std::unordered_map<std::string_view, std::size_t> position;  // built at the first fold
  // The positions the sweep under way still has to offer beyond a full walk (this_sweep),
  // and those the next sweep offers (next_sweep); the first sweep offers every node.
  std::set<std::size_t> this_sweep, next_sweep;
  bool first_sweep = true;
  while (first_sweep || !next_sweep.empty()) {
    this_sweep.swap(next_sweep);
    next_sweep.clear();
    std::vector<std::string> remove_nodes;
    std::vector<Graph::Edge> remove_edges;

    // An operand the folded node was the only consumer of goes after the sweep; otherwise
    // only its edge to the folded node goes. A model output stays whatever it feeds.
    const auto release = [&](const std::string& operand, const std::string& folded) {
      if (kx_nx_graph.out_degree(operand) == 1 && !is_model_output(*this, operand)) {
        remove_nodes.push_back(operand);
      } else {
        remove_edges.emplace_back(operand, folded);
      }
    };
    const auto is_constant = [&](const std::string& name) {
      return op_is(kx_nx_graph.node(name), "constant");
    };
    // Quantised constants stand for scale * (q - zero_point); their stored integers are not
    // their values, so arithmetic on them is left to the runtime.
    const auto computable = [&](const std::string& name) {
      return !simplify::is_quantised_constant(*this, name);
    };
    const auto become_constant = [&](const std::string& name, Record& node, NdArray result) {
      // A constant's output_shape is the shape of its array.
      node.set("output_shape", IntList(result.shape()));
      node.set("op", "constant");
      tensor_dict.set(name, std::move(result));
      // Its consumers may fold now: in this sweep when they come after it, else in the next.
      if (position.empty()) {
        position.reserve(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) position.emplace(order[k].first, k);
      }
      const std::size_t here = position.at(name);
      for (const auto& consumer : kx_nx_graph.successors(name)) {
        const auto it = position.find(consumer);
        if (it == position.end()) continue;
        if (it->second > here) {
          if (!first_sweep) this_sweep.insert(it->second);
        } else {
          next_sweep.insert(it->second);
        }
      }
    };

    const auto offer = [&](const std::string& name, Record& node) {
      const std::string op = node.at("op").as_text();
      if (op == "rsqrt") {
        const std::string x = node.at("x").as_text();
        if (!is_constant(x) || !computable(x)) return;
        const Value* eps = node.get("epsilon");
        become_constant(name, node,
                        reciprocal_sqrt(tensor_dict.at(x), eps ? eps->to_double() : 0.0));
        release(x, name);
      } else if (const auto fold = binary_fold(op)) {
        const std::string x = node.at("x").as_text();
        const std::string y = node.at("y").as_text();
        if (!is_constant(x) || !is_constant(y) || !computable(x) || !computable(y)) return;
        become_constant(name, node, fold(tensor_dict.at(x), tensor_dict.at(y)));
        release(x, name);
        release(y, name);
      } else if (op == "reshape") {
        const std::string input = node.at("input").as_text();
        if (!is_constant(input)) return;
        become_constant(name, node, reshape(tensor_dict.at(input), output_shape_of(node)));
        release(input, name);
      }
    };

    if (first_sweep) {
      for (auto& [name, rec] : order) offer(name, *rec);
      first_sweep = false;
    } else {
      while (!this_sweep.empty()) {
        const std::size_t at = *this_sweep.begin();
        this_sweep.erase(this_sweep.begin());
        if (Record* rec = kx_nx_graph.find_node(order[at].first)) offer(order[at].first, *rec);
      }
    }
    kx_nx_graph.remove_nodes_from(remove_nodes);
    kx_nx_graph.remove_edges_from(remove_edges);
  }
}

}  // namespace kestrova_qnf
