// A pad whose only consumer is a conv becomes part of that conv's own height and width
// padding, and goes. The graph is still NCHW here: the pad's four-entry lists put height and
// width at positions 2 and 3, the conv's two-entry lists hold height then width.
//
// Only a pad that a conv could do itself folds (pad_folding::pads_like_a_conv): zeros, and
// nothing along batch or channels. A transpose conv's head and tail crop its output instead
// of padding its input, so no pad folds into one; nor does a pad that a conv reads as its
// filter or bias, or a pad that is a model output.
// Precondition: the pad's only consumer is a conv reading it as its input, the pad adds zeros
// along height and width only (pads_like_a_conv), and it is no model output.
#include "kestrova_qnf/conversion_rules/pad_folding.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

using model_graph::op_of;
using onnx_cleanup::text_or_empty;

namespace {

bool two_entries(const Record& node, std::string_view key) {
  const Value* v = node.get(key);
  return v != nullptr && v->is_int_list() && v->as_int_list().size() == 2;
}

}  // namespace

void ONNXImporter::clean_pad() {
  constexpr std::size_t kHeightAxis = 2;  // NCHW
  std::vector<std::string> folded;
  for (auto& [name, pad] : nxgraph.nodes_with_data()) {
    if (op_of(*pad) != "pad" || nxgraph.out_degree(name) != 1) continue;
    const std::string consumer = nxgraph.successors(name).front();
    Record& conv = nxgraph.node(consumer);
    if (op_of(conv) != "conv" || text_or_empty(conv, "input") != name) continue;
    if (onnx_cleanup::is_output(output_names, name)) continue;
    if (!pad_folding::pads_like_a_conv(*pad, kHeightAxis)) continue;
    if (!two_entries(conv, "head") || !two_entries(conv, "tail")) continue;

    pad_folding::fold_into_conv(nxgraph, name, consumer, kHeightAxis, 0);
    folded.push_back(name);
  }
  nxgraph.remove_nodes_from(folded);
}

}  // namespace kestrova_qnf
