#pragma once
// How the driver constructs the reader of each route: one factory per reader, so a host
// or a test can put its own in place. An empty factory means that the reader's module
// cannot be loaded; the route then raises ModuleNotFoundError when it loads the reader.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/plugins.hpp"
#include "kestrova_qnf/core/reader_api.hpp"
#include "kestrova_qnf/core/value.hpp"
#include "kestrova_qnf/driver/model_argument.hpp"
#include "kestrova_qnf/tflite_reader/tflite_importer.hpp"

namespace kestrova_qnf {

struct ReaderFactories {
  // TFLiteImporter(model, subgraph_names = ...)
  std::function<ReaderPtr(TFLiteModelInput model, std::optional<SubgraphNames> subgraph_names)>
      tflite;
  // ONNXImporter(path, input_format = ..., default_shape = ..., subgraph_names = ...,
  //              model_input_type = ...)
  std::function<ReaderPtr(const std::string& path, const std::string& input_format,
                          const IntList& default_shape, std::optional<SubgraphNames> subgraph_names,
                          DType model_input_type)>
      onnx;
  // QNFImporter(path)
  std::function<ReaderPtr(const std::string& path)> qnf;
  // NNEFImporter(path, nnef_format, user_ops = ...)
  std::function<ReaderPtr(const std::string& path, const std::string& nnef_format,
                          const UserOps& user_ops)>
      nnef;
  // ZIdudImporter(prefix, default_shape = ..., user_ops = ...)
  std::function<ReaderPtr(const std::string& prefix, const IntList& default_shape,
                          const UserOps& user_ops)>
      zidud;
  // The outside TensorFlow GraphDef reader: TensorflowImporter(graph, default_shape = ...,
  // user_ops = ..., subgraph_names = ...)
  std::function<ReaderPtr(const GraphDefHandle& graph, const IntList& default_shape,
                          const UserOps& user_ops, std::optional<SubgraphNames> subgraph_names)>
      tensorflow;

  // The readers of this build: the TFLite, ONNX, QNF, ZIdud and NNEF readers. The ONNX and
  // ZIdud readers bring in protobuf and the ONNX classes, a large share of every start: their
  // modules are loaded the first time a model of theirs is read (ValueError naming the
  // format when a module cannot be loaded). The TensorFlow GraphDef reader lies outside
  // this build.
  static ReaderFactories built_in();
};

// The reader modules a route may load, with the hint shown when one cannot be loaded.
struct ReaderModule {
  const char* module;
  const char* missing_hint;
};
inline constexpr ReaderModule kTFLiteReader{"tflite_reader", "the TFLite reader is not available"};
inline constexpr ReaderModule kQNFReader{"qnf_reader", "the QNF reader is not available"};
inline constexpr ReaderModule kONNXReader{"onnx_reader", "the ONNX reader is not available"};
inline constexpr ReaderModule kNNEFReader{"nnef_reader", "the NNEF reader is not available"};
inline constexpr ReaderModule kZIdudReader{"zidud_reader", "the ZIdud reader is not available"};
inline constexpr ReaderModule kTensorFlowReader{
    "tf_graph_reader",
    "the TensorFlow GraphDef reader needs TensorFlow and is not part of this build"};

// Loads a reader module: the factory itself, or ModuleNotFoundError naming the module.
template <class Factory>
const Factory& load_reader(const Factory& factory, const ReaderModule& module) {
  if (!factory) {
    throw ModuleNotFoundError(std::string("No module named '") + module.module + "'",
                              module.missing_hint);
  }
  return factory;
}

}  // namespace kestrova_qnf
