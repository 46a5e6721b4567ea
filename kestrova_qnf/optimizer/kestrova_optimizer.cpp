/*
 * Fills a driver from a reader's finished result. The graph is moved in first because
 * populate_tensors walks kx_nx_graph, taking array payloads out of the node records and into
 * tensor_dict under the node's name. No pass runs here.
 */
#include "kestrova_qnf/optimizer/kestrova_optimizer.hpp"

namespace kestrova_qnf {

KestrovaOptimizer::KestrovaOptimizer(FromReaderResult, ReaderResult result,
                                     OptimizerOptions options) {
  default_shape = options.default_shape ? *options.default_shape : IntList{1, 224, 224, 3};
  quantize = options.quantize;
  input_type = options.input_type;
  output_type = options.output_type;
  onnx_input_format = options.onnx_input_format;
  kx_nx_graph = std::move(result.graph);
  orig_inputs = std::move(result.inputs);
  orig_outputs = std::move(result.outputs);
  populate_tensors();
  store_pipeline_options(options);
}

void KestrovaOptimizer::store_pipeline_options(const OptimizerOptions& options) {
  // Only an absent option gets the default; a list that is given but empty is stored as empty.
  skip_optimizations =
      options.skip_optimizations ? *options.skip_optimizations : TextList{"conv_mul4"};
  panel_shuffle = options.panel_shuffle;
  quant_tensor = options.quant_tensor;
  quant_channel = options.quant_channel;
  force_quant_tensor = options.force_quant_tensor;
  activation_datatype = options.activation_datatype;
  transpose_conv_filter_datatype = options.transpose_conv_filter_datatype;
}

void KestrovaOptimizer::populate_tensors() {
  for (auto& [name, record] : kx_nx_graph.nodes_with_data()) {
    if (const Value* payload = record->get("np_tensor")) {
      if (payload->is_array()) {
        tensor_dict.set(name, payload->as_array());
      } else {
        // A number or list left by a reader becomes an array of its values.
        tensor_dict.set(name, NdArray::from_doubles(dtypes::float64, payload->to_double_list()));
      }
      // Erased last, because payload points to the value held in this record and is still read
      // above.
      record->erase("np_tensor");
    }
  }
}

}  // namespace kestrova_qnf
