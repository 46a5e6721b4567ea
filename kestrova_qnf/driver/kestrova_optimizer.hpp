#pragma once
// The conversion driver: picks one reader for the model, keeps the graph it returns,
// moves constant payloads into tensor_dict, and runs the pass pipeline once on optimize().

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrova_qnf/conversion_rules/convert_format.hpp"  // the driver module offers convert_format
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/driver/file_paths.hpp"
#include "kestrova_qnf/driver/frameworks.hpp"
#include "kestrova_qnf/driver/model_argument.hpp"
#include "kestrova_qnf/driver/optimizer_options.hpp"
#include "kestrova_qnf/driver/readers.hpp"
#include "kestrova_qnf/driver/utils.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

// Everything outside the driver that its routes reach: the reader of each route,
// kestrova_qnf.utils, the outside frameworks and the host's calibration data. The
// defaults are what this build offers.
struct DriverEnvironment {
  ReaderFactories readers = ReaderFactories::built_in();
  std::shared_ptr<ModelUtils> utils = std::make_shared<ModelUtils>();
  Frameworks frameworks = installed_frameworks();
  // The host's `Dataset` class for calibration data; empty when the host offers none.
  DatasetFactory dataset;
};

// The address prefix of TensorFlow Hub models.
inline constexpr const char* kTFHubPrefix = "https://tfhub.dev";

class KestrovaOptimizer : public GraphPasses {
 public:
  // Imports the model: cleans the path (unpacking a tar archive), chooses one route,
  // runs its reader once, keeps the graph and moves every constant payload into
  // tensor_dict. Every error of those steps reaches the caller unchanged. An archive's
  // temporary directory stays until the driver goes away (the writer runs while it lives)
  // and is removed on every error.
  explicit KestrovaOptimizer(ModelArgument filename, OptimizerOptions options = {},
                             DriverEnvironment environment = {});

  // Builds a driver around a graph that is already read (tests, and hosts that run a
  // reader themselves): see GraphPasses. The route's attributes keep their defaults.
  using GraphPasses::GraphPasses;

  ~KestrovaOptimizer() override = default;

  // ---- construction and route choice ----
  // The model to use and, for a tar archive, the private temporary directory it was unpacked
  // into (removed when the last holder lets it go): the directory in it holding
  // "saved_model.pb" takes the archive's place. Everything else passes through unchanged,
  // with no directory.
  struct CleanedModel {
    ModelArgument model;
    std::shared_ptr<const paths::TemporaryDirectory> unpacked;
  };
  static CleanedModel clean_filename(const ModelArgument& filename);
  // Sets `importer` to the reader of the first route that matches; leaves it as it was
  // when none does.
  void get_importer(const ModelArgument& filename, const RouteOptions& options);

  // ---- framework routes: each leaves its reader, not yet run, in `importer` ----
  void import_binary_model(const ModelArgument& filename, const SubgraphNames& subgraph_names,
                           const UserOps& user_ops);
  void import_tf_1_x_model(const std::string& filename, const RouteOptions& options);
  void import_keras_model(const std::string& filename, const RouteOptions& options);
  void import_saved_model(const std::string& filename, const RouteOptions& options);
  void import_pytorch_model(const std::string& filename, const UserOps& user_ops);
  void import_zidud_model(const std::string& filename, const UserOps& user_ops);
  void import_mxnet_model(const std::string& filename, const UserOps& user_ops);
  void import_caffe_model(const std::string& filename, const UserOps& user_ops);

  // ---- attributes of the driver ----
  ReaderPtr importer;  // the reader of the chosen route; null until a route sets it
  // The model input shape the routes give a reader or an outside converter: the option's,
  // or [1, 224, 224, 3]; the Keras route fills it from the model's single input.
  IntList default_shape{1, 224, 224, 3};
  bool quantize = false;                    // the option, as given
  std::string onnx_input_format = "none";  // the option, as given
  // Kept for hosts that read them; no step of the conversion does.
  std::string in_format = "nhwc";
  std::map<std::string, Value> labels;
  // Per-input shapes [1, d1, d2, d3] of a Keras model with several inputs (open dimensions
  // as -1), which the Keras route takes in place of default_shape; empty otherwise.
  std::vector<IntList> keras_input_shapes;

 protected:
  KestrovaOptimizer() = default;
  // Calibration step of the quantising routes: the host's dataset generator over the
  // calibration options (samples, num_samples, model_input_type, quant_norm).
  OpaqueHandle calibration_source(const RouteOptions& options);
  // Inference-type step: int8 / uint8 requests become the converter's inference types.
  void set_inference_types(TFLiteConverter& converter) const;
  // A TFLite reader over a model path or bytes.
  void use_tflite_reader(TFLiteModelInput model, const SubgraphNames& subgraph_names);

  DriverEnvironment environment_;
  // Where a tar archive was unpacked; kept while the driver lives.
  std::shared_ptr<const paths::TemporaryDirectory> unpacked_archive_;
};

}  // namespace kestrova_qnf
