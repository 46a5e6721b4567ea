// The tensor dependency graph of the first subgraph and its trimming to the requested
// inputs and outputs (a request that cannot be honoured is refused first).
#include <string>
#include <vector>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/conversion_rules/tensor_dependency_graph.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

namespace ts = tflite_schema;

namespace {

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
    TensorDependencyGraph dependencies(import_nxgraph, "The TFLite model's operators");
    std::vector<const std::string*> ins;
    std::vector<const std::string*> outs;
    for (const ts::Operator* op : *operators) {
      ins.clear();
      outs.clear();
      for (const auto in : indices(op->inputs())) {
        if (in != -1) ins.push_back(&tensor_name(in));  // an absent optional input: no tensor
      }
      for (const auto out : indices(op->outputs())) outs.push_back(&tensor_name(out));
      dependencies.add_operator(ins, outs);
    }
  }

  check_subgraph_request(import_nxgraph, trim_input_names, trim_output_names, input_names,
                         output_names);
  const std::vector<std::string> model_inputs = input_names;
  trim_import_graph(import_nxgraph, trim_input_names, trim_output_names, model_inputs, input_names,
                    output_names);
}

}  // namespace kestrova_qnf
