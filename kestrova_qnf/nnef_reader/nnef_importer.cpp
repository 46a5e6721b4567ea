#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/parser/nnef_parser.hpp"

namespace kestrova_qnf {

Record& Operand::node() const {
  if (!node_) {
    throw TypeError(fmt::format("operand {} is a literal, not a tensor", value_->repr()));
  }
  return *node_;
}

const std::string& Operand::name() const {
  node();
  return value_->as_text();
}

NNEFImporter::NNEFImporter(std::string input_model, std::string format, const UserOps& plugins) {
  set_up_user_handlers(plugins, "NNEFImporter", this, user_ops, input_model);
  std::replace(input_model.begin(), input_model.end(), '\\', '/');
  std::error_code ec;
  if (!std::filesystem::exists(input_model, ec)) throw FileNotFoundError("Could not find input model.");
  try {
    with_weights = std::filesystem::is_directory(input_model, ec);
    if (!with_weights) {
      print_line("Importing without weights (specify a directory as input-model to import with weights)");
    }
    graph = nnef::load_graph(input_model);
    nnef::infer_shapes(graph);
  } catch (const Error& e) {
    throw ValueError("failed to open " + input_model + ": " + e.what());
  }
  nnef_format = std::move(format);
  log_path = setup_logger();
}

ReaderResult NNEFImporter::run() { return create_nodes(); }

namespace {
// The first result's tensor name, to name the operation in allocation messages.
std::string first_result(const nnef::Operation& op) {
  if (op.outputs.empty()) return {};
  const Value& v = op.outputs.begin()->second;
  if (v.is_text()) return v.as_text();
  if (v.is_text_list() && !v.as_text_list().empty()) return v.as_text_list().front();
  return {};
}
}  // namespace

ReaderResult NNEFImporter::create_nodes() {
  const auto& table = nnef_reader::importer_table();
  for (const nnef::Operation& op : graph.operations) {
    const std::string node_name = first_result(op);
    const AllocationSite site("importing", op.name, node_name);
    const std::string handler = "import_" + op.name;
    if (const auto* plugin = find_user_method<PluginImporter>(user_ops, handler)) {
      (*plugin)(op);
    } else if (const auto it = table.find(op.name); it != table.end()) {
      it->second(*this, op);
    } else {
      import_unknown(op);
    }
  }
  {
    const AllocationSite site("running", "convert_operations");
    convert_operations();
  }
  input_labels = graph.inputs;
  output_labels = graph.outputs;
  print_line("Model imported successfully");
  return ReaderResult{std::move(nxgraph), *input_labels, *output_labels, {}, {}};
}

Operand NNEFImporter::get_node_from_graph(const nnef::Operation& operation, std::string_view param) {
  const Value& operand = operation.inputs.at(param);
  if (operand.is_text()) return Operand(operand, &nxgraph.node(operand.as_text()));
  return Operand(operand, nullptr);
}

const std::string& NNEFImporter::output_name(const nnef::Operation& operation,
                                             std::string_view result) {
  return operation.outputs.at(result).as_text();
}

std::string NNEFImporter::new_node_name(std::string_view base) const {
  std::string name = model_graph::unique_node_name(nxgraph, base);
  for (std::uint64_t k = 1; graph.tensors.count(name) > 0; ++k) {
    name = model_graph::unique_node_name(nxgraph, fmt::format("{}_{}", base, k));
  }
  return name;
}

void NNEFImporter::import_unknown(const nnef::Operation& operation) {
  const std::string& node_name = output_name(operation);
  log_unsupported_operation(operation.name, node_name, log_path,
                            escape_log_text(operation.inputs.repr()),
                            escape_log_text(operation.attribs.repr()));
  const Operand input = get_node_from_graph(operation, "input");
  const IntList shape = input.node().at("output_shape").to_int_list();
  nxgraph.add_node(node_name, Record{{"op", "reshape"},
                                     {"input", input.name()},
                                     {"shape", shape},
                                     {"output_shape", shape}});
  nxgraph.add_edge(input.name(), node_name);
}

}  // namespace kestrova_qnf
