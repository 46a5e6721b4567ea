// The tensor dependency graph of the model and its trimming to the requested inputs and
// outputs (a request that cannot be honoured is refused first).
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/conversion_rules/tensor_dependency_graph.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"

namespace kestrova_qnf {

namespace {

// ONNX defines each tensor once: as a graph input, an initializer (both together for a
// weight with a default value) or one output of one node. A tensor defined twice is
// refused by the ONNX checker and ONNX Runtime; read anyway, one definition would silently
// win. ValueError naming the tensor and both definitions.
void refuse_tensors_defined_twice(const onnx::GraphProto& g) {
  std::unordered_map<std::string_view, std::string> defined;
  for (const auto& in : g.input()) {
    if (!in.name().empty()) defined.emplace(in.name(), "a graph input");
  }
  for (const auto& t : g.initializer()) {
    if (!t.name().empty()) defined.insert_or_assign(t.name(), "an initializer");
  }
  int index = -1;
  for (const auto& node : g.node()) {
    ++index;
    for (const auto& out : node.output()) {
      if (out.empty()) continue;
      const auto [it, fresh] = defined.emplace(out, onnx_reader::node_at(node, index));
      if (fresh) continue;
      throw ValueError(fmt::format(
          "Tensor '{}' is defined twice, as {} and as an output of {}; an ONNX graph defines "
          "each tensor once",
          out, it->second, onnx_reader::node_at(node, index)));
    }
  }
}

// Every model output names a tensor the graph defines.
void refuse_undefined_outputs(const onnx::GraphProto& g, const Graph& import_graph) {
  for (int i = 0; i < g.output_size(); ++i) {
    const std::string& name = g.output(i).name();
    if (name.empty()) {
      throw ValueError(fmt::format("Model output {} has an empty name; an output names the tensor it delivers", i));
    }
    if (!import_graph.has_node(name)) {
      throw ValueError(fmt::format(
          "Model output '{}' is defined by no node, and is no input or initializer of the model", name));
    }
  }
}

}  // namespace

// The empty name is no tensor: ONNX writes it for an omitted optional input or output, so it
// is left out of the graph instead of joining every node that omits something (the shared
// dependency rule passes over it).
void ONNXImporter::generate_import_graph() {
  const onnx::GraphProto& g = *onnx_graph;
  refuse_tensors_defined_twice(g);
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
  if (trim_output_names.empty()) refuse_undefined_outputs(g, import_nxgraph);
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
  // A constant is no input: a converted model holds its values.
  for (const auto& name : trim_input_names) {
    if (weights.count(name) != 0) {
      throw ValueError(fmt::format(
          "Requested subgraph input '{}' is an initializer of the model (a constant); a subgraph "
          "input must be a tensor the model computes",
          name));
    }
    for (const auto& node : g.node()) {
      if (node.op_type() == "Constant" && node.output_size() > 0 && node.output(0) == name) {
        throw ValueError(fmt::format(
            "Requested subgraph input '{}' is the value of Constant node '{}'; a subgraph input "
            "must be a tensor the model computes",
            name, node.name()));
      }
    }
  }
  trim_import_graph(import_nxgraph, trim_input_names, trim_output_names, model_inputs, input_names,
                    output_names);
}

}  // namespace kestrova_qnf
