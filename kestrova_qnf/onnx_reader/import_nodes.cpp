// The node walk: each ONNX node that survived trimming goes to the importer of its op type,
// or to import_unknown.
#include <fmt/format.h>
#include <algorithm>
#include <unordered_set>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf {

namespace {

// The external node of a requested subgraph input: the shape and element type that the
// model records for that tensor (value_info, or a graph output or input of that name) when
// it records them, else the default shape in float32.
Record requested_input(ONNXImporter& reader, const std::string& name) {
  const DType t = reader.model_input_type;
  const bool quantised = t == dtypes::int8 || t == dtypes::uint8;
  const onnx::ValueInfoProto* info = reader.value_info(name);
  if (info != nullptr && info->type().has_tensor_type()) {
    onnx::ValueInfoProto known = *info;
    auto* tensor_type = known.mutable_type()->mutable_tensor_type();
    if (tensor_type->elem_type() == 0) tensor_type->set_elem_type(onnx::TensorProto::FLOAT);
    if (tensor_type->has_shape()) {
      Record record = reader.input_record(known);
      if (quantised) record.set("datatype", t);
      return record;
    }
    tensor_type->mutable_shape()->clear_dim();
    const DType given = reader.input_record(known).at("datatype").as_dtype();
    return Record{{"op", "external"},
                  {"datatype", quantised ? t : given},
                  {"format", reader.input_format},
                  {"output_shape", reader.default_shape_for(reader.input_format)}};
  }
  return Record{{"op", "external"},
                {"datatype", quantised ? t : dtypes::float32},
                {"format", reader.input_format},
                {"output_shape", reader.default_shape_for(reader.input_format)}};
}

bool requested(const TextList& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void ONNXImporter::import_nodes() {
  const auto& table = onnx_reader::importer_table();
  // Tensors that no node will compute: the results of operations without importer, and of
  // the nodes that read them. Nodes that read one are passed over; the outputs may not need
  // any of them (refused below).
  std::unordered_set<std::string> missing;
  const auto reads_missing = [&missing](const onnx::NodeProto& node) {
    return std::any_of(node.input().begin(), node.input().end(),
                       [&missing](const std::string& in) { return missing.count(in) != 0; });
  };
  int index = -1;
  for (const auto& node : onnx_graph->node()) {
    ++index;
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
        nxgraph.add_node(outs.Get(0), requested_input(*this, outs.Get(0)));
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

    auto it = table.find(node.op_type());
    if (it == table.end() || reads_missing(node)) {
      if (it == table.end()) import_unknown(node, index);
      for (const auto& o : outs) {
        if (!o.empty()) missing.insert(o);
      }
      continue;
    }
    const AllocationSite site("importing", node.op_type(), outs.Get(0));
    it->second(*this, node);
  }
  const auto needed = unsupported.producing([this](const std::string& tensor) {
    return needed_by_outputs(tensor);
  });
  // The hint cuts at tensors computed from the model's inputs, never in front of a node that
  // lies behind another without importer.
  if (!needed.empty()) {
    refuse_with_cut_points(needed, import_nxgraph, input_names,
                           [&missing](const std::string& tensor) { return missing.count(tensor) != 0; });
  }
}

void ONNXImporter::import_unknown(const onnx::NodeProto& node, int index) {
  UnsupportedOperation operation;
  operation.op = node.op_type();
  operation.node = !node.name().empty() ? node.name() : node.output_size() > 0 ? node.output(0) : "";
  operation.where = fmt::format("node {}", index);
  // The tensors it reads; the refusal keeps those where the model can be cut in front of it.
  for (const auto& in : node.input()) {
    if (!in.empty()) operation.inputs.push_back(in);
  }
  operation.results.assign(node.output().begin(), node.output().end());
  unsupported.record(std::move(operation),
                     "it is left out; a model whose outputs depend on it does not convert");
}

}  // namespace kestrova_qnf
