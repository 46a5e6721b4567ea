// The tensor dependency graph of the model and its trimming to the requested inputs and
// outputs.
#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace {
// Dependencies (input, output) of all nodes together; real models stay far below.
constexpr std::uint64_t kMaxDependencies = 16'000'000;
}  // namespace

// The empty name is no tensor: ONNX writes it for an omitted optional input or output, so it
// is left out of the graph instead of joining every node that omits something.
void ONNXImporter::generate_import_graph() {
  const onnx::GraphProto& g = *onnx_graph;
  for (const auto& in : g.input()) {
    if (!in.name().empty()) import_nxgraph.add_node(in.name());
  }
  for (const auto& t : g.initializer()) {
    if (!t.name().empty()) import_nxgraph.add_node(t.name());
  }
  std::uint64_t pairs = 0;
  for (const auto& node : g.node()) {
    std::vector<const std::string*> ins;
    std::unordered_set<std::string_view> seen;
    for (const auto& in : node.input()) {
      if (!in.empty() && seen.insert(in).second) ins.push_back(&in);
    }
    // Each input of a node is joined to each of its outputs: count the pairs first, so
    // that a file cannot ask for a graph far larger than itself.
    pairs += static_cast<std::uint64_t>(ins.size()) * static_cast<std::uint64_t>(node.output_size());
    if (pairs > kMaxDependencies) {
      throw ValueError(fmt::format("The ONNX model's nodes join more than {} pairs of tensors",
                                   kMaxDependencies));
    }
    for (const auto& out : node.output()) {
      if (out.empty()) continue;
      import_nxgraph.add_node(out);
      for (const auto* in : ins) import_nxgraph.add_edge(*in, out);
    }
  }
  trim_import_graph(import_nxgraph, trim_input_names, trim_output_names, input_names,
                    output_names);
}

}  // namespace kestrova_qnf
