// The node walk: each ONNX node that survived trimming goes to the importer of its op type,
// or to import_unknown.
#include <fmt/format.h>
#include <algorithm>
#include <unordered_set>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/conversion_rules/subgraph_request.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/input_shapes.hpp"

namespace kestrova_qnf {

namespace {

// The tensors a node reads (the inputs it gives).
std::vector<std::string> node_operands(const onnx::NodeProto& node) {
  std::vector<std::string> operands;
  for (const auto& in : node.input()) {
    if (!in.empty()) operands.push_back(in);
  }
  return operands;
}

// The external node of a requested subgraph input: the shape and element type that the
// model records for that tensor (value_info, or a graph output or input of that name) when
// it records them, else float32 (or the element type the model records) and the default
// shape, taken as a model input without a recorded shape takes it (input_record).
Record requested_input(ONNXImporter& reader, const std::string& name) {
  const DType t = reader.model_input_type;
  const bool quantised = t == dtypes::int8 || t == dtypes::uint8;
  const onnx::ValueInfoProto* info = reader.value_info(name);
  onnx::ValueInfoProto known;
  if (info != nullptr && info->type().has_tensor_type()) {
    known = *info;
  } else {
    known.set_name(name);
    known.mutable_type()->mutable_tensor_type();
  }
  auto* tensor_type = known.mutable_type()->mutable_tensor_type();
  if (tensor_type->elem_type() == 0) tensor_type->set_elem_type(onnx::TensorProto::FLOAT);
  Record record = reader.input_record(known, true);
  if (quantised) record.set("datatype", t);
  return record;
}

bool requested(const TextList& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Refuses node `index` when it reads a tensor that the graph built so far does not hold:
// one the model never defines, a sparse initializer (not read), or the output of a node
// listed after it (ONNX lists nodes in topological order).
void refuse_undefined_operands(const ONNXImporter& reader, const onnx::NodeProto& node, int index,
                               const std::unordered_set<std::string>& missing) {
  const onnx::GraphProto& g = *reader.onnx_graph;
  for (const auto& in : node.input()) {
    if (in.empty() || reader.nxgraph.has_node(in) || missing.count(in) != 0) continue;
    const std::string reader_of = fmt::format("{} reads '{}'", onnx_reader::node_at(node, index), in);
    for (const auto& sparse : g.sparse_initializer()) {
      if (sparse.values().name() == in) {
        throw ValueError(fmt::format(
            "{}, which the model gives only as a sparse initializer; the converter does not read "
            "sparse initializers (store the tensor as a dense initializer)",
            reader_of));
      }
    }
    for (int k = 0; k < g.node_size(); ++k) {
      const auto& outs = g.node(k).output();
      if (std::find(outs.begin(), outs.end(), in) == outs.end()) continue;
      if (k > index) {
        throw ValueError(fmt::format(
            "{} before {} computes it; an ONNX graph lists its nodes in topological order",
            reader_of, onnx_reader::node_at(g.node(k), k)));
      }
      throw ValueError(fmt::format("{}, which {} defines but the conversion did not produce", reader_of,
                                   onnx_reader::node_at(g.node(k), k)));
    }
    throw ValueError(fmt::format("{}, which no input, initializer or node defines", reader_of));
  }
}

// A node that cannot be imported while it reads a computed tensor that holds no element (a
// Slice that leaves nothing, say) fails for that tensor, whatever the importer's own words
// (a window that does not fit, a pool over unknown extents): refused naming the tensor, as
// the clean-up refuses one that remains in the graph. Constants may be empty (an omitted
// region of interest); a node that reads an empty tensor and still imports (a Shape) is no
// fault either.
void refuse_empty_operands(const ONNXImporter& reader, const onnx::NodeProto& node) {
  for (const auto& in : node.input()) {
    if (in.empty() || !reader.nxgraph.has_node(in)) continue;
    const Record& operand = reader.nxgraph.node(in);
    if (operand.contains("np_tensor") || model_graph::op_is(operand, "constant")) continue;
    const Value* shape = operand.get("output_shape");
    if (shape == nullptr || !shape->is_int_list()) continue;
    const IntList& dims = onnx_reader::shape_of(operand);
    if (std::find(dims.begin(), dims.end(), 0) == dims.end()) continue;
    const Value* op = operand.get("op");
    onnx_reader::refuse_empty_tensor(in, op != nullptr && op->is_text() ? op->as_text() : "", dims);
  }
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

    // The requested inputs among the node's outputs become inputs of the file. Where the
    // outputs also need another of its results past the cut, the node is imported for that
    // one, and what it computes for the requested ones is left for pruning under a name of
    // its own.
    std::vector<std::string> received;
    bool computed_too = false;
    if (!trim_input_names.empty()) {
      for (const auto& o : outs) {
        if (o.empty()) continue;
        if (requested(trim_input_names, o)) {
          if (!nxgraph.has_node(o)) received.push_back(o);
        } else {
          computed_too = computed_too || import_nxgraph.has_node(o);
        }
      }
    }
    const auto receive = [&] {
      for (const auto& o : received) {
        if (nxgraph.has_node(o)) {
          model_graph::rename_nodes(nxgraph, {{o, model_graph::unique_node_name(nxgraph, o, model_tensor_names())}});
        }
        nxgraph.add_node(o, requested_input(*this, o));
        missing.erase(o);
      }
    };
    if (!received.empty() && !computed_too) {
      receive();
      continue;
    }

    auto it = table.find(node.op_type());
    if (it == table.end() || reads_missing(node)) {
      if (it == table.end()) import_unknown(node, index);
      for (const auto& o : outs) {
        if (!o.empty()) missing.insert(o);
      }
      receive();
      continue;
    }
    refuse_undefined_operands(*this, node, index, missing);
    const AllocationSite site("importing", node.op_type(), outs.Get(0));
    try {
      try {
        const std::size_t before = nxgraph.number_of_nodes();
        it->second(*this, node);
        // Every node the importer added, held as the converted graph holds it.
        onnx_reader::hold_results(*this, node, nxgraph.number_of_nodes() - before);
      } catch (const Error&) {
        refuse_empty_operands(*this, node);
        throw;
      }
    } catch (const KeyError& e) {
      // An input the operator needs left empty (the mark of an omitted optional input).
      if (!e.key().empty()) throw;
      const auto& ins = node.input();
      const auto empty = std::find(ins.begin(), ins.end(), std::string());
      throw ValueError(fmt::format(
          "{}: input {} is empty (the mark of an omitted optional input), but {} needs it",
          onnx_reader::node_at(node, index), empty - ins.begin(), node.op_type()));
    } catch (const IndexError& e) {
      // An index or a list of entries that an operand's extents or rank do not hold, where a
      // model input that took the default shape reaches the node: said so, as a ValueError,
      // naming that input.
      const std::vector<std::string> operands = node_operands(node);
      onnx_reader::rethrow_with_default_shape_note(*this, e, &operands);
    } catch (const ValueError& e) {
      // An array past the size any array may have (NdArray's own refusal names no node).
      const std::string text = e.what();
      if (text.rfind("array of shape ", 0) != 0) {
        // Shapes that do not fit where a model input that took the default shape reaches
        // the node: no fault of the model file, and said so naming that input.
        const std::vector<std::string> operands = node_operands(node);
        onnx_reader::rethrow_with_default_shape_note(*this, e, &operands);
      }
      const AllocationBudget* budget = current_budget();
      throw ValueError(fmt::format(
          "{}: its result, an {}: it would hold more than the {} bytes an array may hold{}",
          onnx_reader::node_at(node, index), text, kMaxArrayBytes,
          budget != nullptr ? fmt::format(", and the conversion's memory budget is {} bytes", budget->limit())
                            : std::string()));
    }
    receive();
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
