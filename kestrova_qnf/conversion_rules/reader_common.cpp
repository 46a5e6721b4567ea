/*
 * Graph and record steps used around a model import: cutting the tensor graph to a requested part,
 * turning nodes into sources, pruning, and reporting inputs that end up without a reader. Cutting
 * and pruning work alike: a backward search from the outputs collects what is needed, and the
 * remaining nodes are listed and then removed together. The layers the host asks for come from one
 * setting in force, which decides both which source nodes become state and which names are kept
 * like outputs. That second part works by lengthening the caller's output list for the lifetime of
 * a guard object, so folds and prunes have to run while it lives.
 */
#include "kestrova_qnf/conversion_rules/reader_common.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/broadcast.hpp"
#include "kestrova_qnf/conversion_rules/graph_walk.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf {

namespace {

// Entries of zero or below are skipped, so an open dimension counts as 1: [-1, 3, 4] gives 12, and
// an empty shape gives 1.
std::int64_t volume(const IntList& shape) {
  std::int64_t v = 1;
  for (const auto d : shape) {
    // Dividing before multiplying finds the overflow without causing it; the product then stays at
    // INT64_MAX, which still compares as the larger one.
    if (d > 0) v = v > INT64_MAX / d ? INT64_MAX : v * d;
  }
  return v;
}

using NameSet = std::unordered_set<std::string>;

// True for an empty list, which is why the callers test for an empty request first.
bool all_nodes(const Graph& g, const TextList& names) {
  for (const auto& n : names) {
    if (!g.has_node(n)) return false;
  }
  return true;
}

}  // namespace

void trim_import_graph(Graph& import_graph, const TextList& trim_input_names,
                       const TextList& trim_output_names, const std::vector<std::string>& model_inputs,
                       std::vector<std::string>& input_names, std::vector<std::string>& output_names) {
  if (!trim_output_names.empty()) {
    if (!all_nodes(import_graph, trim_output_names)) {
      print_warning(
          "WARNING: Provided output names do not exist in the graph, unable to trim outputs.");
    } else {
      // This is set before the input side runs, so the search there starts from the requested
      // outputs and not from the model's own.
      output_names = trim_output_names;
      NameSet wanted(output_names.begin(), output_names.end());
      wanted.insert(model_inputs.begin(), model_inputs.end());
      const NameSet above = nodes_reached(import_graph, output_names, Toward::producers);
      std::vector<std::string> drop;
      // Names are gathered first and removed afterwards, so the node list does not change while it
      // is being walked.
      for (const auto& n : import_graph.nodes()) {
        if (!wanted.count(n) && !above.count(n)) drop.push_back(n);
      }
      import_graph.remove_nodes_from(drop);
    }
  }

  if (!trim_input_names.empty()) {
    if (!all_nodes(import_graph, trim_input_names)) {
      print_warning("WARNING: Provided input names do not exist in the graph, unable to trim inputs.");
      return;
    }
    input_names = trim_input_names;
    // What stays: the requested inputs, the outputs, and what the outputs are computed from
    // without passing through a requested input. Whatever else goes: the operators in front of
    // the cut whose results nothing past it needs (also where they feed a branch no output
    // needs), and with them the model inputs the outputs no longer read.
    const NameSet requested(input_names.begin(), input_names.end());
    // The search stops at the requested inputs, so a producer above one stays only if another path
    // reaches it. With a -> b -> c, a -> c, output c and requested input b, a stays because of the
    // direct edge.
    NameSet needed = nodes_reached(import_graph, output_names, Toward::producers, requested);
    needed.insert(output_names.begin(), output_names.end());
    // A requested input stays even when no output is computed from it.
    needed.insert(requested.begin(), requested.end());
    std::vector<std::string> drop;
    for (const auto& n : import_graph.nodes()) {
      if (!needed.count(n)) drop.push_back(n);
    }
    import_graph.remove_nodes_from(drop);
  }
}

IntList calc_binary_shape(const IntList& x, const IntList& y) {
  // The result must hold the tensor, so the broadcast shape comes first; shapes that do not
  // broadcast keep the shape with more entries, or of larger volume.
  if (auto shape = broadcast_shape(x, y, {BroadcastPolicy::Align::trailing, BroadcastPolicy::Open::minus_one})) {
    return *shape;
  }
  // For example [2, 3] and [4] do not broadcast, and [2, 3] is returned for having more entries.
  if (x.size() != y.size()) return x.size() > y.size() ? x : y;
  // At equal length [2, 3] against [4, 5] compares 6 with 20 and returns the second; the strict
  // comparison gives y on a tie.
  return volume(x) > volume(y) ? x : y;
}

