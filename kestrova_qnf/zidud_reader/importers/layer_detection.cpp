// TFLite_Detection_PostProcess: the box decoding of an SSD head, added by gen_ssd_output
// (conversion_rules/ssd_output.hpp) under the prefix "ssd_post_process"; the model's outputs become the
// scores and the decoded corners (see get_output_nodes). No node bears the IR node's name.
#include <fmt/format.h>

#include <string>

#include "kestrova_qnf/conversion_rules/ssd_output.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

constexpr std::string_view kPrefix = "ssd_post_process";
constexpr std::string_view kOp = "TFLite_Detection_PostProcess";

void import_TFLite_Detection_PostProcess(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  // Every detection head decodes into the same node names: a second one would overwrite
  // the first's.
  for (const auto& other : reader.graph->node()) {
    if (other.op() == kOp && other.name() != name) {
      throw ValueError(fmt::format("The model holds more than one detection post-process ({} and {}); only one "
                                   "can be converted",
                                   name, other.name()));
    }
  }
  // Box decoding divides by every scale: one the node does not give has no value to take.
  const auto scale = [&](std::string_view key) {
    const std::optional<double> v = attr_number(dnn_node, {key});
    if (!v) {
      throw ValueError(fmt::format("{} {}: it gives no attribute \"{}\"; box decoding divides by each of "
                                   "y_scale, x_scale, h_scale and w_scale",
                                   kOp, name, key));
    }
    return *v;
  };
  const std::array<double, 4> scales = {scale("y_scale"), scale("x_scale"), scale("w_scale"), scale("h_scale")};
  const NdArray anchors = constant_operand(reader.get_node_from_graph(dnn_node, 2), dnn_node, "anchors");
  const std::string anchors_name = reader.gen_name(dnn_node.input(2));
  const IntList boxes_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string boxes = reader.gen_name(dnn_node.input(0));
  // The model's outputs name the decoded corners by this name.
  const std::string corners = std::string(kPrefix) + "_corner_concat";
  if (reader.find_dnn_node(corners) != nullptr) {
    throw ValueError("The model has a node of its own called " + corners + ", the name of the decoded detection boxes");
  }
  // gen_ssd_output checks the shapes and the scales before it adds anything.
  try {
    gen_ssd_output(reader.nxgraph, boxes, boxes_shape, kPrefix, anchors, scales,
                   [&](std::string_view n) { return reader.derived_node_name(name, n); });
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{} {}: {}", kOp, name, e.what()));
  }
  remove_if_unconsumed(reader.nxgraph, anchors_name);
}

}  // namespace

ImporterTable detection_layer_importers() {
  return {{"TFLite_Detection_PostProcess", &import_TFLite_Detection_PostProcess}};
}

}  // namespace kestrova_qnf::zidud_reader
