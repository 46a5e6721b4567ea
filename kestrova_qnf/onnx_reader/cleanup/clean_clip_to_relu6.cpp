// A clip between the one-element constants 0 and 6 is a relu6, which the writer encodes
// (it has no clip layer). Any other clip stays a clip (import_Clip refuses those it makes).
// Precondition: both bounds are one-element constants, the lower 0 and the upper 6.
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

using model_graph::op_of;

namespace {

// Whether `bound` is a constant of shape [1] holding `value` (compared as a number, whatever
// the element type).
bool is_constant_bound(const Record& bound, double value) {
  if (op_of(bound) != "constant") return false;
  const Value* shape = bound.get("output_shape");
  if (shape == nullptr || !shape->is_int_list() || shape->as_int_list() != IntList{1}) return false;
  const Value* payload = bound.get("np_tensor");
  if (payload == nullptr || !payload->is_array() || payload->as_array().size() < 1) return false;
  return payload->as_array().get_double(0) == value;
}

}  // namespace

void ONNXImporter::clean_clip_to_relu6() {
  for (auto& [name, clip] : nxgraph.nodes_with_data()) {
    if (op_of(*clip) != "clip") continue;
    const std::string min_name = clip->at("min").as_text();
    const std::string max_name = clip->at("max").as_text();
    if (!is_constant_bound(nxgraph.node(min_name), 0.0) ||
        !is_constant_bound(nxgraph.node(max_name), 6.0)) {
      continue;
    }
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
