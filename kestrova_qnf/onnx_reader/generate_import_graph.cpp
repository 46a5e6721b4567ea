// The tensor dependency graph of the model and its trimming to the requested inputs and
// outputs (a request that cannot be honoured is refused first).
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/conversion_rules/tensor_dependency_graph.hpp"
#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf {

// The empty name is no tensor: ONNX writes it for an omitted optional input or output, so it
// is left out of the graph instead of joining every node that omits something (the shared
// dependency rule passes over it).
void ONNXImporter::generate_import_graph() {
  const onnx::GraphProto& g = *onnx_graph;
  for (const auto& in : g.input()) {
    if (!in.name().empty()) import_nxgraph.add_node(in.name());
  }
  for (const auto& t : g.initializer()) {
    if (!t.name().empty()) import_nxgraph.add_node(t.name());
  }
  TensorDependencyGraph dependencies(import_nxgraph, "The ONNX model's nodes");
  std::vector<const std::string*> ins;
  std::vector<const std::string*> outs;
  for (const auto& node : g.node()) {
    ins.clear();
    outs.clear();
    for (const auto& in : node.input()) ins.push_back(&in);
    for (const auto& out : node.output()) outs.push_back(&out);
    dependencies.add_operator(ins, outs);
  }
  // The tensors the model receives: its declared inputs that are no weights (models of IR
  // version 3 and older list every weight as an input too).
  std::unordered_set<std::string_view> weights;
  for (const auto& t : g.initializer()) weights.insert(t.name());
  std::vector<std::string> model_inputs;
  for (const auto& in : g.input()) {
    if (!in.name().empty() && !weights.count(in.name())) model_inputs.push_back(in.name());
  }
  check_subgraph_request(import_nxgraph, trim_input_names, trim_output_names, model_inputs,
                         output_names);
  trim_import_graph(import_nxgraph, trim_input_names, trim_output_names, input_names,
                    output_names);
}

}  // namespace kestrova_qnf
