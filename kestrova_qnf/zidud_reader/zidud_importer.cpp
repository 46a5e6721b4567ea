// Construction, the walk, output discovery and the unsupported-operation fallback.
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/zidud_reader/zidud_importer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/conversion_rules/graph_walk.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importer_table.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"
#include "kestrova_qnf/zidud_reader/importers/shape.hpp"

namespace kestrova_qnf {

namespace {

std::shared_ptr<const zidud_ir::GraphDef> load_graph_file(const std::string& path) {
  const FileContents file = read_model_file(path, "ZIdud IR graph", ZIdudImporter::kMaxGraphFileBytes);
  auto graph = std::make_shared<zidud_ir::GraphDef>();
  if (!graph->ParseFromArray(file.data.get(), static_cast<int>(file.size))) {
    throw ValueError("The file '" + path + "' is not a ZIdud IR graph: it does not parse as one");
  }
  return graph;
}

// ---- text forms of an IR node's inputs and attributes, for the log ----

// At most this many inputs, attributes, and entries of an attribute's list are written out.
constexpr int kMaxLoggedInputs = 1024;
constexpr int kMaxLoggedAttributes = 1024;
constexpr int kMaxLoggedEntries = 64;

std::string quoted(std::string_view text) { return fmt::format("'{}'", escape_log_text(text, 256)); }

template <class Range, class Format>
std::string list_text(const Range& items, Format&& format, int max_entries = kMaxLoggedEntries) {
  std::string out = "[";
  int n = 0;
  for (const auto& item : items) {
    if (n > 0) out += ", ";
    if (n == max_entries) {
      out += fmt::format("... {} in all", items.size());
      break;
    }
    out += format(item);
    ++n;
  }
  return out + "]";
}

std::string shape_text(const zidud_ir::TensorShape& shape) {
  if (shape.unknown_rank()) return "unknown rank";
  return list_text(shape.dim(), [](const auto& d) { return std::to_string(d.size()); });
}

std::string type_text(int code) {
  const std::string& name = zidud_ir::DataType_Name(static_cast<zidud_ir::DataType>(code));
  return name.empty() ? std::to_string(code) : name;
}

std::string tensor_text(const zidud_ir::LiteralTensor& t) {
  return fmt::format("tensor(dtype={}, shape={}, {} content bytes, {} values)", type_text(t.dtype()),
                     shape_text(t.tensor_shape()), t.tensor_content().size(),
                     t.int_val_size() + t.uint_val_size() + t.int64_val_size() + t.uint64_val_size() +
                         t.float_val_size() + t.double_val_size() + t.bool_val_size() +
                         t.string_val_size());
}

std::string attr_text(const zidud_ir::AttrValue& v) {
  using V = zidud_ir::AttrValue;
  switch (v.value_case()) {
    case V::kS: return quoted(v.s());
    case V::kI: return std::to_string(v.i());
    case V::kF: return fmt::format("{}", v.f());
    case V::kB: return v.b() ? "True" : "False";
    case V::kType: return type_text(v.type());
    case V::kShape: return shape_text(v.shape());
    case V::kTensor: return tensor_text(v.tensor());
    case V::kList: {
      const auto& l = v.list();
      std::vector<std::string> parts;
      auto num = [](const auto& x) { return fmt::format("{}", x); };
      if (l.s_size()) parts.push_back("s=" + list_text(l.s(), [](const std::string& s) { return quoted(s); }));
      if (l.i_size()) parts.push_back("i=" + list_text(l.i(), num));
      if (l.f_size()) parts.push_back("f=" + list_text(l.f(), num));
      if (l.b_size()) parts.push_back("b=" + list_text(l.b(), [](bool b) { return std::string(b ? "True" : "False"); }));
      if (l.type_size()) parts.push_back("type=" + list_text(l.type(), [](int t) { return type_text(t); }));
      if (l.shape_size()) parts.push_back("shape=" + list_text(l.shape(), shape_text));
      if (l.tensor_size()) parts.push_back("tensor=" + list_text(l.tensor(), tensor_text));
      std::string out = "list(";
      for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? ", " : "") + parts[k];
      return out + ")";
    }
    case V::VALUE_NOT_SET: break;
  }
  return "(no value)";
}

std::string attrs_text(const zidud_ir::NodeDef& node) {
  std::vector<const std::string*> keys;
  for (const auto& [key, value] : node.attr()) keys.push_back(&key);
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
  std::string out;
  int n = 0;
  for (const std::string* key : keys) {
    if (n == kMaxLoggedAttributes) {
      out += fmt::format("\n... {} attributes in all", keys.size());
      break;
    }
    if (n++ > 0) out += '\n';
    out += escape_log_text(*key, 256) + ": " + attr_text(node.attr().at(*key));
  }
  return out;
}

}  // namespace

