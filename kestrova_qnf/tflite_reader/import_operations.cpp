// The operator walk: each operator that survived trimming goes to the importer of its
// builtin name, or to import_unknown. Operators without importer are recorded (one warning
// each on standard error) and add nothing; an operator that reads one of their outputs is
// passed over, since its operand has no node, and recorded too when it has no importer
// either. When the walk is done, a model whose outputs depend on a recorded operator is
// refused with one error naming each of them, those behind others included. A requested
// subgraph input that an operator computes becomes an input of the file in its place.
#include <algorithm>
#include <string_view>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/conversion_rules/graph_walk.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

namespace ts = tflite_schema;

void TFLiteImporter::import_operations() {
  const auto* operators = tflite_graph->operators();
  if (operators == nullptr) return;
  for (flatbuffers::uoffset_t i = 0; i < operators->size(); ++i) {
    const ts::Operator* op = operators->Get(i);
    current_operator_ = i;
    bool live = false;
    for (std::size_t j = 0; j < output_count(*op) && !live; ++j) {
      live = import_nxgraph.has_node(
          tensor_name(op->outputs()->Get(static_cast<flatbuffers::uoffset_t>(j))));
    }
    if (!live) continue;

    // The requested inputs among the operator's outputs become inputs of the file. Where the
    // outputs also need another of its results past the cut, the operator is imported for that
    // one, and what it computes for the requested ones is left for pruning.
    std::vector<std::size_t> received;
    bool computed_too = false;
    if (!trim_input_names.empty()) {
      for (std::size_t j = 0; j < output_count(*op); ++j) {
        const std::string& name = tensor_name(op->outputs()->Get(static_cast<flatbuffers::uoffset_t>(j)));
        if (std::find(trim_input_names.begin(), trim_input_names.end(), name) != trim_input_names.end()) {
          if (!nxgraph.has_node(name)) received.push_back(j);
        } else {
          computed_too = computed_too || import_nxgraph.has_node(name);
        }
      }
      if (!received.empty() && !computed_too) {
        receive_requested_inputs(*op, received);
        continue;
      }
    }
    import_operation(*op);
    if (!received.empty()) receive_requested_inputs(*op, received);
  }
}

void TFLiteImporter::receive_requested_inputs(const ts::Operator& op, const std::vector<std::size_t>& outputs) {
  for (const std::size_t j : outputs) {
    const OutputTensor out = output_tensor(op, j);
    if (nxgraph.has_node(out.name)) model_graph::rename_nodes(nxgraph, {{out.name, unique_name(out.name)}});
    nxgraph.add_node(out.name, Record{{"op", "external"},
                                      {"datatype", datatype_of(*out.tensor)},
                                      {"output_shape", stored_shape(*out.tensor)}});
    copy_quantization(*out.tensor, out.name);
    map_tensor(out.index, out.name);
    missing_tensors_.erase(out.index);
  }
}

void TFLiteImporter::import_operation(const ts::Operator& op) {
  // An operator that reads a tensor without node cannot be imported either; whether the
  // model needs it is decided once the walk is done.
  if (!missing_tensors_.empty()) {
    bool reads_missing = false;
    for (std::size_t k = 0; k < input_count(op) && !reads_missing; ++k) {
      reads_missing = missing_tensors_.count(input_index(op, k)) > 0;
    }
    if (reads_missing) {
      const std::string& op_name = builtin_name(op);
      if (!tflite_reader::has_importer(op_name)) {
        if (op_name == "CUSTOM") {
          import_CUSTOM(op);
        } else {
          import_unknown(op);
        }
      }
      for (std::size_t j = 0; j < output_count(op); ++j) {
        missing_tensors_.insert(op.outputs()->Get(static_cast<flatbuffers::uoffset_t>(j)));
      }
      return;
    }
  }

  const std::string& op_name = builtin_name(op);
  // The budget's refusal names the operator and the node it makes (its first output).
  const std::string_view node_name =
      output_count(op) > 0 ? std::string_view(tensor_name(op.outputs()->Get(0))) : std::string_view();
  const AllocationSite site("importing", op_name, node_name);
  const auto& table = tflite_reader::importer_table();
  auto it = table.find(op_name);
  if (it == table.end()) {
    import_unknown(op);
    return;
  }
  try {
    it->second(*this, op);
  } catch (const OperatorLeftOut& left_out) {
    record_unsupported(op, op_name, left_out.cause);
  }
}

