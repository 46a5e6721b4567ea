#pragma once
// The outside frameworks that the driver's framework routes drive (TensorFlow, TensorFlow
// Hub, PyTorch, MXNet, Caffe) and the host's calibration data, as small interfaces.
//
// One availability layer answers whether each framework is importable. In this build none
// is (`installed_frameworks()`), so every route that needs one ends in ModuleNotFoundError
// with an install hint; the route logic itself is written against these interfaces, so a
// host that has the frameworks, or a test, can supply them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/driver/model_argument.hpp"

namespace kestrova_qnf {

// A framework object that the driver only hands on (a calibration source, a layer type).
using OpaqueHandle = std::shared_ptr<const void>;

// One dimension of a Keras input shape: absent or -1 means the model leaves it open.
using KerasDim = std::optional<std::int64_t>;
using KerasShape = std::vector<KerasDim>;

// A Keras model as TensorFlow's loaders return it. The driver reads only its `input`: one
// tensor, or a list or tuple of tensors, and of each tensor only its shape.
struct KerasModel {
  bool input_is_list = false;
  std::vector<KerasShape> input_shapes;  // one entry per input tensor
};
using KerasModelHandle = std::shared_ptr<const KerasModel>;
using KerasCustomObjects = std::map<std::string, OpaqueHandle>;

// TensorFlow Lite's enumeration values as they stand in a converter's `optimizations`.
inline constexpr const char* kOptimizeDefault = "Optimize.DEFAULT";
inline constexpr const char* kOpsSetSelectTfOps = "OpsSet.SELECT_TF_OPS";

// The TensorFlow Lite converter object. A field that the driver does not set keeps the
// value that the factory gave it.
class TFLiteConverter {
 public:
  virtual ~TFLiteConverter() = default;
  // Returns the TFLite model bytes.
  virtual ModelBytes convert() = 0;

  TextList optimizations;
  OpaqueHandle representative_dataset;
  bool experimental_new_converter = true;
  bool experimental_new_quantizer = true;
  std::optional<DType> inference_input_type;
  std::optional<DType> inference_output_type;
};
using TFLiteConverterHandle = std::shared_ptr<TFLiteConverter>;

// TensorFlow as the driver's routes use it, together with the package's TensorFlow
// helpers (converter factories and the Keras loader), which are importable exactly when
// TensorFlow is.
class TensorFlowApi {
 public:
  virtual ~TensorFlowApi() = default;
  // The version text ("2.15.0").
  virtual std::string version() const = 0;
  // A new GraphDef filled by ParseFromString from a whole file's content; a parse failure
  // raises the parser's error.
  virtual GraphDefHandle parse_graph_def(const std::vector<std::uint8_t>& content) const = 0;
  // TensorFlow's own Keras loader, called with the path alone.
  virtual KerasModelHandle load_model(const std::string& path) const = 0;

  virtual KerasModelHandle keras_models_load_model(
      const std::string& path, bool compile, const KerasCustomObjects& custom_objects) const = 0;
  virtual TFLiteConverterHandle tflite_converter_from_keras_model(
      const KerasModelHandle& model) const = 0;
  virtual TFLiteConverterHandle tflite_converter_from_keras_model_file(
      const std::string& path) const = 0;
  virtual TFLiteConverterHandle tflite_converter_from_frozen_graph(
      const std::string& path, const TextList& input_names, const TextList& output_names,
      const std::map<std::string, IntList>& input_shapes) const = 0;
};

// The host's calibration data (`Dataset(samples, default_shape, quant_norm, num_samples,
// model_input_type)`); its generator() feeds the TensorFlow Lite converter.
class CalibrationDataset {
 public:
  virtual ~CalibrationDataset() = default;
  virtual OpaqueHandle generator() = 0;
};
using DatasetFactory = std::function<std::shared_ptr<CalibrationDataset>(
    const Value& samples, const IntList& default_shape, const std::string& quant_norm,
    std::int64_t num_samples, DType model_input_type)>;

enum class Framework { tensorflow, tensorflow_hub, torch, mxnet, caffe };

// Raises the missing-framework error of `framework`, with its install hint.
[[noreturn]] void raise_missing_framework(Framework framework);

// Which frameworks are importable, and their interfaces. An empty member means "not
// importable".
struct Frameworks {
  std::shared_ptr<const TensorFlowApi> tensorflow;
  OpaqueHandle tensorflow_hub_keras_layer;  // TensorFlow Hub's KerasLayer type
  std::optional<std::string> torch_version;
  bool mxnet = false;
  bool caffe = false;

  bool available(Framework framework) const;
  // Each returns what the framework offers, or raises its missing-framework error.
  const TensorFlowApi& require_tensorflow() const;
  const OpaqueHandle& require_tensorflow_hub() const;
  const std::string& require_torch_version() const;
  void require(Framework framework) const;
};

// The frameworks importable in this build: none.
const Frameworks& installed_frameworks();

}  // namespace kestrova_qnf
