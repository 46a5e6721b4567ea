// Every mean reduction loses its keep_dims flag. One that kept its reduced axes becomes a
// reduction that drops them, relabelled "<name>_mean_reduction_ks", followed by a "reshape"
// under the reduction's own name that puts them back, so consumers and model outputs see
// the same name, shape and layout as before. The reshape carries the reduction's
// quantisation parameters too, as every quantised node does.
// Precondition: none on values (the reduction then the reshape give the kept-dimension result);
// the axes are distinct positions of the input's shape.
#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

using model_graph::op_of;

namespace {

// The kept-dimension shape without the reduced axes. The axes must be distinct positions in
// the shape.
IntList reduced_shape(const IntList& shape, IntList axes, const std::string& name) {
  std::sort(axes.begin(), axes.end());
  const auto rank = static_cast<std::int64_t>(shape.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (axes[i] < 0 || axes[i] >= rank || (i > 0 && axes[i] == axes[i - 1])) {
      throw ValueError(fmt::format(
          "The mean reduction '{}' has axes that are not distinct positions of its {}-dimensional "
          "output",
          name, rank));
    }
  }
  IntList out = shape;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) out.erase(out.begin() + *it);
  return out;
}

}  // namespace

void ONNXImporter::clean_reduce_ops() {
  model_graph::walk_with_restarts(nxgraph, [&](const std::string& name, Record& node)
                                               -> std::optional<std::vector<std::string>> {
    if (op_of(node) != "mean_reduce") return std::nullopt;
    const Value* keep = node.get("keep_dims");
    if (keep == nullptr) return std::nullopt;
    if (!keep->truthy()) {
      node.erase("keep_dims");
      return std::nullopt;
    }
    const IntList kept_shape = onnx_cleanup::int_list(node, name, "output_shape");
    const IntList shape = reduced_shape(kept_shape, onnx_cleanup::int_list(node, name, "axes"), name);
    const Value datatype = node.at("datatype");
    const Value format = node.at("format");

    const std::string reduction = model_graph::unique_node_name(nxgraph, name + "_mean_reduction_ks");
    nxgraph.relabel({{name, reduction}});
    Record reshape{{"op", "reshape"},
                   {"input", reduction},
                   {"datatype", datatype},
                   {"format", format},
                   {"output_shape", kept_shape}};
    Record& reduced = nxgraph.node(reduction);
    model_graph::copy_quant_keys(reduced, reshape,
                                 {.rule = model_graph::QuantKeyRule::kEachPresent});
    nxgraph.add_node(name, reshape);
    reduced.set("output_shape", shape);
    reduced.erase("keep_dims");
    reduced.set("format", "none");
    for (const auto& consumer : nxgraph.successors(reduction)) {
      nxgraph.remove_edge(reduction, consumer);
      nxgraph.add_edge(name, consumer);
    }
    nxgraph.add_edge(reduction, name);
    // Nothing before this node can start to match.
    return std::vector<std::string>{};
  });
}

}  // namespace kestrova_qnf
