// The clean-up pipeline: turns the imported ONNX-shaped graph into the NHWC graph that the
// driver and the writer expect. The steps run once each, in this fixed order; an exception
// in one leaves the graph as that step left it and passes out unchanged. A model output
// that names no node of the cleaned graph is a KeyError naming it: a file without that
// output is never written.
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/reader_common.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"

namespace kestrova_qnf {

void ONNXImporter::clean_graph() {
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
  prune_graph(nxgraph, output_names);
  for (const auto& name : output_names) {
    if (!nxgraph.has_node(name)) throw KeyError(name);
  }
}

}  // namespace kestrova_qnf
