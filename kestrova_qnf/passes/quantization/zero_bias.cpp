#include "kestrova_qnf/passes/quantization/zero_bias.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf::quant {

namespace {

// The record whose grid the node `name` stores on: its own, or, for a pad, reshape,
// transpose, slice or max pooling without one (they move values without requantising them),
// its operand's; nullptr where there is none.
const Record* stored_grid(const Graph& g, std::string name) {
  for (std::size_t hops = 0; hops <= g.number_of_nodes() && g.has_node(name); ++hops) {
    const Record& node = g.node(name);
    if (node.contains("quant_scale")) return &node;
    static const std::set<std::string, std::less<>> moves = {"pad", "reshape", "transpose", "slice", "max_pool"};
    const Value* input = node.get("input");
    if (moves.count(model_graph::op_of(node)) == 0 || !input || !input->is_text()) return nullptr;
    name = input->as_text();
  }
  return nullptr;
}

}  // namespace

void add_zero_biases(GraphPasses& opt, const ZeroBiasKind& kind) {
  struct Pending {
    std::string bias_name;
    std::int64_t channels;
    std::string layer;
    std::optional<DType> datatype;
  };
  std::vector<Pending> add_nodes;
  Graph& g = opt.kx_nx_graph;
  PendingNames new_names(opt);

  for (auto& [name, rec] : g.nodes_with_data()) {
    if (!op_is(*rec, kind.op1) && !op_is(*rec, kind.op2)) continue;
    if (model_graph::has_bias(*rec)) continue;
    const IntList shape = rec->at("output_shape").to_int_list();
    Pending p{new_names.take(name + "_zero_bias"), checked_at(shape, -1, "output_shape"), name,
              node_datatype(*rec)};
    rec->set("bias", p.bias_name);
    add_nodes.push_back(std::move(p));
  }

  for (const Pending& p : add_nodes) {
    Record bias{{"op", "constant"},
                {"shape", IntList{p.channels}},
                {"output_shape", IntList{p.channels}}};
    if (p.datatype) bias.set("datatype", *p.datatype);
    g.add_node(p.bias_name, bias);
    g.add_edge(p.bias_name, p.layer);

    if (p.datatype && is_int8_or_uint8_type(*p.datatype)) {
      const Record& layer = g.node(p.layer);
      // The zero bias of an integer layer is stored on input scale times weight scale (the
      // scale of the grid each stores on).
      const Record* act = stored_grid(g, layer.at(kind.activation_key).as_text());
      const Record* weight = stored_grid(g, layer.at(kind.weight_key).as_text());
      for (const std::string_view role : {kind.activation_key, kind.weight_key}) {
        const std::string& operand = layer.at(role).as_text();
        if ((role == kind.activation_key ? act : weight) == nullptr) {
          throw ValueError(fmt::format("The {} layer '{}' is {}, but its {} '{}' carries no quant_scale: the "
                                       "bias it needs has no scale (input scale times weight scale)",
                                       model_graph::op_of(layer), p.layer, p.datatype->name(), role, operand));
        }
      }
      // Precondition: one input scale, and one weight scale or one per output channel; the
      // bias then has one scale or one per output channel.
      const std::int64_t act_scales = param_array(*act, "quant_scale").size();
      const std::int64_t weight_scales = param_array(*weight, "quant_scale").size();
      if (act_scales != 1 || (weight_scales != 1 && weight_scales != p.channels)) {
        const bool by_input = act_scales != 1;
        throw ValueError(fmt::format(
            "The {} layer '{}' is {}, but its {} '{}' holds {} scales for {} output channels: the "
            "int32 bias it needs is stored on input scale times weight scale, one per output "
            "channel, which needs one input scale and one weight scale or one per output channel",
            model_graph::op_of(layer), p.layer, p.datatype->name(),
            by_input ? kind.activation_key : kind.weight_key,
            layer.at(by_input ? kind.activation_key : kind.weight_key).as_text(),
            by_input ? act_scales : weight_scales, p.channels));
      }
      NdArray scale = multiply(param_array(*act, "quant_scale"),
                               param_array(*weight, "quant_scale"));
      Record& b = g.node(p.bias_name);
      const std::int64_t entries = scale.size();
      b.set("quant_scale", std::move(scale));
      b.set("zero_point", NdArray::zeros(dtypes::int32, {entries}));
      b.set("quant_axis", 0);
      opt.tensor_dict.set(p.bias_name, NdArray::zeros(dtypes::int32, {p.channels}));
    } else {
      // A layer without datatype comes from a reader that sets none: its weights are
      // float, so its zero bias is float32 as well.
      opt.tensor_dict.set(p.bias_name,
                          NdArray::zeros(p.datatype.value_or(dtypes::float32), {p.channels}));
    }
  }
}

}  // namespace kestrova_qnf::quant
