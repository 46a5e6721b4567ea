// The tensor dependency graph of the first subgraph and its trimming to the requested
// inputs and outputs.
#include <string_view>
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace ts = tflite_schema;

namespace {

// Dependencies (input, output) of all operators together; real models stay far below.
constexpr std::uint64_t kMaxDependencies = 16'000'000;

std::vector<std::int32_t> indices(const flatbuffers::Vector<std::int32_t>* v) {
  return v == nullptr ? std::vector<std::int32_t>{}
                      : std::vector<std::int32_t>(v->begin(), v->end());
}

}  // namespace

void TFLiteImporter::generate_import_graph() {
  for (const auto index : indices(tflite_graph->inputs())) {
    const std::string& name = tensor_name(index);
    import_nxgraph.add_node(name);
    input_names.push_back(name);
  }
  for (const auto index : indices(tflite_graph->outputs())) {
    output_names.push_back(tensor_name(index));
  }
  for (std::size_t i = 0; i < tensor_count(); ++i) {
    import_nxgraph.add_node(tensor_name(static_cast<std::int64_t>(i)));
  }
  if (const auto* operators = tflite_graph->operators()) {
    std::uint64_t pairs = 0;
    for (const ts::Operator* op : *operators) {
      // Each input of an operator is joined to each of its outputs: count the distinct pairs
      // first, so that a file cannot ask for a graph far larger than itself.
      std::vector<const std::string*> ins;
      std::unordered_set<std::string_view> seen;
      for (const auto in : indices(op->inputs())) {
        if (in == -1) continue;  // an absent optional input adds no dependency
        const std::string& name = tensor_name(in);
        if (seen.insert(name).second) ins.push_back(&name);
      }
      const auto outs = indices(op->outputs());
      pairs += static_cast<std::uint64_t>(ins.size()) * outs.size();
      if (pairs > kMaxDependencies) {
        throw ValueError("The TFLite model's operators join more than " +
                         std::to_string(kMaxDependencies) + " pairs of tensors");
      }
      for (const auto out : outs) {
        const std::string& out_name = tensor_name(out);
        import_nxgraph.add_node(out_name);
        for (const auto* in : ins) import_nxgraph.add_edge(*in, out_name);
      }
    }
  }

  trim_import_graph(import_nxgraph, trim_input_names, trim_output_names, input_names,
                    output_names);
}

}  // namespace kestrova_qnf