const std::unordered_set<std::string>& TFLiteImporter::needed_tensors() const {
  if (!needed_tensors_) {
    // The outputs and every tensor in front of them, not past the requested inputs, which
    // the model receives.
    const std::unordered_set<std::string> received(trim_input_names.begin(), trim_input_names.end());
    needed_tensors_ = nodes_reached(import_nxgraph, output_names, Toward::producers, received);
    for (const auto& name : output_names) {
      if (import_nxgraph.has_node(name)) needed_tensors_->insert(name);
    }
  }
  return *needed_tensors_;
}

bool TFLiteImporter::outputs_need(const ts::Operator& op) const {
  const std::unordered_set<std::string>& needed = needed_tensors();
  for (std::size_t j = 0; j < output_count(op); ++j) {
    const std::int32_t index = op.outputs()->Get(static_cast<flatbuffers::uoffset_t>(j));
    if (index >= 0 && static_cast<std::size_t>(index) < tensor_names_.size() &&
        needed.count(tensor_names_[static_cast<std::size_t>(index)]) != 0) {
      return true;
    }
  }
  return false;
}

void TFLiteImporter::record_unsupported(const ts::Operator& op, std::string op_name, std::string reason) {
  UnsupportedOperation operation;
  operation.op = std::move(op_name);
  operation.where = "operator " + std::to_string(current_operator_);
  // The tensors it reads; the refusal keeps those where the model can be cut in front of it.
  for (std::size_t k = 0; k < input_count(op); ++k) {
    const std::int32_t index = input_index(op, k);
    if (index >= 0) operation.inputs.push_back(tensor_name(index));
  }
  for (std::size_t j = 0; j < output_count(op); ++j) {
    const std::int32_t index = op.outputs()->Get(static_cast<flatbuffers::uoffset_t>(j));
    operation.results.push_back(tensor_name(index));
    missing_tensors_.insert(index);
  }
  operation.node = operation.results.empty() ? std::string() : operation.results.front();
  if (reason.empty()) {
    unsupported.record(std::move(operation), "left out; a model whose outputs depend on it does not convert");
  } else {
    unsupported.record(std::move(operation), "left out, as nothing the model's outputs need reads it", reason);
  }
}

void TFLiteImporter::import_unknown(const ts::Operator& op) {
  record_unsupported(op, builtin_name(op));
}

void TFLiteImporter::import_CUSTOM(const ts::Operator& op) {
  std::string name = builtin_name(op);
  const auto* codes = tflite_model->operator_codes();
  if (codes != nullptr && op.opcode_index() < codes->size()) {
    const auto* custom = codes->Get(op.opcode_index())->custom_code();
    if (custom != nullptr && custom->size() != 0) name.append(" ").append(custom->string_view());
  }
  record_unsupported(op, std::move(name));
}

void TFLiteImporter::refuse_unsupported_outputs() const {
  if (unsupported.empty()) return;
  const std::unordered_set<std::string>& needed = needed_tensors();
  const auto depended_on =
      unsupported.producing([&](const std::string& result) { return needed.count(result) > 0; });
  if (depended_on.empty()) return;
  // The hint cuts at tensors computed from the model's inputs (the requested ones, and the
  // model's own, which may still feed a layer past the cut), never in front of an operator
  // that lies behind another without importer.
  // (The names are decoded by now: the import graph was built from them.)
  const std::vector<std::string> sources = cut_sources();
  const auto name_of = [this](std::int64_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < tensor_names_.size()
               ? tensor_names_[static_cast<std::size_t>(index)]
               : std::string();
  };
  std::unordered_set<std::string> missing;
  for (const auto index : missing_tensors_) missing.insert(name_of(index));
  refuse_with_cut_points(depended_on, import_nxgraph, sources,
                         [&](const std::string& tensor) { return missing.count(tensor) != 0; });
}

}  // namespace kestrova_qnf
