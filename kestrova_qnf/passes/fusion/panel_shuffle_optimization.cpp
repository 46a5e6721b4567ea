// panel_shuffle_optimization: conv filter constants are laid out in panels for the target
// processor named by the `panel_shuffle` option: the output-channel axis is cut into
// panels of p entries, stored panel after panel, and the constant records p as `panel`.
// Precondition: the constant is a conv's four-axis filter whose output channels a panel width
// divides; the layout changes, the values (read back by `panel`) do not.

#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {

std::vector<std::int64_t> panel_widths(const Value& target) {
  std::vector<std::int64_t> widths{4};
  if (!target.is_text()) return widths;
  const std::string& name = target.as_text();
  if (name == "armv7") widths.insert(widths.end(), {8});
  if (name == "armv8") widths.insert(widths.end(), {8, 16});
  if (name == "avx2") widths.insert(widths.end(), {8, 16, 32});
  return widths;
}

std::string shape_text(const IntList& shape) { return Value(shape).repr(); }

}  // namespace

void GraphPasses::panel_shuffle_optimization() {
  Graph& graph = kx_nx_graph;
  const std::vector<std::int64_t> widths = panel_widths(panel_shuffle);
  for (auto& [constant, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "constant")) continue;
    const auto consumers = graph.successors(constant);
    if (consumers.empty()) continue;
    const Record& layer = graph.node(consumers.front());
    const Value* filter = layer.get("filter");
    if (!op_is(layer, "conv") || !filter || !filter->is_text() || filter->as_text() != constant) {
      continue;
    }
    const IntList shape = rec->at("output_shape").to_int_list();
    if (shape.size() != 4) {
      print_warning("Cannot panel optimize constant " + constant + " for layer " + layer.repr() +
                    " which has shape " + shape_text(shape));
      continue;
    }
    // The requantisation passes that run later read a quantised filter by output channel;
    // such a filter keeps the plain layout when one of them is asked for.
    if ((quant_tensor || quant_channel) && is_int8_or_uint8(*rec)) continue;
    const std::int64_t a = shape[0], b = shape[1], c = shape[2], d = shape[3];
    std::int64_t p = 0;
    for (auto it = widths.rbegin(); it != widths.rend(); ++it) {
      if (d % *it == 0) {
        p = *it;
        break;
      }
    }
    if (p == 0) continue;
    const NdArray panels =
        transpose(reshape(tensor_dict.at(constant), {1, a * b * c, d / p, p}), {0, 2, 1, 3});
    tensor_dict.set(constant, reshape(panels, {a, b, c, d}));
    rec->set("panel", p);
  }
}

}  // namespace kestrova_qnf