ZIdudImporter::ZIdudImporter(ZIdudModel graph_prefix, std::optional<IntList> default_shape_arg,
                             const UserOps& user_ops_arg) {
  ZIdudModel model = std::move(graph_prefix);
  set_up_user_handlers(user_ops_arg, "ZIdudImporter", this, user_ops, [&](const UserOpHandler& h) {
    if (const auto* typed = h.find<ZIdudProcessGraph>("process_graph")) {
      model = (*typed)(model);
    } else if (h.process_graph) {
      const auto* path = std::get_if<std::string>(&model);
      if (path == nullptr) {
        throw TypeError("a plug-in's process_graph takes a path prefix, but the model is an IR graph");
      }
      model = h.process_graph(*path);
    }
  });
  if (const auto* prefix = std::get_if<std::string>(&model)) {
    graph_path = *prefix + ".pb";
    graph = load_graph_file(graph_path);
    // A weights file that is missing, or that is no regular file, leaves the weights empty:
    // the driver has warned that the model converts without weights.
    const std::string weights_path = *prefix + ".npy";
    if (is_regular_file(weights_path)) {
      weights = zidud::load_weights_file(weights_path);
      this->weights_path = weights_path;
      // float16 weights are widened: QNF constants hold float32.
      for (auto& [node, roles] : weights) {
        for (auto& [role, array] : roles) {
          if (array.dtype() == dtypes::float16) array = astype(array, dtypes::float32);
        }
      }
    }
  } else {
    graph = std::get<std::shared_ptr<const zidud_ir::GraphDef>>(model);
    if (!graph) throw ValueError("A plug-in's process_graph gave no IR graph");
  }
  default_shape = std::move(default_shape_arg);
  // A node named "v/read" is the read of variable v when it is an Identity of v; any other
  // node of such a name is a node of its own, and keeps the whole name.
  for (const auto& node : graph->node()) {
    const std::string& name = node.name();
    if (name.size() < node_name_read.size() || !name.ends_with(node_name_read)) continue;
    const std::string variable = name.substr(0, name.size() - node_name_read.size());
    const bool read = node.op() == "Identity" && node.input_size() > 0 &&
                      output_reference(node.input(0)).node == variable;
    if (!read) literal_reads_.insert(name);
  }
  log_path = setup_logger();
}

namespace {

// A scalar Const holds its value as one entry of rank 1 while the importers read it (an
// operand that broadcasts with any other) under its shape []; once they are done, its array
// takes that shape, so that its layer holds what its Shape says (a model output delivers
// rank 0, as the model gives it).
void hold_scalars_with_rank0(Graph& graph) {
  for (const auto& [name, record] : graph.nodes_with_data()) {
    const Value* payload = record->get("np_tensor");
    if (!model_graph::op_is(*record, "constant") || payload == nullptr || !payload->is_array()) continue;
    const NdArray& array = payload->as_array();
    if (array.ndim() == 1 && array.size() == 1 && model_graph::output_shape_of(*record).empty()) {
      record->set("np_tensor", reshape(array, {}));
    }
  }
}

}  // namespace

ReaderResult ZIdudImporter::run() { return create_nodes(); }