// The list is built once and returned by reference, so it stays valid for callers that hold on to
// it.
const std::vector<std::string_view>& constant_keys() {
  static const std::vector<std::string_view> keys = {"op",           "datatype",    "np_tensor",
                                                     "output_shape", "quant_scale", "zero_point",
                                                     "quant_axis",   "format"};
  return keys;
}

const std::vector<std::string_view>& model_input_keys() {
  static const std::vector<std::string_view> keys = {
      "op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis", "format"};
  return keys;
}

// A node without values is still marked as state; it just gets no state_values.
bool hold_as_state(const std::string& name, Record& node) {
  if (!model_graph::layers_asked_in_force().is_state(name)) return false;
  node.set("op", "variable");
  node.set("constant_state", true);
  if (const Value* values = node.get("np_tensor")) {
    // The values are copied out before the erase, because the pointer refers to the entry that the
    // erase removes.
    Value held = *values;
    node.erase("np_tensor");
    node.set("state_values", std::move(held));
  }
  return true;
}

bool kept_as_output(std::string_view name, const std::vector<std::string>& output_names) {
  return std::find(output_names.begin(), output_names.end(), name) != output_names.end() ||
         model_graph::layers_asked_in_force().names(name);
}

// The count of model outputs is taken before anything is appended, and the destructor relies on
// it. The graph is consulted only here, so a layer whose node is added later is not picked up. The
// output list is held by reference and must outlive this object.
LayersAskedKept::LayersAskedKept(const Graph& graph, std::vector<std::string>& output_names,
                                 const std::vector<std::string>& input_names)
    : output_names_(output_names), model_outputs_(output_names.size()) {
  const LayersAsked& asked = model_graph::layers_asked_in_force();
  // A copy's target is the model's state, which the reader holds as a variable already
  // (hold_as_state): no fold takes it, and it is laid out for its readers, not as an output.
  TextList names = asked.save_layers;
  for (const auto& pair : asked.copy_layers) {
    if (!pair.empty()) names.push_back(pair[0]);
  }
  const auto holds = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (const auto& name : names) {
    // The output list is tested as it grows, so a layer that is both saved and copied from is
    // appended once.
    if (graph.has_node(name) && !holds(input_names, name) && !holds(output_names, name)) {
      output_names.push_back(name);
    }
  }
}

LayersAskedKept::~LayersAskedKept() {
  // With 2 model outputs and 3 layers appended, the list goes from 5 entries back to 2, and
  // changes made meanwhile to the first two remain. This works only while the model's outputs stay
  // in front. The minimum keeps a list that has become shorter from being filled up with empty
  // names.
  output_names_.resize(std::min(output_names_.size(), model_outputs_));
}

// The kept list has to contain "op", or the loop would erase the op just set. Neither key list
// above holds "input", so the record stops naming its producers just as the graph loses the edges
// from them.
void turn_into_source(Graph& graph, const std::string& name, std::string_view op,
                      const std::vector<std::string_view>& kept) {
  Record& rec = graph.node(name);
  rec.set("op", op);
  for (const auto& key : rec.keys()) {
    if (std::find(kept.begin(), kept.end(), key) == kept.end()) rec.erase(key);
  }
  graph.remove_edges_from(graph.in_edges(name));
}

std::unordered_set<std::string> nodes_reaching(const Graph& graph,
                                               const std::vector<std::string>& output_names) {
  std::unordered_set<std::string> reached = nodes_reached(graph, output_names, Toward::producers);
  reached.insert(output_names.begin(), output_names.end());
  return reached;
}

// A name in `kept` protects that node alone, not its producers: one that feeds only a kept node is
// still removed.
void prune_graph(Graph& graph, const std::vector<std::string>& output_names,
                 const std::vector<std::string>& kept) {
  std::unordered_set<std::string> reached = nodes_reaching(graph, output_names);
  reached.insert(kept.begin(), kept.end());
  std::vector<std::string> drop;
  for (const auto& name : graph.nodes()) {
    if (!reached.count(name)) drop.push_back(name);
  }
  graph.remove_nodes_from(drop);
}

// The scalar must hold an np_tensor with exactly one value, since that is what a shape without
// dimensions holds.
Record scalar_at_rank_zero(const Record& scalar) {
  Record copy = scalar;
  copy.set("np_tensor", reshape(scalar.at("np_tensor").as_array(), {}));
  copy.set("output_shape", IntList{});
  if (copy.contains("shape")) copy.set("shape", IntList{});
  return copy;
}

