// The Keras, SavedModel and TensorFlow Hub routes: the model becomes TFLite bytes through
// the outside converters, then goes to the TFLite reader.

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/driver/file_paths.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "kestrova_qnf/driver/route_helpers.hpp"

namespace kestrova_qnf {

namespace {
// The value error of the SavedModel converter that asks for the Hub conversion instead.
constexpr std::string_view kSingleConcreteFunction =
    "This converter can only convert a single ConcreteFunction. Converting multiple functions "
    "is under development.";

// Absence is tested first, because dereferencing an empty optional is undefined.
bool is_open(const KerasDim& dim) { return !dim || *dim == -1; }

// [1, shape[1], shape[2], shape[3]] of one input of a multi-input model, open dimensions
// kept (as -1).
IntList multi_input_shape(const KerasShape& shape) {
  // The first dimension becomes 1 whatever shape[0] holds: [open, open, 64, 3] gives [1, -1, 64,
  // 3]. Dimensions after the fourth are ignored.
  IntList out{1};
  for (std::int64_t i = 1; i <= 3; ++i) {
    const KerasDim& dim = checked_at(shape, i, "input shape");
    out.push_back(is_open(dim) ? -1 : *dim);
  }
  return out;
}
}  // namespace

void KestrovaOptimizer::import_keras_model(const std::string& filename,
                                           const RouteOptions& options) {
  // Both frameworks are demanded before anything is loaded, so a missing one raises its error
  // while the driver's shapes are still untouched. The Hub is required even when the branch for
  // older versions below does not use its layer type.
  const TensorFlowApi& tf = environment_.frameworks.require_tensorflow();
  const OpaqueHandle& keras_layer = environment_.frameworks.require_tensorflow_hub();

  TFLiteConverterHandle converter;
  // From major version 2 on, the model is loaded here, with KerasLayer registered so that models
  // containing Hub layers can be rebuilt, and the converter takes the loaded object. Below that,
  // the converter factory gets the path itself.
  if (route::leading_version_number(tf.version()) >= 2) {
    const KerasModelHandle model =
        tf.keras_models_load_model(filename, false, {{"KerasLayer", keras_layer}});
    converter = tf.tflite_converter_from_keras_model(model);
  } else {
    converter = tf.tflite_converter_from_keras_model_file(filename);
  }
  route::not_null(converter, "The TensorFlow Lite converter factory");

  // The input shapes come from a second load through TensorFlow's own loader.
  const KerasModelHandle model = route::not_null(tf.load_model(filename), "load_model");
  const bool multi_input = model->input_is_list;
  if (multi_input) {
    // Clearing first keeps shapes from an earlier call out of the list, which then has one entry
    // per input in the model's order.
    keras_input_shapes.clear();
    for (const KerasShape& shape : model->input_shapes) {
      keras_input_shapes.push_back(multi_input_shape(shape));
    }
  } else {
    const KerasShape& shape = checked_at(model->input_shapes, 0, "model inputs");
    // Missing positions are filled with 1, and an open dimension keeps the value already there.
    // From [1, 224, 224, 3], the shape [open, open, open, 1] gives [1, 224, 224, 1], and [open,
    // 16, 112, 112, 3] first grows the list to five entries and ends as [1, 16, 112, 112, 3].
    if (default_shape.size() < shape.size()) default_shape.resize(shape.size(), 1);
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (!is_open(shape[i])) default_shape[i] = *shape[i];
    }
  }

  if (options.quantize) {
    if (multi_input) {
      // Thrown before the calibration source is requested, but after keras_input_shapes has been
      // filled.
      throw ValueError(
          "Currently unable to quantize multi-input models. Please contact Varnholt support.");
    }
    const OpaqueHandle source = calibration_source(options);
    converter->optimizations = {kOptimizeDefault, kOpsSetSelectTfOps};
    converter->representative_dataset = source;
    set_inference_types(*converter);
  }
  // The pointer to member tells the helper which experimental flag belongs to this run: the
  // quantizer's when quantizing, the converter's otherwise. The converter's fields must be set
  // before this call.
  ModelBytes tflite_model = route::convert_with_one_retry(
      *converter, options.quantize ? &TFLiteConverter::experimental_new_quantizer
                                   : &TFLiteConverter::experimental_new_converter);
  use_tflite_reader(std::move(tflite_model), options.subgraph_names);
}

void KestrovaOptimizer::import_saved_model(const std::string& filename,
                                           const RouteOptions& options) {
  SavedModelConversion conversion;
  conversion.quantize = options.quantize;
  conversion.model_input_type = options.model_input_type;
  conversion.input_type = input_type;
  conversion.output_type = output_type;
  // Without quantization no calibration source is requested, and dataset_gen keeps its default.
  if (options.quantize) conversion.dataset_gen = calibration_source(options);

  ModelUtils& utils = *environment_.utils;
  // Either a Hub address or a local directory holding the marker file selects the Hub conversion.
  // The prefix is tested first, so no file lookup happens for an address.
  const bool hub_model =
      route::starts_with(filename, kTFHubPrefix) || paths::is_file(filename + "/tfhub_module.pb");
  ModelBytes tflite_model;
  if (hub_model) {
    tflite_model = utils.graph_def_from_tfhub_model(default_shape, filename, conversion);
  } else {
    bool several_functions = false;
    try {
      tflite_model = utils.graph_def_from_saved_model(default_shape, filename, conversion);
    } catch (const ValueError& e) {
      // The whole text must match. Any other ValueError goes on to the caller unchanged, so
      // editing the constant would switch the second attempt off.
      if (std::string_view(e.what()) != kSingleConcreteFunction) throw;
      // Only a flag is set here, so that the second conversion runs after the handler has ended
      // and the caught error is gone.
      several_functions = true;
    }
    if (several_functions) {
      conversion.model_input_type.reset();
      tflite_model = utils.graph_def_from_tfhub_model(default_shape, filename, conversion);
    }
  }
  use_tflite_reader(std::move(tflite_model), options.subgraph_names);
}

}  // namespace kestrova_qnf
