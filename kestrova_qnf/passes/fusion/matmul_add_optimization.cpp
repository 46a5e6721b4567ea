// matmul_add_optimization: a matmul with one consumer, an untransposed first operand and a
// matrix (two dimensions) as second operand becomes a dense layer (linear when its second
// operand is transposed); a batched matmul stays one, since a dense layer reads its first
// operand as rows against one weight matrix. When that
// consumer adds a constant, a float layer takes the constant as its bias and the add
// leaves the graph, while a quantised layer gets an int32 zero bias and the add stays.

#include <algorithm>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {

struct QuantBias {
  std::string name;
  Record attrs;
  NdArray array;
  std::string out_node;
};

// Precondition: the add's constant is [N] or [1, ..., 1, N] (rank no higher than the
// layer's output, N its last extent), so that the sum has the layer's own shape and adds
// constant[j] to column j. Any other constant (a column [N, 1], one that enlarges the
// output by broadcasting) stays an add.
bool fits_as_bias(const Record& layer, const Shape& constant) {
  const Value* shape = layer.get("output_shape");
  if (!shape) return false;
  const IntList dims = shape->to_int_list();
  if (dims.empty() || constant.empty() || constant.size() > dims.size()) return false;
  if (constant.back() != dims.back()) return false;
  return std::all_of(constant.begin(), constant.end() - 1, [](std::int64_t d) { return d == 1; });
}

// The zero int32 bias of a quantised layer, or nullopt when the layer is not an integer
// layer with quantised operands (float16 and float64 layers, operands without
// `quant_scale`, a constant without axes): such a layer gets no bias here.
std::optional<QuantBias> quantised_zero_bias(GraphPasses& driver, const std::string& layer,
                                             const Record& rec, const std::string& constant,
                                             PendingNames& new_names) {
  Graph& graph = driver.kx_nx_graph;
  const auto type = node_datatype(rec);
  if (!type || !type->is_integer()) return std::nullopt;
  const Record& a = graph.node(rec.at("A").as_text());
  const Record& b = graph.node(rec.at("B").as_text());
  if (!a.contains("quant_scale") || !b.contains("quant_scale")) return std::nullopt;
  // The add stays; the zero bias has one entry per output column, and only where the add
  // itself is a bias (a column or a broadcasting constant leaves the layer without one).
  if (!fits_as_bias(rec, driver.tensor_dict.at(constant).shape())) return std::nullopt;
  const std::int64_t columns = rec.at("output_shape").to_int_list().back();

  const NdArray scale = multiply(quant_param_array(a.at("quant_scale"), dtypes::float32),
                                 quant_param_array(b.at("quant_scale"), dtypes::float32));
  QuantBias bias;
  bias.name = new_names.take(layer + "_ks_quant_dense_bias");
  bias.attrs.set("op", "constant");
  bias.attrs.set("datatype", dtypes::int32);
  bias.attrs.set("format", "none");
  bias.attrs.set("output_shape", IntList{columns});
  bias.attrs.set("quant_scale", scale);
  bias.attrs.set("zero_point", NdArray::zeros(dtypes::int32, {scale.size()}));
  bias.attrs.set("quant_axis", 0);
  bias.array = NdArray::zeros(dtypes::int32, {columns});
  bias.out_node = layer;
  return bias;
}

}  // namespace

void GraphPasses::matmul_add_optimization() {
  Graph& graph = kx_nx_graph;
  FoldAway fold(*this);
  std::vector<QuantBias> add_nodes;
  PendingNames new_names(*this);
  for (auto& [layer, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "matmul")) continue;
    if (rec->at("transposeA").truthy()) continue;
    const Value* b = rec->get("B");
    if (b == nullptr || !b->is_text() || !graph.has_node(b->as_text())) continue;
    const Value* b_shape = graph.node(b->as_text()).get("output_shape");
    if (b_shape == nullptr || b_shape->to_int_list().size() != 2) continue;
    const auto add = only_consumer(graph, layer);
    if (!add) continue;
    rec->set("op", rec->at("transposeB").truthy() ? "linear" : "dense");
    if (!op_is(graph.node(*add), "add")) continue;
    const std::string constant = other_operand(graph, *add, layer);
    if (!op_is(graph.node(constant), "constant")) continue;

    if (is_float32_or_untyped(*rec)) {
      // A layer that is itself a model output keeps its value without the add.
      if (!fold.may_fold_into(layer)) continue;
      if (!fits_as_bias(*rec, tensor_dict.at(constant).shape())) continue;
      rec->set("bias", constant);
      graph.add_edge(constant, layer);
      fold.fold(*add, layer, /*record_relabel=*/false);
    } else if (auto bias = quantised_zero_bias(*this, layer, *rec, constant, new_names)) {
      rec->set("bias", bias->name);
      add_nodes.push_back(std::move(*bias));
    }
  }
  fold.apply();
  for (auto& bias : add_nodes) {
    graph.add_node(bias.name, bias.attrs);
    tensor_dict.set(bias.name, bias.array);
    graph.add_edge(bias.name, bias.out_node);
  }
}

}  // namespace kestrova_qnf
