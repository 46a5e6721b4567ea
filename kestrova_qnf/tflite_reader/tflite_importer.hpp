#pragma once
// The TFLite reader: reads a TFLite model (a file path or the model's bytes) into the
// model graph.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// A model file path, or the model's bytes.
using TFLiteModelInput = std::variant<std::string, ModelBytes>;
// (requested input tensor names, requested output tensor names).
using SubgraphNames = std::pair<TextList, TextList>;

class TFLiteImporter {
 public:
  explicit TFLiteImporter(TFLiteModelInput input_model, Value input_format = Value("none"),
                          Value batch = Value(1),
                          std::optional<SubgraphNames> subgraph_names = std::nullopt);
  // Imports the model: (graph, input node names, output node names).
  ReaderResult run();
};

}  // namespace kestrova_qnf
