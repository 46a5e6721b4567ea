// hold_copy_targets: before the pipeline, every layer that the host's copy layers write into
// is the model's state (LayersAsked): a constant of that name becomes a variable marked
// `constant_state`, keeping its array for now (the writer makes it start as zeros when it
// adds the copy, and says the constant's values are lost). Every pass
// folds, copies apart, lays out or widens constants only, so none of them computes with the
// state's values at conversion time or gives one of its readers a copy that the copy layer
// never writes: each reader reads the one variable in every run. A reader that knows the
// state made it a variable already (reader_common's hold_as_state).
//
// A model input of that name is the state too, no input of the file
// (model_graph::hold_input_as_state): no pass treats it as an input, and --input-type, which
// gives the file's inputs a type, cannot give it one: where it would change the state's type,
// it is refused naming the input.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

void GraphPasses::hold_copy_targets() {
  for (const auto& pair : layers_asked.copy_layers) {
    if (pair.size() < 2) continue;
    Record* node = kx_nx_graph.find_node(pair[1]);
    if (node != nullptr && model_graph::op_is(*node, "constant")) {
      node->set("op", "variable");
      node->set("constant_state", true);
    }
    if (node == nullptr || !model_graph::op_is(*node, "external")) continue;
    const DType type = quant::datatype_or_float32(*node);
    if (const auto asked = quant::requested_boundary_type("input_type", input_type); asked && *asked != type) {
      throw ValueError(fmt::format(
          "input_type (--input-type {}) cannot be applied to the model input {}: --copy-layers {} makes it the "
          "model's state, a variable of {} values that the copy writes, and no input of the file",
          asked->name(), pair[1], fmt::join(pair, ":"), type.name()));
    }
    model_graph::hold_input_as_state(*this, pair[1]);
  }
}

}  // namespace kestrova_qnf
