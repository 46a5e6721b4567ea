// The node walk: each ONNX node that survived trimming goes to the importer of its op type,
// or to import_unknown.
#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include <algorithm>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace {

// The external node of a requested subgraph input: the model gives no shape or element type
// for a tensor computed inside it.
Record requested_input(const ONNXImporter& reader) {
  const DType t = reader.model_input_type;
  return Record{{"op", "external"},
                {"datatype", t == dtypes::int8 || t == dtypes::uint8 ? t : dtypes::float32},
                {"format", reader.input_format},
                {"output_shape", reader.default_shape_for(reader.input_format)}};
}

bool requested(const TextList& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void ONNXImporter::import_nodes() {
  const auto& table = onnx_reader::importer_table();
  for (const auto& node : onnx_graph->node()) {
    const auto& outs = node.output();
    if (std::none_of(outs.begin(), outs.end(), [this](const std::string& o) {
          return !o.empty() && import_nxgraph.has_node(o);
        })) {
      continue;
    }

    if (!trim_input_names.empty()) {
      // A node whose output 0 is a requested input becomes that input.
      if (!outs.Get(0).empty() && requested(trim_input_names, outs.Get(0)) &&
          !nxgraph.has_node(outs.Get(0))) {
        nxgraph.add_node(outs.Get(0), requested_input(*this));
        continue;
      }
      // Only output 0 can stand in for its node: the importer would need the operands above
      // the cut for the others.
      for (int k = 1; k < outs.size(); ++k) {
        if (requested(trim_input_names, outs.Get(k)) && !nxgraph.has_node(outs.Get(k))) {
          throw ValueError(fmt::format(
              "Requested subgraph input '{}' is output {} of {} node '{}'; a subgraph input "
              "must be the first output of the node that computes it",
              outs.Get(k), k, node.op_type(), node.name()));
        }
      }
    }

    const AllocationSite site("importing", node.op_type(), outs.Get(0));
    auto it = table.find(node.op_type());
    if (it == table.end()) {
      import_unknown(node);
    } else {
      it->second(*this, node);
    }
  }
}

void ONNXImporter::import_unknown(const onnx::NodeProto& node) {
  // The node comes from the file: bytes are escaped, long fields and long prints cut short.
  constexpr int kLongestField = 256;
  constexpr std::size_t kLongestPrint = 16 * 1024;
  google::protobuf::TextFormat::Printer printer;
  printer.SetTruncateStringFieldLongerThan(kLongestField);
  std::string text;
  printer.PrintToString(node, &text);
  if (text.size() > kLongestPrint) {
    text.resize(kLongestPrint);
    text += "\n...";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) print_line(text);
  print_line("Unsupported Op Type: " + node.op_type());
}

}  // namespace kestrova_qnf