ReaderResult ZIdudImporter::create_nodes() {
  const auto& table = zidud_reader::importer_table();
  // Nodes are found by name: two of one name would merge into one graph node.
  for (int i = 0; i < graph->node_size(); ++i) {
    auto [it, fresh] = position_.emplace(graph->node(i).name(), i);
    if (!fresh) {
      throw ValueError(fmt::format("The IR graph has two nodes named '{}' (nodes {} and {}); node names must be "
                                   "unique",
                                   escape_log_text(graph->node(i).name(), 256), it->second, i));
    }
  }
  zidud_reader::check_weights_cover_layers(*this);
  for (const auto& dnn_node : graph->node()) {
    const std::string& op = dnn_node.op();
    const AllocationSite site("importing", op, dnn_node.name());
    in_progress_.insert(&dnn_node);
    const std::string method = "import_" + op;
    try {
      try {
        if (const auto* plugin = find_user_method<ZIdudPluginImporter>(user_ops, method)) {
          (*plugin)(dnn_node);
        } else if (auto it = table.find(op); it != table.end()) {
          it->second(*this, dnn_node);
          check_recorded_shapes(dnn_node);
        } else {
          import_unknown(dnn_node);
        }
      } catch (const Error&) {
        rethrow_naming_passed_through(dnn_node);
      }
    } catch (const Error&) {
      // A node that reads a Pack held joined sees the joined shape and may fail on it (a
      // Mean over the stacked axis, say): the refusal of that Pack is the cause to give.
      zidud_reader::refuse_joined_pack_readers(*this);
      throw;
    }
    in_progress_.erase(&dnn_node);
  }
  zidud_reader::settle_gru_states(*this);
  // Isolated nodes go, but the model's inputs: one that nothing reads stays an input of the
  // file (and is no output), whose interface stays the model's.
  std::vector<std::string> isolated = nxgraph.isolates();
  std::erase_if(isolated, [&](const std::string& name) { return is_input_node(name); });
  nxgraph.remove_nodes_from(isolated);
  zidud_reader::refuse_joined_pack_readers(*this);
  output_nodes = get_output_nodes();
  if (output_nodes.empty()) {
    refuse_nothing_to_convert("ZIdud IR", graph_path,
                              graph->node_size() == 0
                                  ? "a graph without nodes"
                                  : "no node an output could be: every node of its graph is a model input, read "
                                    "by another node, or imports to nothing");
  }
  zidud_reader::refuse_joined_pack_outputs(*this);
  {
    // The layers the host asks for are kept as the outputs are; an identity among them stays
    // as the pass-through it is.
    const std::size_t first_asked = output_nodes.size();
    const LayersAskedKept asked(nxgraph, output_nodes, input_nodes);
    for (std::size_t k = first_asked; k < output_nodes.size(); ++k) pass_through_if_identity(output_nodes[k]);
    prune_unread();
  }
  hold_scalars_with_rank0(nxgraph);
  // The model's inputs: each DataInput once, while it still has its node.
  std::erase_if(input_nodes, [&](const std::string& name) { return !nxgraph.has_node(name); });
  note_unread_inputs(nxgraph, input_nodes, output_nodes, false);
  unsupported.warn_passed_through(log_path);
  std::vector<std::string> named;
  for (const auto& [op, node] : none_layers) {
    named.push_back(fmt::format("{} '{}'", escape_log_text(op, 256), escape_log_text(node, 256)));
  }
  warn_layers_of_type_none(named);
  print_line("Model imported successfully");
  return ReaderResult{nxgraph, input_nodes, output_nodes, {}, {}};
}

void ZIdudImporter::note_none_layer(const zidud_ir::NodeDef& dnn_node) {
  std::pair<std::string, std::string> entry{dnn_node.op(), dnn_node.name()};
  if (std::find(none_layers.begin(), none_layers.end(), entry) == none_layers.end()) {
    none_layers.push_back(std::move(entry));
  }
}

void ZIdudImporter::note_joined_pack(JoinedPack pack) {
  const auto same = [&](const JoinedPack& p) { return p.node == pack.node; };
  if (std::none_of(joined_packs.begin(), joined_packs.end(), same)) joined_packs.push_back(std::move(pack));
}

bool ZIdudImporter::is_input_node(const std::string& name) const {
  return std::find(input_nodes.begin(), input_nodes.end(), name) != input_nodes.end();
}

void ZIdudImporter::prune_if_unread(const std::string& name) {
  if (prunable_set_.insert(name).second) prunable_.push_back(name);
}

