// The operator walk: each operator that survived trimming goes to the importer of its
// builtin name, or to import_unknown.
#include <algorithm>
#include <string_view>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/tflite_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace ts = tflite_schema;

void TFLiteImporter::import_operations() {
  const auto* operators = tflite_graph->operators();
  if (operators == nullptr) return;
  const auto& table = tflite_reader::importer_table();
  for (const ts::Operator* op : *operators) {
    bool live = false;
    for (std::size_t j = 0; j < output_count(*op) && !live; ++j) {
      live = import_nxgraph.has_node(
          tensor_name(op->outputs()->Get(static_cast<flatbuffers::uoffset_t>(j))));
    }
    if (!live) continue;

    // An operator whose output 0 is a requested input becomes that input.
    if (!trim_input_names.empty()) {
      const OutputTensor out = output_tensor(*op, 0);
      const bool requested = std::find(trim_input_names.begin(), trim_input_names.end(),
                                       out.name) != trim_input_names.end();
      if (requested && !nxgraph.has_node(out.name)) {
        nxgraph.add_node(out.name, Record{{"op", "external"},
                                          {"datatype", datatype_of(*out.tensor)},
                                          {"output_shape", stored_shape(*out.tensor)}});
        copy_quantization(*out.tensor, out.name);
        map_tensor(out.index, out.name);
        continue;
      }
    }

    const std::string& op_name = builtin_name(*op);
    // The budget's refusal names the operator and the node it makes (its first output).
    const std::string_view node_name =
        output_count(*op) > 0 ? std::string_view(tensor_name(op->outputs()->Get(0)))
                              : std::string_view();
    const AllocationSite site("importing", op_name, node_name);
    auto it = table.find(op_name);
    if (it == table.end()) {
      import_unknown(*op);
    } else {
      it->second(*this, *op);
    }
  }
}

void TFLiteImporter::import_unknown(const ts::Operator& op) {
  print_line(fill(op_not_supported_message, builtin_name(op)));
}

void TFLiteImporter::import_CUSTOM(const ts::Operator& op) {
  print_line(output_tensor(op, 0).name);
  import_unknown(op);
}

}  // namespace kestrova_qnf
