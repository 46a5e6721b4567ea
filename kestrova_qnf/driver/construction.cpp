// Construction of the driver and the choice of its route.

#include <fmt/format.h>

#include <string_view>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/random.hpp"
#include "kestrova_qnf/driver/archive_route.hpp"
#include "kestrova_qnf/driver/file_paths.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "kestrova_qnf/driver/route_helpers.hpp"

namespace kestrova_qnf {

namespace {

// A route that reads the model without TensorFlow applies neither quantisation nor its
// calibration options, and only the TFLite and ONNX readers (and TensorFlow's) trim the model
// to a subgraph. An option that would change the file (a subgraph, quantisation) is refused:
// the user would otherwise take the whole or a float model for what was asked. The
// calibration options change nothing without quantisation: they are only said to be left
// unapplied, on standard error. Options left at their defaults count as not given (the
// calibration count and the normalisation cannot be told from an explicit default).
void check_route_options(const char* route, bool trims_to_subgraph, const RouteOptions& o) {
  if (!trims_to_subgraph && (!o.subgraph_names.first.empty() || !o.subgraph_names.second.empty())) {
    throw ValueError(fmt::format(
        "--subgraph-inputs/--subgraph-outputs cannot be applied on the {} route: "
        "its reader converts the whole model; leave them out",
        route));
  }
  if (o.quantize) {
    throw ValueError(fmt::format(
        "quantize (--quantize) cannot be applied on the {} route: only the Keras, SavedModel and "
        "frozen-graph routes quantise, and this build has none of them; leave it out (the model "
        "is converted with its own element types)",
        route));
  }
  const RouteOptions defaults;
  const struct {
    const char* name;
    bool given;
  } calibration[] = {{"samples (--samples)", !o.samples.is_none()},
                     {"num_samples (--num-samples)", o.num_samples != defaults.num_samples},
                     {"quant_norm (--quant-norm)", o.quant_norm != defaults.quant_norm}};
  for (const auto& option : calibration) {
    if (option.given) {
      print_warning(fmt::format("{} is not applied on the {} route: it only serves the "
                                "quantising TensorFlow routes",
                                option.name, route));
    }
  }
  // The reader options that this route's reader does not read change nothing: said.
  const std::string_view name(route);
  const bool onnx = name == "ONNX";
  const struct {
    const char* name;
    bool given;
    const char* reader;
  } reader_options[] = {
      {"onnx_input_format (--onnx-input-format)", !onnx && o.onnx_input_format != defaults.onnx_input_format,
       "the ONNX reader"},
      {"default_shape (--default-shape)", !onnx && o.default_shape.has_value(), "the ONNX reader"},
      {"model_input_type (--model-input-type)",
       o.model_input_type != defaults.model_input_type && (!onnx || o.subgraph_names.first.empty()),
       "the ONNX reader, for the inputs --subgraph-inputs cuts"},
      {"nnef_format (--nnef-format)", name != "NNEF" && o.nnef_format != defaults.nnef_format, "the NNEF reader"},
  };
  for (const auto& option : reader_options) {
    if (option.given) {
      print_warning(fmt::format("{} changes nothing on the {} route: only {} reads it", option.name, route,
                                option.reader));
    }
  }
}

// A model file whose bytes carry the identifier of another format than its suffix names is
// refused by that format's name, before a reader takes it for a damaged file of its own.
void refuse_misnamed(const std::string& path, const char* suffix_format) {
  const char* format = route::identified_format(path);
  if (!format || (suffix_format && std::string(format) == suffix_format)) return;
  throw ValueError(fmt::format(
      "'{}' holds {} model (its bytes carry the {} identifier), not {} model: name the file "
      "with the suffix '{}'",
      escape_log_text(path, 1024), with_article(format), format, with_article(suffix_format ? suffix_format : "ONNX"),
      route::suffix_of_format(format)));
}

}  // namespace

KestrovaOptimizer::KestrovaOptimizer(ModelArgument filename, OptimizerOptions options,
                                     DriverEnvironment environment)
    : environment_(std::move(environment)) {
  // One allocation budget for the whole conversion: the readers raise it with every byte
  // of model input they load, the passes and the writer draw on it.
  budget = std::make_shared<AllocationBudget>();
  const BudgetScope budget_scope(budget);
  // The names the host asks for the file's inputs and outputs stay free while the reader
  // makes up names of its own, and for the passes after it.
  names_asked = options.names_asked;
  const model_graph::ReservedNamesScope reserved_names(&names_asked);
  // The layers the host asks for by the model's names: the reader keeps them, and the copy
  // targets as the model's state.
  layers_asked = options.layers_asked;
  const model_graph::LayersAskedScope asked_layers(&layers_asked);
  in_format = "nhwc";
  if (options.default_shape) default_shape = *options.default_shape;
  quantize = options.quantize;
  onnx_input_format = options.onnx_input_format;
  // Before the route: the TensorFlow routes pass the requested boundary types on.
  store_pipeline_options(options);
  importer.reset();

  // A model read without weights gets made-up values: the same ones in every conversion.
  seed_global_random(kMadeUpValuesSeed);

  refuse_archive_route_before_unpacking(filename, options, environment_);
  CleanedModel cleaned = clean_filename(filename);
  filename = std::move(cleaned.model);
  unpacked_archive_ = std::move(cleaned.unpacked);

  // TFLite bytes need no framework here; a GraphDef needs TensorFlow, which its route asks
  // for. Only an empty handle is left to refuse.
  if (!filename.is_path() && !filename.is_tflite_bytes() && !filename.is_graph_def()) {
    throw ValueError(
        fmt::format("filename parameter must be a string, GraphDef, or TFLite flatbuffer: {}",
                    filename.type_repr()));
  }

  get_importer(filename, options);
  if (!importer) {
    throw ValueError(
        "Incorrect model format or file not found (If using SavedModel, please specify "
        "directory)" + (filename.is_path() ? ": " + route::explain_no_route(filename.path()) : ""));
  }

  ReaderResult result = importer->run();
  kx_nx_graph = std::move(result.graph);
  orig_inputs = std::move(result.inputs);
  orig_outputs = std::move(result.outputs);
  orig_input_layouts = std::move(result.input_layouts);
  orig_output_layouts = std::move(result.output_layouts);

  labels.clear();
  tensor_dict = TensorDict{};
  populate_tensors();

  optimized = false;
}

void KestrovaOptimizer::get_importer(const ModelArgument& filename, const RouteOptions& options) {
  // Rule 1: a model handed in as an object.
  if (!filename.is_path()) {
    check_route_options(filename.is_graph_def() ? "TensorFlow GraphDef" : "TFLite", true, options);
    import_binary_model(filename, options.subgraph_names, options.user_ops);
    return;
  }
  const std::string& path = filename.path();
  ModelUtils& utils = *environment_.utils;
  // A model is a regular file or, for the routes that read one, a directory. A FIFO, a
  // socket or a device would leave a reader or a probe waiting, or streaming, for ever.
  if (paths::exists(path) && !paths::is_file(path) && !paths::is_dir(path)) {
    throw ValueError("The model path '" + path +
                     "' is neither a regular file nor a directory, and cannot be read as a "
                     "model");
  }

  // Rule 2: Keras file or Keras SavedModel directory.
  if (route::ends_with(path, ".h5") || route::ends_with(path, ".hdf5") ||
      route::holds_keras_saved_model(path)) {
    import_keras_model(path, options);
    return;
  }
  // Rule 3: SavedModel directory or TensorFlow Hub model.
  if (utils.saved_model_exists(path) || route::starts_with(path, kTFHubPrefix)) {
    import_saved_model(path, options);
    return;
  }
  // Rule 4.
  if (route::ends_with(path, ".qnf")) {
    check_route_options("QNF", false, options);
    refuse_misnamed(path, "QNF");
    importer = load_reader(environment_.readers.qnf, kQNFReader)(path);
    return;
  }
  // Rule 5: TensorFlow 1 frozen graph.
  if (route::ends_with(path, ".pb")) {
    try {
      import_tf_1_x_model(path, options);
    } catch (const ModuleNotFoundError& e) {
      // The graph file of a ZIdud IR model ends in ".pb" too, but the model is its prefix.
      std::string message = e.what();
      const std::string hint = e.install_hint();
      if (!hint.empty() && route::ends_with(message, " (" + hint + ")")) {
        message.resize(message.size() - hint.size() - 3);
      }
      const std::string prefix = path.substr(0, path.size() - 3);
      throw ModuleNotFoundError(
          message, (hint.empty() ? "" : hint + "; ") + "if " + path +
                       " is the graph file of a ZIdud IR model, give the model's path prefix instead: " +
                       prefix + " (the converter reads " + prefix + ".pb and " + prefix + ".npy)");
    }
    return;
  }
  // Rule 6.
  if (route::ends_with(path, ".tflite")) {
    check_route_options("TFLite", true, options);
    refuse_misnamed(path, "TFLite");
    use_tflite_reader(path, options.subgraph_names);
    return;
  }
  // Rule 7.
  if (route::ends_with(path, ".onnx")) {
    check_route_options("ONNX", true, options);
    refuse_misnamed(path, nullptr);
    importer = load_reader(environment_.readers.onnx, kONNXReader)(
        path, onnx_input_format, default_shape, route::requested_subgraph(options.subgraph_names),
        options.model_input_type);
    return;
  }
  // Rule 8.
  if (route::ends_with(path, ".pth")) {
    check_route_options("PyTorch", false, options);
    import_pytorch_model(path, options.user_ops);
    return;
  }
  // Rules 9 to 12: the probes, each asked at most once and only when needed.
  if (utils.nnef_model_exists(path)) {
    check_route_options("NNEF", false, options);
    importer = load_reader(environment_.readers.nnef, kNNEFReader)(path, options.nnef_format,
                                                                   options.user_ops);
    return;
  }
  if (utils.zidud_model_exists(path)) {
    check_route_options("ZIdud IR", false, options);
    import_zidud_model(path, options.user_ops);
    return;
  }
  if (utils.mxnet_model_exists(path)) {
    check_route_options("MXNet", false, options);
    import_mxnet_model(path, options.user_ops);
    return;
  }
  if (utils.caffe_model_exists(path)) {
    check_route_options("Caffe", false, options);
    import_caffe_model(path, options.user_ops);
    return;
  }
}

void KestrovaOptimizer::use_tflite_reader(TFLiteModelInput model,
                                          const SubgraphNames& subgraph_names) {
  importer = load_reader(environment_.readers.tflite, kTFLiteReader)(
      std::move(model), route::requested_subgraph(subgraph_names));
}

}  // namespace kestrova_qnf
