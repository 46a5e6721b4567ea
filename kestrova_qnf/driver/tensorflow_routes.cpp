// The TensorFlow GraphDef and TFLite-bytes route, the TensorFlow 1 frozen-graph route, and
// the calibration and inference-type steps that every quantising route shares.

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/driver/file_paths.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "kestrova_qnf/driver/route_helpers.hpp"

namespace kestrova_qnf {

// Turns TensorFlow models, held in memory or in a frozen-graph file, into the driver's importer. A
// GraphDef, or a file that needs no quantising, goes to the TensorFlow reader. A file to be
// quantised is first converted to TFLite bytes, which then take the same use_tflite_reader path as
// bytes the caller passed in. Calibration data and inference types must be on the converter before
// it runs, because conversion reads them. An argument that is neither a GraphDef nor TFLite bytes
// leaves importer as it was.
void KestrovaOptimizer::import_binary_model(const ModelArgument& filename,
                                            const SubgraphNames& subgraph_names,
                                            const UserOps& user_ops) {
  if (filename.is_graph_def()) {
    environment_.frameworks.require_tensorflow();  // the GraphDef type is TensorFlow's
    const auto& make = load_reader(environment_.readers.tensorflow, kTensorFlowReader);
    importer = make(filename.graph_def(), default_shape, user_ops,
                    route::requested_subgraph(subgraph_names));
  } else if (filename.is_tflite_bytes()) {
    use_tflite_reader(filename.tflite_bytes(), subgraph_names);
  }
}

void KestrovaOptimizer::import_tf_1_x_model(const std::string& filename,
                                            const RouteOptions& options) {
  const SubgraphNames& subgraph_names = options.subgraph_names;
  // The float route returns before the name check below, so empty input or output names are
  // accepted here but not when quantising.
  if (!options.quantize) {
    const auto& make = load_reader(environment_.readers.tensorflow, kTensorFlowReader);
    const TensorFlowApi& tf = environment_.frameworks.require_tensorflow();
    const GraphDefHandle graph =
        route::not_null(tf.parse_graph_def(paths::read_file(filename)), "Parsing the GraphDef");
    importer =
        make(graph, default_shape, options.user_ops, route::requested_subgraph(subgraph_names));
    return;
  }

  const auto& [input_names, output_names] = subgraph_names;
  // Besides giving a clear error, this check guards input_names.front() below, which needs at
  // least one input.
  if (input_names.empty() || output_names.empty()) {
    throw ValueError(
        "ERROR: To convert TensorFlow 1.x graphs to TFLite, please provide the input and output "
        "names");
  }
  // Asked for after the name check, so missing names are reported ahead of a missing framework.
  // With inputs "a" and "b", the shape map built next holds only "a".
  const TensorFlowApi& tf = environment_.frameworks.require_tensorflow();
  // Only the first input receives a shape from the driver.
  const TFLiteConverterHandle converter =
      route::not_null(tf.tflite_converter_from_frozen_graph(filename, input_names, output_names,
                                                            {{input_names.front(), default_shape}}),
                      "tflite_converter_from_frozen_graph");
  converter->optimizations = {kOptimizeDefault};
  converter->representative_dataset = calibration_source(options);
  converter->experimental_new_converter = true;
  set_inference_types(*converter);
  // The pointer to member gives the retry helper access to the flag set to true above.
  ModelBytes model =
      route::convert_with_one_retry(*converter, &TFLiteConverter::experimental_new_converter);
  use_tflite_reader(std::move(model), subgraph_names);
}

OpaqueHandle KestrovaOptimizer::calibration_source(const RouteOptions& options) {
  // Tested before the call, so a host without a dataset factory gets an error that names the
  // missing module.
  if (!environment_.dataset) {
    throw ModuleNotFoundError("No module named 'kestrova.converter.plugin_api.dataset'",
                              "quantising needs the host's calibration data class Dataset");
  }
  const auto dataset = route::not_null(
      environment_.dataset(options.samples, default_shape, options.quant_norm, options.num_samples,
                           options.model_input_type),
      "Dataset");
  return dataset->generator();
}

void KestrovaOptimizer::set_inference_types(TFLiteConverter& converter) const {
  // Matching is exact: "int8" and "uint8" give a type, while any other text, such as "none" or
  // "INT8", gives nullopt and leaves the converter's field alone.
  auto requested = [](const std::string& type) -> std::optional<DType> {
    if (type == "int8") return dtypes::int8;
    if (type == "uint8") return dtypes::uint8;
    return std::nullopt;
  };
  // Each side is set on its own: input "uint8" with output "none" changes only the input type.
  if (const auto t = requested(input_type)) converter.inference_input_type = *t;
  if (const auto t = requested(output_type)) converter.inference_output_type = *t;
}

}  // namespace kestrova_qnf
