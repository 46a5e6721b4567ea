#pragma once
// The model that a host hands to the driver: exactly one of a path text (file, directory or
// TensorFlow Hub address), the bytes of a TFLite model, or a TensorFlow GraphDef object.

#include <memory>
#include <string>
#include <variant>

#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf {

// A TensorFlow GraphDef message as a host with TensorFlow hands it in. Its content is
// TensorFlow's business; the driver only passes it on to the TensorFlow GraphDef reader.
class GraphDef {
 public:
  virtual ~GraphDef() = default;
};
using GraphDefHandle = std::shared_ptr<const GraphDef>;

class ModelArgument {
 public:
  ModelArgument(std::string path) : value_(std::move(path)) {}  // NOLINT: implicit on purpose
  ModelArgument(const char* path) : value_(std::string(path ? path : "")) {}   // NOLINT
  ModelArgument(ModelBytes tflite_bytes) : value_(std::move(tflite_bytes)) {}  // NOLINT
  ModelArgument(GraphDefHandle graph_def) : value_(std::move(graph_def)) {}    // NOLINT

  bool is_path() const { return std::holds_alternative<std::string>(value_); }
  // A non-empty bytes handle / GraphDef handle.
  bool is_tflite_bytes() const;
  bool is_graph_def() const;

  // The path text; TypeError when the model is not a path.
  const std::string& path() const;
  const ModelBytes& tflite_bytes() const;
  const GraphDefHandle& graph_def() const;

  // The printed form of the model's type, for the "filename parameter must be ..." error.
  // An empty handle stands for no model at all.
  std::string type_repr() const;

 private:
  std::variant<std::string, ModelBytes, GraphDefHandle> value_;
};

}  // namespace kestrova_qnf
