// Spreads known layouts from consumers back to producers that have none, so that the NCHW
// conversion finds them: walking the nodes from the outputs towards the inputs (reverse
// topological order), a node with a layout hands it to the producer under its `input` key
// when that producer has "none", sent back through the permutation when the node is a
// transpose.
//
// A producer that already has a layout keeps it: the layout describes the order of the
// producer's own data, so relabelling it after a consumer (say an "nchw" convolution under
// the `x` of an "nhwc" add) would let the producer escape the conversion with its data still
// in the other order. Producers under `x`, `y` and the other role keys are not touched.
#include <optional>
#include <string>

#include "kestrova_qnf/onnx_reader/cleanup/cleanup_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

namespace {

// The layout in front of a transpose whose result has `layout`: letter i of the result came
// from input axis axes[i]. None when the axes do not permute the letters.
std::optional<std::string> layout_before_transpose(const std::string& layout, const IntList& axes) {
  if (!onnx_cleanup::is_permutation(axes, layout.size())) return std::nullopt;
  std::string before(layout.size(), ' ');
  for (std::size_t i = 0; i < layout.size(); ++i) {
    before[static_cast<std::size_t>(axes[i])] = layout[i];
  }
  return before;
}

}  // namespace

void ONNXImporter::back_propagate_format() {
  const std::vector<std::string> order = nxgraph.topological_sort();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Record& node = nxgraph.node(*it);
    const std::string layout = onnx_cleanup::layout_of(node);
    if (layout == "none") continue;
    const Value* input = node.get("input");
    if (input == nullptr || !input->is_text()) continue;
    Record& producer = nxgraph.node(input->as_text());
    if (onnx_cleanup::layout_of(producer) != "none") continue;
    if (onnx_cleanup::op_is(node, "transpose")) {
      const auto before = layout_before_transpose(layout, node.at("axes").to_int_list());
      if (before) producer.set("format", *before);
    } else {
      producer.set("format", layout);
    }
  }
}

}  // namespace kestrova_qnf
