// keep_output_names: after the pipeline, every model output is delivered by a node that
// carries the output's name as the reader gave it. A pass that hands an output over to
// another node (the batch-normalisation expansion's add, a quant or dequant put behind it,
// a folded quant's exp) leaves that node under a generated name; it takes the output's
// name here, and a node that still holds that name (the expansion's mul, the layer in
// front of an appended quant) takes a generated one: the name followed by "_" and its op.
//
// Model inputs keep their names; a node that delivers another output under that output's
// own name keeps it, and so does a node that still delivers an output of its name.

#include <algorithm>
#include <string>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"

namespace kestrova_qnf {

namespace {

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Renames one node, and its array in tensor_dict with it.
void rename(GraphPasses& driver, const std::string& from, const std::string& to) {
  model_graph::rename_nodes(driver.kx_nx_graph, {{from, to}});
  if (const NdArray* array = driver.tensor_dict.get(from)) {
    NdArray moved = *array;
    driver.tensor_dict.erase(from);
    driver.tensor_dict.set(to, std::move(moved));
  }
}

}  // namespace

void GraphPasses::keep_output_names(const std::vector<std::string>& model_outputs) {
  Graph& graph = kx_nx_graph;
  const std::size_t n = std::min(model_outputs.size(), orig_outputs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string want = model_outputs[i];
    const std::string have = orig_outputs[i];
    if (want == have || !graph.has_node(have)) continue;
    if (holds(orig_inputs, want) || holds(orig_inputs, have) || holds(orig_outputs, want) ||
        holds(model_outputs, have)) {
      continue;
    }
    if (const Record* helper = graph.find_node(want)) {
      const Value* op = helper->get("op");
      const std::string suffix = op && op->is_text() ? op->as_text() : std::string("node");
      rename(*this, want, model_graph::unique_node_name(*this, want + "_" + suffix));
    }
    rename(*this, have, want);
    for (auto& output : orig_outputs) {
      if (output == have) output = want;
    }
  }
}

}  // namespace kestrova_qnf
