// hold_copy_targets: before the pipeline, every layer that the host's copy layers write into
// is the model's state (LayersAsked): a constant of that name becomes a variable marked
// `constant_state`, keeping its array for now (the writer makes it start as zeros when it
// adds the copy, and says the constant's values are lost). Every pass
// folds, copies apart, lays out or widens constants only, so none of them computes with the
// state's values at conversion time or gives one of its readers a copy that the copy layer
// never writes: each reader reads the one variable in every run. A reader that knows the
// state made it a variable already (reader_common's hold_as_state).

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

void GraphPasses::hold_copy_targets() {
  for (const auto& pair : layers_asked.copy_layers) {
    if (pair.size() < 2) continue;
    Record* node = kx_nx_graph.find_node(pair[1]);
    if (node != nullptr && model_graph::op_is(*node, "constant")) {
      node->set("op", "variable");
      node->set("constant_state", true);
    }
  }
}

}  // namespace kestrova_qnf
