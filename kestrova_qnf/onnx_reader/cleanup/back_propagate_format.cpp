// Spreads known layouts from consumers back to producers that have none, so that the NCHW
// conversion finds them: walking the nodes from the outputs towards the inputs (reverse
// topological order), a node with a four-letter layout hands it to a four-dimensional
// producer that has "none":
// - the producer under its `input` key, sent back through the permutation when the node is
//   a transpose;
// - for an element-wise node, the producers under `x` and `y` whose shape is the node's own
//   (an operand that broadcasts against the others keeps "none").
//
// Only four-dimensional tensors take a layout: a producer of another rank (a Gemm before a
// Reshape to 4-D, a 3-D Add) keeps "none", and so does a tensor held under the
// five-dimension rule (base_shape).
//
// A producer that already has a layout keeps it: the layout describes the order of the
// producer's own data, so relabelling it after a consumer would let the producer escape the
// conversion with its data still in the other order. Producers under other role keys
// (`filter`, `bias`, `A`, `B`, ...) are not touched.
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

// Whether `producer` may take a layout: it has none, and it is a four-dimensional tensor.
bool takes_layout(const Record& producer) {
  return onnx_cleanup::layout_of(producer) == "none" && onnx_cleanup::is_four_dimensional(producer);
}

const IntList* shape_list(const Record& node) {
  const Value* v = node.get("output_shape");
  return v != nullptr && v->is_int_list() ? &v->as_int_list() : nullptr;
}

}  // namespace

void ONNXImporter::back_propagate_format() {
  const std::vector<std::string> order = nxgraph.topological_sort();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Record& node = nxgraph.node(*it);
    const std::string layout = onnx_cleanup::layout_of(node);
    if (layout.size() != 4) continue;
    if (const Value* input = node.get("input"); input != nullptr && input->is_text()) {
      Record& producer = nxgraph.node(input->as_text());
      if (takes_layout(producer)) {
        if (model_graph::op_is(node, "transpose")) {
          const auto before = layout_before_transpose(layout, node.at("axes").to_int_list());
          if (before) producer.set("format", *before);
        } else {
          producer.set("format", layout);
        }
      }
    }
    if (!onnx_cleanup::is_elementwise(node)) continue;
    const IntList* shape = shape_list(node);
    for (const char* role : {"x", "y"}) {
      const Value* operand = node.get(role);
      if (operand == nullptr || !operand->is_text()) continue;
      Record& producer = nxgraph.node(operand->as_text());
      const IntList* operand_shape = shape_list(producer);
      if (shape != nullptr && operand_shape != nullptr && *operand_shape == *shape &&
          takes_layout(producer)) {
        producer.set("format", layout);
      }
    }
  }
}

}  // namespace kestrova_qnf
