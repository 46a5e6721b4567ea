/*
 * Decides whether a framework is importable from the state of the members of Frameworks, and turns
 * a missing one into ModuleNotFoundError with the message and hint of its table row. The typed
 * accessors first go through require(), which asks available() and throws before an empty member
 * can be dereferenced. installed_frameworks() hands out one shared object whose members are all
 * empty, so every require call on it throws.
 */
#include "kestrova_qnf/driver/frameworks.hpp"

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {
struct MissingFramework {
  Framework framework;
  const char* message;
  const char* install_hint;
};

// One row per framework: the error text and the install hint that goes with it.
constexpr MissingFramework kMissing[] = {
    {Framework::tensorflow, "No module named 'tensorflow'",
     "TensorFlow is needed for this model, and the TensorFlow routes are not available in this "
     "build (installing TensorFlow does not add them): convert the model to TFLite or ONNX "
     "first"},
    {Framework::tensorflow_hub, "No module named 'tensorflow_hub'",
     "TensorFlow Hub is needed for Keras models, and the Keras route is not available in this "
     "build: convert the model to TFLite or ONNX first"},
    {Framework::torch, "No module named 'torch'",
     "ZIdud needs PyTorch 0.4 (torch 0.4.0 with torchvision 0.2.1), and the PyTorch route is "
     "not available in this build: export the model to ONNX first"},
    {Framework::mxnet, "No module named 'mxnet'",
     "MXNet is needed for this model, and the MXNet route is not available in this build: "
     "export the model to ONNX first"},
    {Framework::caffe, "No module named 'caffe'",
     "Caffe is needed for this model, and the Caffe route is not available in this build: "
     "export the model to ONNX first"},
};
}  // namespace

void raise_missing_framework(Framework framework) {
  for (const auto& row : kMissing) {
    if (row.framework == framework) throw ModuleNotFoundError(row.message, row.install_hint);
  }
  // Reached only for a value that has no row in kMissing. The throw also keeps the [[noreturn]]
  // promise, because returning from here would be undefined behaviour.
  throw ModuleNotFoundError("No module named the requested framework");
}

bool Frameworks::available(Framework framework) const {
  // There is no default label, so a compiler can warn about an enumerator without a case.
  switch (framework) {
    case Framework::tensorflow: return tensorflow != nullptr;
    case Framework::tensorflow_hub: return tensorflow_hub_keras_layer != nullptr;
    // Only presence counts, so an empty version text still means that torch is importable.
    case Framework::torch: return torch_version.has_value();
    case Framework::mxnet: return mxnet;
    case Framework::caffe: return caffe;
  }
  return false;
}

void Frameworks::require(Framework framework) const {
  if (!available(framework)) raise_missing_framework(framework);
}

const TensorFlowApi& Frameworks::require_tensorflow() const {
  require(Framework::tensorflow);
  return *tensorflow;
}

const OpaqueHandle& Frameworks::require_tensorflow_hub() const {
  require(Framework::tensorflow_hub);
  return tensorflow_hub_keras_layer;
}

const std::string& Frameworks::require_torch_version() const {
  require(Framework::torch);
  return *torch_version;
}

const Frameworks& installed_frameworks() {
  // Built once, on the first call, and alive until the program ends, so callers may keep the
  // reference.
  static const Frameworks none{};
  return none;
}

}  // namespace kestrova_qnf