void ZIdudImporter::prune_unread() {
  for (const auto& name : prunable_) {
    if (!nxgraph.has_node(name) || nxgraph.out_degree(name) != 0) continue;
    if (std::find(output_nodes.begin(), output_nodes.end(), name) != output_nodes.end()) continue;
    const std::vector<std::string> read = nxgraph.predecessors(name);
    nxgraph.remove_node(name);
    for (const auto& producer : read) {
      const Value* op = nxgraph.node(producer).get("op");
      const bool constant = op != nullptr && op->is_text() && op->as_text() == "constant";
      // A constant that took an output's name (the source of an identity chain) stays.
      const bool output = std::find(output_nodes.begin(), output_nodes.end(), producer) != output_nodes.end();
      if (constant && !output && nxgraph.out_degree(producer) == 0 && nxgraph.in_degree(producer) == 0) {
        nxgraph.remove_node(producer);
      }
    }
  }
}

void ZIdudImporter::pass_through_if_identity(const std::string& name) {
  Record& record = nxgraph.node(name);
  if (!model_graph::op_is(record, "idn")) return;
  const std::string source = record.at("x").as_text();
  const Value shape = record.at("output_shape");
  record = Record{{"op", "reshape"}, {"input", source}, {"shape", shape}, {"output_shape", shape},
                  {"maintain_format", false}};
}

void ZIdudImporter::rename_node(const std::string& old_name, const std::string& new_name) {
  model_graph::rename_nodes(nxgraph, {{old_name, new_name}});
  std::replace(input_nodes.begin(), input_nodes.end(), old_name, new_name);
}

std::string ZIdudImporter::settle_output(const std::string& name, const std::vector<std::string>& taken) {
  std::string target = name;
  std::replace(target.begin(), target.end(), '/', '_');
  // A name with "_" for "/" is one the converter makes up: like every such name it takes the
  // next free one where a node holds it or the host asks it for the file's inputs and outputs
  // (--output-names may give it to another output; model_graph::unique_node_name).
  auto free_target = [&] {
    if (target != name) target = model_graph::unique_node_name(nxgraph, target);
  };
  Record& record = nxgraph.node(name);
  const Value* op = record.get("op");
  if (op != nullptr && op->is_text() && op->as_text() == "idn") {
    const std::string source = record.at("x").as_text();
    if (!nxgraph.has_node(source)) throw KeyError(source);
    // A layer the host asks for by the model's name (a copy's source or target, a saved
    // layer: the state of a GRU that the model also delivers, say) keeps it too.
    const bool source_named = kept_as_output(source, taken) || is_input_node(source);
    if (!source_named) {
      // The source takes the output's name in the identity's place.
      nxgraph.remove_node(name);
      if (source == target) return target;
      free_target();
      rename_node(source, target);
      return target;
    }
    // The source keeps a name that the model already shows (an input, another output, a
    // layer asked for): the identity stays, as a pass-through.
    pass_through_if_identity(name);
  }
  if (target != name) {
    free_target();
    rename_node(name, target);
  }
  return target;
}

