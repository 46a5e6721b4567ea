// The clean-up pipeline: turns the imported ONNX-shaped graph into the NHWC graph that the
// driver and the writer expect. The steps run once each, in this fixed order; an exception
// in one leaves the graph as that step left it and passes out unchanged. A model output
// that names no node of the cleaned graph is a ValueError naming it: a file without that
// output is never written. Then every node that stays must hold a tensor a QNF file can
// hold: a node of 16-bit floats, booleans, strings or complex numbers, or a computed tensor
// with an extent of 0, is a ValueError naming it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/state_layout.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

namespace {

// `relaid`: the nodes the NCHW conversion laid out as NHWC, whose shape messages quote in
// the model's own order.
void check_tensors(Graph& graph, const std::unordered_set<std::string>& relaid) {
  for (auto& [name, node] : graph.nodes_with_data()) {
    const Value* op = node->get("op");
    const std::string op_text = op != nullptr && op->is_text() ? op->as_text() : "";
    if (const Value* t = node->get("datatype"); t != nullptr && t->is_dtype()) {
      const DType type = t->as_dtype();
      if (!qnf_holds_element_type(type)) {
        throw ValueError(fmt::format(
            "Tensor '{}' ({} node) holds {} values, which a QNF file cannot hold",
            name, op_text, type == dtypes::object ? std::string("string") : type.name()));
      }
    }
    if (op_text == "constant") continue;
    if (const Value* shape = node->get("output_shape"); shape != nullptr && shape->is_int_list()) {
      const IntList& dims = shape->as_int_list();
      if (std::find(dims.begin(), dims.end(), 0) != dims.end()) {
        const bool nhwc = relaid.count(name) != 0 && dims.size() == 4;
        onnx_reader::refuse_empty_tensor(name, op_text, nhwc ? IntList{dims[0], dims[3], dims[1], dims[2]} : dims);
      }
    }
  }
}

}  // namespace

void ONNXImporter::clean_graph() {
  {
    // The layers the host asks for are kept as the outputs are.
    const LayersAskedKept asked(nxgraph, output_names, input_names);
    settle_stored_grids();
    back_propagate_format();
    clean_pad();
    clean_clip_to_relu6();
    clean_expand_mul_to_resize_quant();
    qdq_resolver();
    clean_nchw_to_nhwc();
    clean_transpose();
    clean_filters();
    clean_reduce_ops();
    clean_params();
    clean_constants();
    clean_quant_dequant();
    find_subgraph_inputs();
    prune_graph(nxgraph, output_names, input_names);
    note_unread_inputs(nxgraph, input_names, output_names, true);
  }
  for (const auto& name : output_names) {
    if (!nxgraph.has_node(name)) {
      throw ValueError(fmt::format("Model output '{}' is no tensor of the converted graph", name));
    }
  }
  std::unordered_set<std::string> relaid = relaid_nodes;
  relaid.insert(relaid_inputs.begin(), relaid_inputs.end());
  check_tensors(nxgraph, relaid);
  // A copy writes its source into its target as the file holds them (state_layout.hpp).
  const auto nhwc = [&](const std::string& name) { return relaid.count(name) != 0; };
  lay_out_copy_sources(nxgraph, nhwc);
  refuse_copy_pairs_held_apart(nxgraph, nhwc);
}

}  // namespace kestrova_qnf
