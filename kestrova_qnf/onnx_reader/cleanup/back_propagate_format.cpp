// Spreads known layouts from consumers back to producers that have none, so that the NCHW
// conversion finds them: walking the nodes from the outputs towards the inputs (reverse
// topological order), a node with a four-letter layout offers it to a four-dimensional
// producer that has "none":
// - the producer under its `input` key, sent back through the permutation when the node is
//   a transpose;
// - for an element-wise node, the producers under `x` and `y` whose shape is the node's own
//   (an operand that broadcasts against the others keeps "none").
//
// Every consumer of a producer comes before it in that walk, so a producer decides once all
// its readers have made their offers, whatever the order of the nodes: "nchw" when any
// reader offers it (a window layer such as a Conv reads it, directly or through nodes that
// carry the layout), else the layout every reader offers, else it keeps "none".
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
#include <set>
#include <string>
#include <unordered_map>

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

// The layout of the tensors window layers read in an ONNX model.
constexpr const char* kWindowLayout = "nchw";

// Whether `layout` names the order of four axes ("none" names none, though of four letters).
bool is_layout(const std::string& layout) { return layout.size() == 4 && layout != "none"; }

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
  // The layouts the readers of each producer offer it, gathered before it is reached.
  std::unordered_map<std::string, std::set<std::string>> offers;
  const auto offer = [&](const std::string& producer, const std::string& layout) {
    if (takes_layout(nxgraph.node(producer))) offers[producer].insert(layout);
  };
  const std::vector<std::string> order = nxgraph.topological_sort();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Record& node = nxgraph.node(*it);
    if (const auto offered = offers.find(*it); offered != offers.end()) {
      const std::set<std::string>& layouts = offered->second;
      if (layouts.count(kWindowLayout) != 0) {
        node.set("format", kWindowLayout);
      } else if (layouts.size() == 1) {
        node.set("format", *layouts.begin());
      }
      offers.erase(offered);
    }
    const std::string layout = onnx_cleanup::layout_of(node);
    if (!is_layout(layout)) continue;
    if (const Value* input = node.get("input"); input != nullptr && input->is_text()) {
      if (!model_graph::op_is(node, "transpose")) {
        offer(input->as_text(), layout);
      } else if (const auto before = layout_before_transpose(layout, node.at("axes").to_int_list())) {
        offer(input->as_text(), *before);
      }
    }
    if (!onnx_cleanup::is_elementwise(node)) continue;
    const IntList* shape = shape_list(node);
    for (const char* role : {"x", "y"}) {
      const Value* operand = node.get(role);
      if (operand == nullptr || !operand->is_text()) continue;
      const IntList* operand_shape = shape_list(nxgraph.node(operand->as_text()));
      if (shape != nullptr && operand_shape != nullptr && *operand_shape == *shape) offer(operand->as_text(), layout);
    }
  }
}

}  // namespace kestrova_qnf