TextList ZIdudImporter::get_output_nodes() {
  const auto& nodes = graph->node();
  // Candidates: every IR node's name, in order. A reference removes the first remaining
  // occurrence of the IR node it reads (whichever of its outputs), else of its canonical
  // name, else of itself as written: an identity that a consumer reads through is consumed
  // (its own input consumes its source), and so is a Split whose output 0 nobody reads.
  std::vector<bool> consumed(static_cast<std::size_t>(nodes.size()), false);
  std::unordered_map<std::string, std::deque<int>> remaining_at;
  for (int i = 0; i < nodes.size(); ++i) remaining_at[nodes.Get(i).name()].push_back(i);
  auto consume = [&](const std::string& name) {
    auto it = remaining_at.find(name);
    if (it == remaining_at.end() || it->second.empty()) return false;
    consumed[static_cast<std::size_t>(it->second.front())] = true;
    it->second.pop_front();
    return true;
  };
  for (const auto& node : nodes) {
    for (const auto& ref : node.input()) {
      std::string producer = ref;
      if (auto it = node_alias.find(producer); it != node_alias.end()) producer = it->second;
      std::erase(producer, '^');
      producer.resize(std::min(producer.size(), producer.find(':')));
      if (!consume(producer) && !consume(gen_name(ref))) consume(ref);
    }
  }
  TextList candidates;
  std::vector<int> candidate_at;  // the IR node of each candidate
  for (int i = 0; i < nodes.size(); ++i) {
    if (!consumed[static_cast<std::size_t>(i)]) {
      candidates.push_back(nodes.Get(i).name());
      candidate_at.push_back(i);
    }
  }

  // Working list: candidates without graph node drop out; the detection post-process
  // replaces the list by its two outputs.
  TextList working = candidates;
  std::vector<bool> dropped(working.size(), false);
  std::unordered_map<std::string, std::deque<std::size_t>> working_at;
  auto index_working = [&] {
    working_at.clear();
    dropped.assign(working.size(), false);
    for (std::size_t k = 0; k < working.size(); ++k) working_at[working[k]].push_back(k);
  };
  index_working();
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::string& name = candidates[c];
    if (!nxgraph.has_node(name) || is_input_node(name)) {
      auto it = working_at.find(name);
      if (it != working_at.end() && !it->second.empty()) {
        dropped[it->second.front()] = true;
        it->second.pop_front();
      }
    }
    // A detection post-process: its scores and its decoded boxes.
    const auto& node = nodes.Get(candidate_at[c]);
    if (node.op() == "TFLite_Detection_PostProcess") {
      if (node.input_size() < 2) {
        throw IndexError("The detection post-process node " + node.name() + " has fewer than two inputs");
      }
      const std::string scores = gen_name(node.input(1));
      // A model input that only the post-process reads is no output either.
      const bool model_input = is_input_node(scores);
      if (!nxgraph.has_node(scores) || (model_input && nxgraph.out_degree(scores) == 0)) {
        throw ValueError(fmt::format(
            "TFLite_Detection_PostProcess {}: its scores ('{}') are {}; the converted model's outputs are the "
            "scores and the decoded boxes, so the scores must be computed by the model",
            node.name(), escape_log_text(node.input(1), 256),
            model_input ? "a model input that no other node reads" : "no node of the model"));
      }
      working = {scores, "ssd_post_process_corner_concat"};
      index_working();
    }
  }

  // The outputs keep the model's order, but take their names in the order of their names as
  // written: which of two outputs that "_" for "/" makes alike ("p/q_r", "p_q/r") keeps the
  // plain name, and which output's name a source that two outputs read through identities
  // takes, follow from the names, whatever the listing.
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < working.size(); ++k) {
    if (!dropped[k]) kept.push_back(k);
  }
  std::vector<std::size_t> naming = kept;
  std::stable_sort(naming.begin(), naming.end(), [&](std::size_t a, std::size_t b) { return working[a] < working[b]; });
  std::vector<std::string> settled(working.size());
  TextList taken;
  for (const std::size_t k : naming) {
    settled[k] = settle_output(working[k], taken);
    taken.push_back(settled[k]);
  }
  TextList result;
  for (const std::size_t k : kept) result.push_back(std::move(settled[k]));
  return result;
}