void keep_scalar_outputs(Graph& graph, const std::vector<std::string>& output_names,
                         const std::function<bool(const std::string&)>& model_scalar) {
  for (const auto& name : output_names) {
    if (!graph.has_node(name)) continue;
    const Record& record = graph.node(name);
    const Value* payload = record.get("np_tensor");
    if (!model_graph::op_is(record, "constant") || payload == nullptr || !payload->is_array()) continue;
    const NdArray& array = payload->as_array();
    if (array.ndim() != 1 || array.size() != 1 || !model_scalar(name)) continue;
    // The new record is made before the rename, while `record` still refers to the node under its
    // old name.
    Record scalar = scalar_at_rank_zero(record);
    // If output "c" has readers, they follow the node to "c_rank1", or to another free name if
    // that is taken, and "c" is added anew without readers.
    if (graph.out_degree(name) > 0) {
      model_graph::rename_nodes(graph, {{name, model_graph::unique_node_name(graph, name + "_rank1")}});
    }
    graph.add_node(name, std::move(scalar));
  }
}

// Types are excluded one by one, so an element type not listed here counts as one the file can
// hold.
bool qnf_holds_element_type(DType t) {
  return t != dtypes::float16 && t != dtypes::bool_ && t != dtypes::object && !t.is_complex();
}

// The suggested names keep the model's order and appear once each: refusing a among a, b, b, c
// suggests "b,c". A model whose only input is the refused one has nothing to suggest and gets the
// second ending.
void refuse_unread_input(const std::string& name, const std::string& cause,
                         const std::vector<std::string>& inputs, bool takes_subgraph_inputs) {
  std::vector<std::string> others;
  for (const auto& input : inputs) {
    if (input != name && std::find(others.begin(), others.end(), input) == others.end()) {
      others.push_back(input);
    }
  }
  const std::string way_out =
      takes_subgraph_inputs && !others.empty()
          ? fmt::format("; convert the model without it by naming its other inputs with --subgraph-inputs {}",
                        escape_log_text(fmt::format("{}", fmt::join(others, ","))))
          : "; the converted model cannot keep it as an input";
  throw ValueError(fmt::format("Model input '{}' {}, and nothing the model's outputs need reads it{}",
                               escape_log_text(name), cause, way_out));
}

bool written_as_none(std::string_view op) {
  return op == "neg" || op == "sin" || op == "cos" || op == "elu" || op == "add_n";
}

void warn_layers_of_type_none(const std::vector<std::string>& named) {
  if (named.empty()) return;
  constexpr std::size_t kMostNamed = 20;
  std::string list;
  // With 23 names the text lists 20 and ends in "and 3 more"; with exactly 20 nothing is counted.
  for (std::size_t i = 0; i < named.size() && i < kMostNamed; ++i) list += (list.empty() ? "" : ", ") + named[i];
  if (named.size() > kMostNamed) list += fmt::format(" and {} more", named.size() - kMostNamed);
  print_warning(fmt::format(
      "QNF has no layer type for {}: {} written as a layer of type none, which names no computation. A file "
      "holding a layer of type `none` computes only with the runtime's own handling of that operation.",
      list, named.size() == 1 ? "it is" : "each is"));
}

// Readers are counted on the graph as it stands, so an input whose last reader is removed by a
// later prune goes unreported here.
void note_unread_inputs(const Graph& graph, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, bool takes_subgraph_inputs) {
  for (const auto& name : inputs) {
    if (!graph.has_node(name) || graph.out_degree(name) != 0 ||
        std::find(outputs.begin(), outputs.end(), name) != outputs.end()) {
      continue;
    }
    const Value* datatype = graph.node(name).get("datatype");
    // An absent type, or one not held as a dtype, leads to the warning alone. A refusal throws, so
    // it ends the loop and later inputs are not reported.
    if (datatype != nullptr && datatype->is_dtype() && !qnf_holds_element_type(datatype->as_dtype())) {
      const DType t = datatype->as_dtype();
      refuse_unread_input(
          name, fmt::format("holds {} values, which a QNF file cannot hold", t == dtypes::object ? "string" : t.name()),
          inputs, takes_subgraph_inputs);
    }
    print_warning(fmt::format("Model input '{}' is read by no layer of the converted model: the file keeps it as "
                              "an input, and no output depends on its values",
                              escape_log_text(name)));
  }
}

// An empty `model` leaves out the quoted part: "ONNX" with "no graph" reads "The ONNX model has no
// graph, so there is nothing to convert".
void refuse_nothing_to_convert(std::string_view format, std::string_view model, std::string_view missing) {
  throw ValueError(fmt::format("The {} model{} has {}, so there is nothing to convert", format,
                               model.empty() ? std::string() : fmt::format(" '{}'", escape_log_text(model)),
                               missing));
}

}  // namespace kestrova_qnf
