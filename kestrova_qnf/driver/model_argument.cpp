/*
 * Gives checked access to a variant that can hold a path, TFLite bytes or a GraphDef handle. Each
 * getter returns a reference into the variant when its alternative is present, and otherwise
 * throws TypeError naming the Python-style type from type_repr().
 */
#include "kestrova_qnf/driver/model_argument.hpp"

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

bool ModelArgument::is_tflite_bytes() const {
  const auto* b = std::get_if<ModelBytes>(&value_);
  // Holding the alternative is not enough: an empty ModelBytes counts as no model, so
  // tflite_bytes() throws and type_repr() reports NoneType.
  return b && *b;
}

bool ModelArgument::is_graph_def() const {
  const auto* g = std::get_if<GraphDefHandle>(&value_);
  return g && *g;
}

const std::string& ModelArgument::path() const {
  if (const auto* p = std::get_if<std::string>(&value_)) return *p;
  throw TypeError("the model is not a path: " + type_repr());
}

const ModelBytes& ModelArgument::tflite_bytes() const {
  if (is_tflite_bytes()) return std::get<ModelBytes>(value_);
  throw TypeError("the model is not TFLite bytes: " + type_repr());
}

const GraphDefHandle& ModelArgument::graph_def() const {
  if (is_graph_def()) return std::get<GraphDefHandle>(value_);
  throw TypeError("the model is not a GraphDef: " + type_repr());
}

std::string ModelArgument::type_repr() const {
  if (is_path()) return "<class 'str'>";
  if (is_tflite_bytes()) return "<class 'bytes'>";
  if (is_graph_def()) return "<class 'tensorflow.core.framework.graph_pb2.GraphDef'>";
  return "<class 'NoneType'>";
}

}  // namespace kestrova_qnf