void ZIdudImporter::rethrow_naming_passed_through(const zidud_ir::NodeDef& dnn_node) {
  if (mismatch_looked_at_) throw;
  mismatch_looked_at_ = true;
  // The shape failures: a failed shape check, and a shape an operand gives the node that it
  // cannot take or that the model does not record. The others (a bias against its weights,
  // say) no operand shape can cause.
  const std::exception_ptr handled = std::current_exception();  // kept alive while looked at
  const ShapePropagationError* failed_check = nullptr;
  const OperandShapeError* operand_shape = nullptr;
  try {
    throw;
  } catch (const ShapePropagationError& e) {
    failed_check = &e;
  } catch (const OperandShapeError& e) {
    operand_shape = &e;
  } catch (...) {
  }
  if (unsupported.empty() || (failed_check == nullptr && operand_shape == nullptr)) throw;
  std::vector<std::string> operands;
  for (const auto& input : dnn_node.input()) {
    if (input.empty() || input.front() == '^') continue;
    const std::string name = gen_name(input);
    if (nxgraph.has_node(name)) operands.push_back(name);
  }
  std::unordered_set<std::string> upstream = nodes_reached(nxgraph, operands, Toward::producers);
  upstream.insert(operands.begin(), operands.end());
  std::vector<std::string> named;
  for (const UnsupportedOperation& operation : unsupported.operations()) {
    if (upstream.count(operation.node) == 0) continue;
    named.push_back(
        fmt::format("'{}' (type {})", escape_log_text(operation.node, 256), escape_log_text(operation.op, 256)));
  }
  if (named.empty()) throw;
  const std::string why = fmt::format("the operator{} {} passed through unchanged in front of it (its result takes "
                                      "the shape of its input 0, not its own) may be why",
                                      named.size() == 1 ? "" : "s", fmt::join(named, ", "));
  if (failed_check != nullptr) {
    const std::optional<std::string> cause = shape_error_cause(*failed_check);
    raise_shape_propagation_error(*failed_check, cause ? *cause + "; " + why : why);
  }
  // In place of blaming the model file, where the message does.
  constexpr std::string_view kBlame = "; the model file is inconsistent";
  std::string text = operand_shape->what();
  const auto blame = text.find(kBlame);
  if (blame != std::string::npos) text.erase(blame, kBlame.size());
  throw ValueError(blame != std::string::npos ? text.insert(blame, "; " + why) : text + "; " + why);
}

// The seven records of an unsupported node, and, the first time the node is met, its
// warning on standard error. Apart from import_unknown, whose frame stays on the stack while
// it imports producers on demand.
void ZIdudImporter::report_unsupported(const zidud_ir::NodeDef& dnn_node) {
  log_unsupported_operation(
      dnn_node.op(), dnn_node.name(), log_path,
      list_text(dnn_node.input(), [](const std::string& s) { return quoted(s); }, kMaxLoggedInputs),
      attrs_text(dnn_node));
  if (dnn_node.op() == "VariableV2" || !unsupported_seen_.insert(&dnn_node).second) return;
  const auto at = position_.find(dnn_node.name());
  UnsupportedOperation operation{dnn_node.op(), dnn_node.name(),
                                 at == position_.end() ? std::string() : fmt::format("node {}", at->second), {},
                                 {dnn_node.name()}};
  for (const auto& input : dnn_node.input()) operation.inputs.push_back(input);
  unsupported.record(std::move(operation), dnn_node.input_size() > 0
                                               ? "passed through as a reshape of its input 0"
                                               : "replaced by a placeholder of one element");
}

// The pass-through node of an unsupported operator, from its producer's record (none for
// an operator without inputs).
void ZIdudImporter::add_bridge(const zidud_ir::NodeDef& dnn_node, const Record* producer) {
  const std::string& name = dnn_node.name();
  if (producer == nullptr) {
    nxgraph.add_node(name, Record{{"op", "reshape"}, {"shape", IntList{1}}, {"output_shape", IntList{1}}});
    return;
  }
  const Value* produced = producer->get("output_shape");
  const Value shape = produced != nullptr ? *produced : Value(IntList{});
  const std::string input = gen_name(dnn_node.input(0));
  model_graph::add_node_with_operands(
      nxgraph, name, Record{{"op", "reshape"}, {"input", input}, {"shape", shape}, {"output_shape", shape}}, {input});
}

namespace {
[[noreturn, gnu::noinline]] void stop_for_training_variables() {
  const std::string message =
      "Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph "
      "or convert variables to constants";
  // The driver says it on standard error; nothing goes to standard output.
  throw ExitRequest(-1, message);
}
}  // namespace

// Kept small: its frame stays on the stack while it imports producers on demand.
void ZIdudImporter::import_unknown(const zidud_ir::NodeDef& dnn_node) {
  report_unsupported(dnn_node);
  if (dnn_node.op() == "VariableV2") stop_for_training_variables();
  add_bridge(dnn_node, dnn_node.input_size() > 0 ? &get_node_from_graph(dnn_node, 0) : nullptr);
}

}  // namespace kestrova_qnf
