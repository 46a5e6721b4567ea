// matmul_batchnorm_folding_optimization: the chain matmul -> reshape ->
// batch_normalization -> reshape becomes matmul -> add: the normalisation's per-channel
// factor goes into the matmul's constant right-hand operand, its shift into a new
// constant that the add (the former last reshape, under its own name) adds.
// Precondition: B is a float constant of two axes that serves this matmul alone and is no model
// output (it is rewritten in place; a B the model computes, a model input or a Pad of one, holds
// no array and leaves the chain as it is), the normalisation's five operands are constants, the
// first reshape keeps the matmul's last extent (so the normalisation's channels are the
// matmul's columns) and the last reshape gives back the matmul's own shape. Each is checked
// before the array it guards is read.

#include <vector>

#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {
// A node's shape: its `output_shape`, else a reshape's target `shape`; empty when it has
// neither.
IntList shape_of(const Record& node) {
  for (const char* key : {"output_shape", "shape"}) {
    if (const Value* v = node.get(key); v && !v->is_none()) return v->to_int_list();
  }
  return {};
}

struct BiasConstant {
  std::string name;
  IntList shape;
  std::string add;
};
}  // namespace

void GraphPasses::matmul_batchnorm_folding_optimization() {
  Graph& graph = kx_nx_graph;
  FoldAway fold(*this);
  std::vector<BiasConstant> add_nodes;
  PendingNames new_names(*this);
  for (auto& [matmul, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "matmul")) continue;
    const auto first_reshape = only_consumer(graph, matmul);
    if (!first_reshape || !op_is(graph.node(*first_reshape), "reshape")) continue;
    const auto bn = only_consumer(graph, *first_reshape);
    if (!bn || !op_is(graph.node(*bn), "batch_normalization")) continue;
    const auto last_reshape = only_consumer(graph, *bn);
    if (!last_reshape || !op_is(graph.node(*last_reshape), "reshape")) continue;

    // The matmul's value changes and the first reshape and the batch normalisation go:
    // none of them may be a model output.
    if (is_model_output(*this, matmul) || is_model_output(*this, *first_reshape) ||
        is_model_output(*this, *bn)) {
      continue;
    }
    // B is rewritten in place: it must be a constant (holds_float_values is false for an
    // operand the model computes) that serves this matmul alone, is no model output and holds
    // float values; only then is its array read.
    const std::string b_name = rec->at("B").as_text();
    if (!serves_one_reader_alone(*this, b_name) || !fusion::holds_float_values(*this, b_name)) continue;
    const NdArray& b = tensor_dict.at(b_name);
    if (b.ndim() != 2) continue;
    const auto params = fusion::read_batchnorm(*this, graph.node(*bn));
    if (!params) continue;
    // With transposeB the output channels run along B's first axis.
    const bool transposed = rec->get_or("transposeB", false).truthy();
    const std::int64_t channels = b.shape()[transposed ? 0 : 1];
    const IntList mm_shape = shape_of(*rec);
    const IntList first_shape = shape_of(graph.node(*first_reshape));
    if (mm_shape.empty() || mm_shape.back() != channels || first_shape.empty() ||
        first_shape.back() != channels || shape_of(graph.node(*last_reshape)) != mm_shape) {
      continue;
    }
    const auto factor = fusion::per_channel_values(params->factor, channels);
    const auto shift = fusion::per_channel_values(params->folded_shift(), channels);
    if (!factor || !shift) continue;

    const Shape along = transposed ? Shape{channels, 1} : Shape{1, channels};
    tensor_dict.set(b_name, multiply(b, reshape(*factor, along)));
    const std::string bias_name = new_names.take(matmul + "_bias");
    tensor_dict.set(bias_name, *shift);
    add_nodes.push_back({bias_name, IntList{channels}, *last_reshape});

    Record& add = graph.node(*last_reshape);
    add.set("op", "add");
    add.set("x", matmul);
    add.set("y", bias_name);
    add.erase("shape");
    add.erase("input");
    graph.add_edge(matmul, *last_reshape);

    fold.remove(*first_reshape);
    fold.remove(*bn);
    for (const auto& name : params->operand_names()) fold.remove_if_unused(name);
  }
  for (const auto& bias : add_nodes) {
    Record attrs;
    attrs.set("op", "constant");
    attrs.set("shape", bias.shape);
    attrs.set("output_shape", bias.shape);
    graph.add_node(bias.name, attrs);
    graph.add_edge(bias.name, bias.add);
  }
  fold.apply();
}

}  // namespace kestrova_qnf
