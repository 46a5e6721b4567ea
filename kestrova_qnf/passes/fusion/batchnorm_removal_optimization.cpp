// batchnorm_removal_optimization: every remaining batch normalisation N becomes a mul of
// its input by the per-channel factor (held in its scale constant) followed by a new add
// N + "_add" (made unique) of the per-channel shift (held in its offset constant).
// Precondition: the five operands are constants, and the scale and offset constants serve this
// normalisation alone and are no model outputs (they are rewritten in place); any other
// normalisation stays as it is.

#include <algorithm>
#include <vector>

#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {

struct AddNode {
  std::string name;
  Value output_shape;
  std::string mul;
  std::string offset;
  std::vector<std::string> consumers;
};

}  // namespace

void GraphPasses::batchnorm_removal_optimization() {
  Graph& graph = kx_nx_graph;
  FoldAway fold(*this);
  std::vector<AddNode> add_nodes;
  std::vector<std::pair<std::string, std::string>> dropped_operands;  // constant -> mul
  PendingNames new_names(*this);
  for (auto& [bn, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "batch_normalization")) continue;
    // A normalisation whose operands the model computes (an NNEF one reading a model input as
    // its mean) has no arrays to fold: it stays, a batch-normalisation layer of its operands.
    const auto read = fusion::read_batchnorm(*this, *rec);
    if (!read) continue;
    const fusion::BatchNormArrays& params = *read;
    // The factor and the shift are written into the scale and offset constants: a
    // constant that another node reads too (or that serves as both) keeps its values, and
    // the batch normalisation stays as it is.
    const auto names = params.operand_names();
    const auto used_once = [&](const std::string& name) {
      return serves_one_reader_alone(*this, name) && std::count(names.begin(), names.end(), name) == 1;
    };
    if (!used_once(params.scale_name) || !used_once(params.offset_name)) continue;

    const Value input = rec->at("input");
    const Value output_shape = rec->at("output_shape");
    rec->set("op", "mul");
    rec->set("x", input);
    rec->erase("input");
    rec->set("y", params.scale_name);
    for (const char* key : {"mean", "variance", "scale", "offset", "epsilon"}) rec->erase(key);
    tensor_dict.set(params.scale_name, params.factor);
    tensor_dict.set(params.offset_name,
                    subtract(params.offset, multiply(params.factor, params.mean)));

    const std::string add_name = new_names.take(bn + "_add");
    relabeled_names[bn] = add_name;
    AddNode node{add_name, output_shape, bn, params.offset_name, {}};
    for (const auto& consumer : graph.successors(bn)) {
      repoint_operand_references(graph.node(consumer), bn, add_name);
      node.consumers.push_back(consumer);
    }
    add_nodes.push_back(std::move(node));
    for (const auto& name : {params.mean_name, params.variance_name, params.epsilon_name}) {
      fold.remove_if_unused(name);
    }
    for (const auto& name :
         {params.mean_name, params.variance_name, params.offset_name, params.epsilon_name}) {
      dropped_operands.emplace_back(name, bn);
    }
    // The mul alone lacks the shift: an output that named the batch normalisation names
    // the add that carries its full value.
    std::replace(orig_outputs.begin(), orig_outputs.end(), bn, add_name);
  }

  for (const auto& node : add_nodes) {
    Record attrs;
    attrs.set("op", "add");
    attrs.set("output_shape", node.output_shape);
    attrs.set("x", node.mul);
    attrs.set("y", node.offset);
    graph.add_node(node.name, attrs);
    graph.add_edge(node.mul, node.name);
    graph.add_edge(node.offset, node.name);
    for (const auto& consumer : node.consumers) {
      graph.add_edge(node.name, consumer);
      graph.remove_edge(node.mul, consumer);
    }
  }
  // The muls no longer read the mean, variance, offset and epsilon constants; the mean,
  // variance and epsilon constants leave the graph unless another node still reads them.
  for (const auto& [constant, mul] : dropped_operands) {
    if (graph.has_edge(constant, mul) && !reads_operand(graph.node(mul), constant)) {
      graph.remove_edge(constant, mul);
    }
  }
  fold.apply();
}

}  // namespace kestrova_qnf
