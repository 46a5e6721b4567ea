/*
 * Turns a parsed NNEF graph into the graph of node records that the converter's later steps work
 * on. Construction settles plug-ins, path, weights mode and log; after it `graph` holds the parsed
 * operations while `nxgraph` is still empty. A run then walks the operations in order, and an
 * operand is looked up among the nodes added to `nxgraph` so far, so the order decides whether the
 * lookup succeeds. The layout pass and the closing warnings need the nodes in place and come last.
 * The finished `nxgraph` is moved into the result, so one importer object serves one run.
 */
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/nnef_reader/importer_table.hpp"
#include "kestrova_qnf/nnef_reader/parser/nnef_parser.hpp"

namespace kestrova_qnf {

// A null node_ is the mark of a literal. The reference returned is to the graph's own record, so a
// caller that writes through it changes the graph.
Record& Operand::node() const {
  if (!node_) {
    if (reader_.empty()) throw TypeError(fmt::format("operand {} is a literal, not a tensor", value_->repr()));
    throw TypeError(fmt::format("{} is the literal {}, not a tensor", reader_, value_->repr()));
  }
  return *node_;
}

const std::string& Operand::name() const {
  // Called for its check alone: a literal throws here, with the message that names the reader,
  // before its value is read as text.
  node();
  return value_->as_text();
}

NNEFImporter::NNEFImporter(std::string input_model, std::string format, const UserOps& plugins) {
  // Checked before anything else, so that a bad option fails before a plug-in runs or the model is
  // looked for.
  if (format != "nchw" && format != "nhwc") {
    throw ValueError(fmt::format("--nnef-format must be 'nchw' or 'nhwc', not '{}'", escape_log_text(format, 64)));
  }
  // Plug-ins may rewrite input_model, so this comes before the path is used. They see the path as
  // the user gave it; the backslashes are replaced afterwards, which covers a path that a plug-in
  // made as well.
  set_up_user_handlers(plugins, "NNEFImporter", this, user_ops, input_model);
  std::replace(input_model.begin(), input_model.end(), '\\', '/');
  std::error_code ec;
  // With an error_code, exists() gives false on a failed lookup instead of throwing, so a path
  // that cannot be examined ends in this same error.
  if (!std::filesystem::exists(input_model, ec)) throw FileNotFoundError("Could not find input model.");
  try {
    // The kind of path alone decides this: a folder means weights are expected, and whatever else
    // exists is read as a graph file.
    with_weights = std::filesystem::is_directory(input_model, ec);
    if (!with_weights) {
      print_warning("Importing without weights: '" + input_model +
                    "' is a graph file alone, so the weights are made up of random values, and "
                    "the written file does not compute the model. To import with weights, give "
                    "the model's folder (the one holding graph.nnef and its .dat files)");
    }
    // Both steps stand inside the try, so a failure of shape inference is reported with the path
    // just as a failure to parse is.
    graph = nnef::load_graph(input_model);
    nnef::infer_shapes(graph);
  } catch (const nnef::ModelFileDefect&) {
    throw;  // names the file and what is wrong with it
  } catch (const Error& e) {
    // Adds the path to errors that do not carry it. A label '../w', for example, gives "failed to
    // open <path>: variable label '../w' climbs out with '..'". Defects that already name their
    // file left through the clause above, without this prefix.
    throw ValueError("failed to open " + input_model + ": " + e.what());
  }
  nnef_format = std::move(format);
  log_path = setup_logger();
}

ReaderResult NNEFImporter::run() { return create_nodes(); }

namespace {
// Calls `visit` with the tensor name of each of the operation's results, in order.
template <class Visit>
void for_each_result(const nnef::Operation& op, Visit&& visit) {
  // A result is one name, a list of names, or a general list whose items are read as names. A
  // value of another kind is passed over.
  for (const auto& [result, value] : op.outputs) {
    if (value.is_text()) {
      visit(value.as_text());
    } else if (value.is_text_list()) {
      for (const std::string& name : value.as_text_list()) visit(name);
    } else if (value.is_list()) {
      for (const Value& name : value.as_list()) visit(name.as_text());
    }
  }
}

// The tensor names of the operation's results, in order.
TextList result_names(const nnef::Operation& op) {
  TextList out;
  for_each_result(op, [&out](const std::string& name) { out.push_back(name); });
  return out;
}

// The first result's tensor name, to name the operation in allocation messages.
std::string first_result(const nnef::Operation& op) {
  // An empty string means that there is no name to give; warn_layers_of_type_none() skips such an
  // operation.
  if (op.outputs.empty()) return {};
  const Value& v = op.outputs.begin()->second;
  if (v.is_text()) return v.as_text();
  if (v.is_text_list() && !v.as_text_list().empty()) return v.as_text_list().front();
  return {};
}

// The numbers the graph file gives an operation (a constant's values, a literal operand, an
// attribute such as a pad's fill or a slope), held against float32's range, the type the file
// stores them in: the first beyond it is refused naming the operation's first result, the
// parameter and the value. Tuples and arrays of numbers are walked with a stack of their own.
void refuse_numbers_beyond_float32(const nnef::Operation& op) {
  // The texts of a refusal are made only for a value that is refused: every number of every
  // operation passes through here.
  const auto held = [&](double v, std::string_view param, std::string_view kind) {
    if (!lies_beyond_float32(v)) return;
    // A constant's values are the tensor's own.
    const std::string about = op.name == "constant" && param == "value"
                                  ? std::string()
                                  : fmt::format("{} '{}' of its {}", kind, param, op.name);
    // For an elu whose alpha is too large, `about` reads "attribute 'alpha' of its elu". For a
    // constant's values it is empty, and the result's name has to identify them.
    refuse_value_beyond_float32(v, first_result(op), "scalar", about);
  };
  const auto walk = [&](const Record& params, std::string_view kind) {
    for (const auto& entry : params) {
      const std::string& param = entry.first;
      const Value& given = entry.second;
      // Only doubles are held against the range; integers, booleans and names pass untouched.
      const auto numbers = [&](const Value& value) {
        if (value.is_double()) {
          held(value.to_double(), param, kind);
        } else if (value.is_double_list()) {
          for (const double v : value.as_double_list()) held(v, param, kind);
        }
      };
      if (!given.is_list()) {
        numbers(given);
        continue;
      }
      std::vector<const Value*> pending{&given};
      while (!pending.empty()) {
        // This refers to the operation's own value and not to the stack slot, so it stays valid
        // after the pop and after a push_back that moves the stack's storage.
        const Value& value = *pending.back();
        pending.pop_back();
        if (value.is_list()) {
          for (const Value& item : value.as_list()) pending.push_back(&item);
        } else {
          numbers(value);
        }
      }
    }
  };
  walk(op.inputs, "operand");
  walk(op.attribs, "attribute");
}
}  // namespace

// Gathers a phrase for each operation concerned and reports them in one call. It reads nxgraph, so
// it has to run before create_nodes() moves that graph into the result.
void NNEFImporter::warn_layers_of_type_none() const {
  std::vector<std::string> named;
  for (std::size_t i = 0; i < graph.operations.size(); ++i) {
    const nnef::Operation& op = graph.operations[i];
    const std::string node = first_result(op);
    // The operation's own node, as its importer left it (a plug-in may have made another).
    if (!written_as_none(op.name) || node.empty() || !nxgraph.has_node(node) ||
        !model_graph::op_is(nxgraph.node(node), op.name)) {
      continue;
    }
    named.push_back(fmt::format("{} '{}' (operation {})", escape_log_text(op.name), escape_log_text(node), i));
  }
  // The qualification is needed: inside the class the plain name finds this member, which takes no
  // arguments.
  kestrova_qnf::warn_layers_of_type_none(named);
}

// The nodes an importer made for results that the model declares integer (an integer
// external, or what an operation of the integer type makes of one: a concat, reshape, slice
// ...) hold int32 values, the type the file holds NNEF integers in. A constant's type is its
// array's already.
void NNEFImporter::keep_integer_results(const nnef::Operation& op) {
  if (!op.integer_results) return;
  for_each_result(op, [this](const std::string& name) {
    if (graph.tensor(name).dtype != "integer") return;
    Record* node = nxgraph.find_node(name);
    // There may be no node of that name, and a datatype that the importer set itself is kept.
    if (node && !node->contains("np_tensor") && !node->contains("datatype")) node->set("datatype", dtypes::int32);
  });
}

void NNEFImporter::import_operations() {
  const auto& table = nnef_reader::importer_table();
  for (const nnef::Operation& op : graph.operations) {
    const std::string node_name = first_result(op);
    const AllocationSite site("importing", op.name, node_name);
    const std::string handler = "import_" + op.name;
    // A plug-in's handler wins over the reader's own importer: with import_tile defined, tile
    // never reaches the table or the fallback. Such an operation also skips the float32 check and
    // the int32 marking below.
    if (const auto* plugin = find_user_method<PluginImporter>(user_ops, handler)) {
      (*plugin)(op);
    } else if (const auto it = table.find(op.name); it != table.end()) {
      // Runs before the importer so that no node is built from a refused number. The integer
      // marking runs after it, since it needs the nodes to exist.
      refuse_numbers_beyond_float32(op);
      it->second(*this, op);
      keep_integer_results(op);
    } else {
      import_unknown(op);
    }
  }
}

ReaderResult NNEFImporter::create_nodes() {
  import_operations();
  {
    // The block ends this object's life with the layout pass, so it does not cover the steps
    // below.
    const AllocationSite site("running", "convert_operations");
    convert_operations();
  }
  input_labels = graph.inputs;
  output_labels = graph.outputs;
  note_unread_inputs(nxgraph, *input_labels, *output_labels, false);
  unsupported.warn_passed_through(log_path);
  warn_layers_of_type_none();
  // Printed only after the steps that can refuse the model, so a failed import shows no success
  // line.
  print_line("Model imported successfully");
  // Relies on nhwc_tensors, which convert_operations() fills; asked before that pass, every name
  // would be given kSourceLayout.
  const auto layouts = [this](const TextList& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(nhwc_tensors.count(name) ? kNhwcOfNchw : kSourceLayout);
    return out;
  };
  std::vector<std::string> input_layouts = layouts(*input_labels);
  std::vector<std::string> output_layouts = layouts(*output_labels);
  return ReaderResult{std::move(nxgraph), *input_labels, *output_labels, std::move(input_layouts),
                      std::move(output_layouts)};
}

// Only a text value counts as a tensor reference; a list of names comes back as a non-node
// operand. The Operand points to the operation's value and to the graph's record, so it must
// outlive neither.
Operand NNEFImporter::get_node_from_graph(const nnef::Operation& operation, std::string_view param) {
  const Value& operand = operation.inputs.at(param);
  if (operand.is_text()) return Operand(operand, &nxgraph.node(operand.as_text()));
  return Operand(operand, nullptr,
                 fmt::format("{} '{}': its operand '{}'", escape_log_text(operation.name),
                             escape_log_text(first_result(operation)), escape_log_text(std::string(param))));
}

const std::string& NNEFImporter::output_name(const nnef::Operation& operation,
                                             std::string_view result) {
  return operation.outputs.at(result).as_text();
}

std::string NNEFImporter::new_node_name(std::string_view base) const {
  return model_graph::unique_node_name(nxgraph, base,
                                       [this](const std::string& name) { return graph.tensors.count(name) > 0; });
}

namespace {

// The tensor names among the operation's operands.
std::vector<std::string> operand_names(const nnef::Operation& op) {
  // Literals are left out and repeats are kept: add_n([x, x]) gives x twice. Lists are searched
  // one level deep.
  std::vector<std::string> out;
  for (const auto& [param, value] : op.inputs) {
    if (value.is_text()) out.push_back(value.as_text());
    if (value.is_text_list()) {
      for (const std::string& name : value.as_text_list()) out.push_back(name);
    } else if (value.is_list()) {
      for (const Value& v : value.as_list()) {
        if (v.is_text()) out.push_back(v.as_text());
      }
    }
  }
  return out;
}

bool read_by(const nnef::NNEFGraph& graph, const std::string& tensor) {
  // A declared output counts as read even when no operation takes it, because it leaves the model.
  if (std::find(graph.outputs.begin(), graph.outputs.end(), tensor) != graph.outputs.end()) return true;
  for (const nnef::Operation& op : graph.operations) {
    const std::vector<std::string> names = operand_names(op);
    if (std::find(names.begin(), names.end(), tensor) != names.end()) return true;
  }
  return false;
}

}  // namespace

// The refusals all come before the first log entry, record or node, so an operation that is
// refused leaves the graph as it was.
void NNEFImporter::import_unknown(const nnef::Operation& operation) {
  const TextList results = result_names(operation);
  if (results.empty()) {
    throw ValueError(fmt::format("The operation {} has no importer and no result to stand in for",
                                 escape_log_text(operation.name)));
  }
  const std::string& node_name = results.front();
  const std::string what = fmt::format("{} '{}'", escape_log_text(operation.name), escape_log_text(node_name));
  const Value* input_operand = operation.inputs.get("input");
  if (!input_operand || !input_operand->is_text()) {
    throw ValueError(fmt::format("{} is not supported: {} has no importer, and it cannot be passed through, "
                                 "having no tensor operand 'input' to pass on",
                                 escape_log_text(operation.name), what));
  }
  // Starts at 1 because the reshape stands in for the first result only. Further results get no
  // node, which is acceptable only while nothing reads them: with (a, b) = moments(...), a later
  // tile(b) makes this throw.
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (read_by(graph, results[i])) {
      throw ValueError(fmt::format("{} is not supported: {} has no importer, and it cannot be passed through, "
                                   "as the model reads its further result '{}'",
                                   escape_log_text(operation.name), what, escape_log_text(results[i])));
    }
  }
  const Operand input = get_node_from_graph(operation, "input");
  // Still in the NNEF order, here and in the warning. An input of [1, 3, 4, 4] is recorded so, and
  // the layout pass later makes it [1, 4, 4, 3].
  const IntList shape = model_graph::output_shape_of(input.node());
  log_unsupported_operation(operation.name, node_name, log_path,
                            escape_log_text(operation.inputs.repr()),
                            escape_log_text(operation.attribs.repr()));
  std::string where;
  const auto& ops = graph.operations;
  // The place is the operation's offset in graph.operations, counted from 0. An operation that is
  // not an element of that array, such as one built by hand, has no place and leaves `where`
  // empty.
  if (!ops.empty() && &operation >= ops.data() && &operation < ops.data() + ops.size()) {
    where = fmt::format("operation {}", &operation - ops.data());
  }
  unsupported.record({.op = operation.name,
                      .node = node_name,
                      .where = where,
                      .inputs = operand_names(operation),
                      .results = results},
                     fmt::format("passed through as a reshape of its input '{}', whose shape {} it takes (the "
                                 "operation's own result shape is not computed)",
                                 escape_log_text(input.name()), Value(shape).repr()));
  model_graph::add_node_with_operands(
      nxgraph, node_name, Record{{"op", "reshape"}, {"input", input.name()}, {"shape", shape}, {"output_shape", shape}},
      {input.name()});
}

}  // namespace kestrova_qnf
