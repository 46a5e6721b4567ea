/*
 * Answers the questions a graph pass asks before it rewrites a node, and carries its changes to
 * the node set through. The lookups read the driver's graph, output list and tensor_dict without
 * changing them, and the type and grid tests need only the records handed in. FoldAway does change
 * the driver: consumers move to the survivor during the walk, while removals and renames wait in
 * queues for apply. orig_outputs is not edited here, because a survivor takes over the name
 * already listed there.
 */
#include "kestrova_qnf/passes/pass_helpers.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"

namespace kestrova_qnf {

bool is_model_output(const GraphPasses& driver, std::string_view name) {
  return std::find(driver.orig_outputs.begin(), driver.orig_outputs.end(), name) !=
         driver.orig_outputs.end();
}

// orig_outputs holds model_output_count() model outputs first and the asked layers behind them.
// With {"relu", "bn1"} and a count of 1, "bn1" gives true and "relu" false; a name present in both
// parts gives false.
bool is_asked_layer_only(const GraphPasses& driver, std::string_view name) {
  const auto model_end = driver.orig_outputs.begin() + static_cast<std::ptrdiff_t>(driver.model_output_count());
  return std::find(driver.orig_outputs.begin(), model_end, name) == model_end &&
         std::find(model_end, driver.orig_outputs.end(), name) != driver.orig_outputs.end();
}

bool serves_one_reader_alone(const GraphPasses& driver, const std::string& constant) {
  return driver.kx_nx_graph.out_degree(constant) == 1 && !is_model_output(driver, constant);
}

const NdArray* constant_array(const GraphPasses& driver, const std::string& name) {
  const Record* node = driver.kx_nx_graph.find_node(name);
  // The op decides, not the presence of an array: hold_copy_targets turns a constant into a
  // variable and leaves its array in tensor_dict, and a pass that folded that array would fix the
  // state's values into a reader.
  if (node == nullptr || !op_is(*node, "constant")) return nullptr;
  return driver.tensor_dict.get(name);
}

std::optional<std::string> only_consumer(const Graph& graph, const std::string& name) {
  if (graph.out_degree(name) != 1) return std::nullopt;
  return graph.successors(name).front();
}

namespace {
// The operand that is not `known`; `found` tells whether `known` is an operand at all.
std::optional<std::string> other_of_pair(const Record& binary, const std::string& known,
                                         bool& found) {
  const Value& x = binary.at("x");
  found = true;
  // `x` is tried first, so a node that reads `known` through both operands gets `known` back.
  // Where the other operand is a literal, the result is nullopt with `found` still true, which
  // lets other_operand tell that case (TypeError) from a wrong name (ValueError).
  if (x.is_text() && x.as_text() == known) {
    const Value& y = binary.at("y");
    return y.is_text() ? std::optional<std::string>(y.as_text()) : std::nullopt;
  }
  const Value& y = binary.at("y");
  if (y.is_text() && y.as_text() == known) {
    return x.is_text() ? std::optional<std::string>(x.as_text()) : std::nullopt;
  }
  found = false;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> find_other_operand(const Graph& graph, const std::string& binary_name,
                                              const std::string& known) {
  bool found = false;
  return other_of_pair(graph.node(binary_name), known, found);
}

std::string other_operand(const Graph& graph, const std::string& binary_name,
                          const std::string& known) {
  const Record& binary = graph.node(binary_name);
  bool found = false;
  if (auto other = other_of_pair(binary, known, found)) return *other;
  if (found) throw TypeError("the other operand of " + binary_name + " is not a node name");
  const Value* op = binary.get("op");
  const std::string op_text = op && op->is_text() ? op->as_text() : std::string();
  throw ValueError("Node " + known + " does not exist as an input to the " + op_text + " node " +
                   binary_name);
}

using model_graph::names_a_node;

void rename_nodes(GraphPasses& driver,
                  const std::vector<std::pair<std::string, std::string>>& old_to_new) {
  // Only the graph is handed on, so an array in tensor_dict stays under the old name;
  // keep_output_names moves the array itself.
  model_graph::rename_nodes(driver.kx_nx_graph, old_to_new);
}

std::optional<DType> node_datatype(const Record& node) {
  const Value* v = node.get("datatype");
  if (!v) return std::nullopt;
  if (v->is_dtype()) return v->as_dtype();
  DType parsed;
  if (v->is_text() && DType::try_from_name(v->as_text(), parsed)) return parsed;
  return std::nullopt;
}

bool is_float32_or_untyped(const Record& node) {
  // Absence is tested apart from node_datatype, whose nullopt also covers a `datatype` that names
  // no element type; such a node must not pass as float32.
  if (!node.contains("datatype")) return true;
  const auto t = node_datatype(node);
  return t && *t == dtypes::float32;
}

bool is_int8_or_uint8(const Record& node) {
  const auto t = node_datatype(node);
  return t && (*t == dtypes::int8 || *t == dtypes::uint8);
}

NdArray quant_param_array(const Value& value, DType dtype) {
  if (value.is_array()) return value.as_array();
  if (value.is_number() || value.is_bool())
    return NdArray::from_doubles(dtype, {value.to_double()});
  return NdArray::from_doubles(dtype, value.to_double_list());
}

std::optional<NdArray> real_values(const Record& node, const NdArray& stored) {
  NdArray real = astype(stored, dtypes::float64);
  const Value* scale = node.get("quant_scale");
  const Value* zero = node.get("zero_point");
  if (!stored.dtype().is_integer() || !scale || !zero || scale->is_none() || zero->is_none()) {
    return real;
  }
  NdArray s = reshape(quant_param_array(*scale, dtypes::float64), {-1});
  // quant_param_array returns an array in its own element type whatever `dtype` says, so an
  // integer zero point is cast here.
  NdArray z = reshape(astype(quant_param_array(*zero, dtypes::float64), dtypes::float64), {-1});
  if (s.size() != 1 || z.size() != 1) {
    const Value* axis_value = node.get("quant_axis");
    const std::int64_t rank = real.ndim();
    if (!axis_value || !axis_value->is_number() || rank == 0) return std::nullopt;
    std::int64_t axis = axis_value->to_int();
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return std::nullopt;
    const std::int64_t extent = real.shape()[static_cast<std::size_t>(axis)];
    for (const NdArray* p : {&s, &z}) {
      if (p->size() != 1 && p->size() != extent) return std::nullopt;
    }
    // Length 1 everywhere but on the axis lets a parameter broadcast: for shape {2, 3} and
    // quant_axis -1, the axis becomes 1, the extent is 3 and three scales take shape {1, 3}. Scale
    // and zero point are shaped separately, since one may be a single value while the other has
    // one per entry.
    Shape along(static_cast<std::size_t>(rank), 1);
    if (s.size() == extent) along[static_cast<std::size_t>(axis)] = extent;
    if (s.size() == extent) s = reshape(s, along);
    along.assign(static_cast<std::size_t>(rank), 1);
    if (z.size() == extent) along[static_cast<std::size_t>(axis)] = extent;
    if (z.size() == extent) z = reshape(z, along);
  }
  // Stored int8 values {10, -6} with scale 0.5 and zero point 2 give {4, -4}.
  return multiply(subtract(real, z), s);
}

bool stores_on_same_grid(const Record& a, const Record& b) {
  const auto quantised = [](const Record& n) {
    const Value* s = n.get("quant_scale");
    const Value* z = n.get("zero_point");
    return (s && !s->is_none()) || (z && !z->is_none());
  };
  if (!quantised(a) && !quantised(b)) {
    return node_datatype(a) == node_datatype(b) || (is_float32_or_untyped(a) && is_float32_or_untyped(b));
  }
  if (!quantised(a) || !quantised(b) || node_datatype(a) != node_datatype(b)) return false;
  // A record with just one of the two keys matches nothing, not even an identical record.
  for (const Record* n : {&a, &b}) {
    for (const char* key : {"quant_scale", "zero_point"}) {
      const Value* v = n->get(key);
      if (!v || v->is_none()) return false;
    }
  }
  return same_quant_grid(a, b);
}

std::string PendingNames::take(std::string_view base) {
  std::string name = model_graph::unique_node_name(driver_, base, &taken_);
  // The caller adds the node later, so the graph cannot show yet that the name is spoken for. With
  // "w" and "w_1" free, two calls for "w" give "w" and "w_1".
  taken_.insert(name);
  return name;
}

// ---- FoldAway ----

bool FoldAway::may_fold_into(const std::string& survivor) const {
  return !is_model_output(driver_, survivor) && survivors_.count(survivor) == 0;
}

void FoldAway::fold(const std::string& folded, const std::string& survivor, bool record_relabel) {
  remove_nodes_.push_back(folded);
  if (record_relabel) driver_.relabeled_names[folded] = survivor;
  // `folded` keeps its own in-edges until apply, so its operands still count it as a reader during
  // the walk.
  driver_.rewire_out_edges(folded, survivor);
  if (is_model_output(driver_, folded)) {
    // The rename has to wait, as `folded` holds the name until it is removed.
    relabel_nodes_.emplace_back(survivor, folded);
    survivors_.insert(survivor);
  }
}

void FoldAway::remove(const std::string& name) { remove_nodes_.push_back(name); }

void FoldAway::remove_if_unused(const std::string& name) { remove_if_unused_.push_back(name); }

void FoldAway::apply() {
  Graph& graph = driver_.kx_nx_graph;
  // Goes first because it drops the edges from constants to folded nodes, without which the degree
  // test below would keep those constants, and because it frees the output names for the renames.
  graph.remove_nodes_from(remove_nodes_);
  std::vector<std::string> unused;
  std::unordered_set<std::string> seen;
  for (const auto& name : remove_if_unused_) {
    if (graph.has_node(name) && graph.out_degree(name) == 0 && !is_model_output(driver_, name) &&
        seen.insert(name).second) {
      unused.push_back(name);
    }
  }
  // Degrees were all read before this removal, so a candidate that feeds only another candidate
  // stays.
  graph.remove_nodes_from(unused);
  rename_nodes(driver_, relabel_nodes_);
  remove_nodes_.clear();
  remove_if_unused_.clear();
  relabel_nodes_.clear();
  survivors_.clear();
}

}  // namespace kestrova_qnf
