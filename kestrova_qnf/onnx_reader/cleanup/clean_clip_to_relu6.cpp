// A clip that is a relu6 becomes one, which the writer encodes (it has no clip layer). Any
// other clip stays a clip (import_Clip refuses those it makes).
// Precondition: both bounds are one-element constants, the lower 0 and the upper 6; on a clip
// of quantised integers (one that carries a grid) the stored values that stand for 0 and 6 on
// that grid (stored_grid.hpp), which a relu6 on the same grid computes alike.
#include <optional>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"
#include "kestrova_qnf/onnx_reader/stored_grid.hpp"

namespace kestrova_qnf {

using model_graph::op_of;

namespace {

// The value of `bound` when it is a constant of one value of shape [] or [1] (as a number,
// whatever the element type).
std::optional<double> constant_bound(const Record& bound) {
  if (op_of(bound) != "constant") return std::nullopt;
  const Value* shape = bound.get("output_shape");
  if (shape == nullptr || !shape->is_int_list() || shape->as_int_list().size() > 1) return std::nullopt;
  const Value* payload = bound.get("np_tensor");
  if (payload == nullptr || !payload->is_array() || payload->as_array().size() != 1) return std::nullopt;
  return payload->as_array().get_double(0);
}

}  // namespace

void ONNXImporter::clean_clip_to_relu6() {
  for (auto& [name, clip] : nxgraph.nodes_with_data()) {
    if (op_of(*clip) != "clip") continue;
    const std::string min_name = clip->at("min").as_text();
    const std::string max_name = clip->at("max").as_text();
    const std::optional<double> lo = constant_bound(nxgraph.node(min_name));
    const std::optional<double> hi = constant_bound(nxgraph.node(max_name));
    if (!lo || !hi || !onnx_reader::clip_is_relu6(has_quant_grid(*clip) ? clip : nullptr, *lo, *hi)) continue;
    const std::string input = clip->at("input").as_text();
    clip->set("op", "relu6");
    clip->set("x", input);
    // A bound that is also the clipped operand keeps its edge: the relu6 still reads it.
    for (const auto& bound : {min_name, max_name}) {
      if (bound != input && nxgraph.has_edge(bound, name)) nxgraph.remove_edge(bound, name);
    }
    clip->erase("input");
    clip->erase("min");
    clip->erase("max");
  }
}

}  // namespace kestrova_qnf
