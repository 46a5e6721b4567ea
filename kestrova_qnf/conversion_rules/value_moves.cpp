/*
 * Tells which operands a node merely passes on and where an axis ends up when it does.
 * moved_operands() decides from the node's operation and fields, and moved_dequant() applies it
 * step by step, walking from a node back to a dequant. result_axis() and operand_axis() are the
 * two directions of moved_axis(), which takes both shapes from the records in the graph. When a
 * node or a shape cannot be found, the answer is empty instead of an error.
 */
#include "kestrova_qnf/conversion_rules/value_moves.hpp"

#include <algorithm>
#include <cstddef>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf::value_moves {

namespace {

using model_graph::op_is;

// Null stands both for an absent key and for a value of another kind, so callers need a single
// test. The pointer is borrowed and must not outlive the record.
const std::string* text_at(const Record& node, const char* key) {
  const Value* v = node.get(key);
  return v != nullptr && v->is_text() ? &v->as_text() : nullptr;
}

const IntList* ints_at(const Record& node, const char* key) {
  const Value* v = node.get(key);
  return v != nullptr && v->is_int_list() ? &v->as_int_list() : nullptr;
}

// Whether `name` is a constant whose every value is 1.
bool is_constant_of_ones(const Graph& graph, const std::string& name) {
  const Record* node = graph.find_node(name);
  if (node == nullptr || !op_is(*node, "constant")) return false;
  const Value* payload = node->get("np_tensor");
  if (payload == nullptr || !payload->is_array()) return false;
  const NdArray& values = payload->as_array();
  // An array without entries passes, since none of them differs from 1.
  for (std::int64_t i = 0; i < values.size(); ++i) {
    if (values.get_double(i) != 1.0) return false;
  }
  return true;
}

std::optional<IntList> shape_at(const Record& node) {
  const Value* v = node.get("output_shape");
  if (v == nullptr || !v->is_int_list()) return std::nullopt;
  return v->as_int_list();
}

// `axis` counted from the front of a tensor of `rank` axes; nothing outside it.
std::optional<std::size_t> normalized(std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  // With rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused just as 4 is. Rank 0 has no
  // valid axis.
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return std::nullopt;
  return static_cast<std::size_t>(axis);
}

// Whether a node that keeps the positions of the axes leaves axis `a` whole: a slice that
// takes all of it forwards, a pad that adds nothing along it, a pool or resize that works over
// other axes, a concat that joins along another.
bool leaves_whole(const Record& node, std::size_t a, const IntList& in, const IntList& out) {
  // The ranks are compared first because the caller checked `a` against only one of the two
  // shapes.
  if (in.size() != out.size() || in[a] != out[a]) return false;
  if (op_is(node, "slice")) {
    const IntList* axes = ints_at(node, "axes");
    const IntList* strides = ints_at(node, "strides");
    if (axes == nullptr || strides == nullptr) return true;
    // The extents already agree here, so what remains is the direction: a stride of -1 can keep
    // the length of an axis and still reverse it.
    for (std::size_t i = 0; i < axes->size() && i < strides->size(); ++i) {
      if ((*axes)[i] == static_cast<std::int64_t>(a) && (*strides)[i] <= 0) return false;
    }
    return true;
  }
  if (op_is(node, "pad")) {
    // Equal extents are not enough for a pad: 1 in front and -1 behind would keep the length but
    // shift the entries. Both ends must be 0.
    const IntList* head = ints_at(node, "head");
    const IntList* tail = ints_at(node, "tail");
    return head != nullptr && tail != nullptr && a < head->size() && a < tail->size() && (*head)[a] == 0 &&
           (*tail)[a] == 0;
  }
  if (op_is(node, "max_pool") || op_is(node, "resize")) {
    // The window or the sampling runs over height and width; batch and channels stay.
    if (in.size() != 4) return false;
    // Any format other than "nhwc", a missing one included, puts the channels on axis 1.
    const std::string* format = text_at(node, "format");
    const std::size_t channels = format != nullptr && *format == "nhwc" ? 3 : 1;
    return a == 0 || a == channels;
  }
  if (op_is(node, "concat")) {
    const Value* axis = node.get("axis");
    if (axis == nullptr || !axis->is_number()) return false;
    // Axis -1 of a rank 4 result means 3, so a question about axes 0 to 2 can still succeed.
    const std::optional<std::size_t> joined = normalized(axis->to_int(), out.size());
    return joined && *joined != a;
  }
  return false;
}

// `axis` counts along the operand when `to_result` is true and along the result otherwise; the
// answer counts along the other one. `operand` is looked up in the graph without a check that the
// node reads it, so the caller must pass one of the node's operands.
std::optional<std::int64_t> moved_axis(const Graph& graph, const Record& node, const std::string& operand,
                                       std::int64_t axis, bool to_result) {
  const Record* source = graph.find_node(operand);
  if (source == nullptr) return std::nullopt;
  const std::optional<IntList> in = shape_at(*source), out = shape_at(node);
  if (!in || !out) return std::nullopt;
  const IntList& from = to_result ? *in : *out;
  const std::optional<std::size_t> a = normalized(axis, from.size());
  if (!a) return std::nullopt;
  // Swapping the two shapes makes the same helper answer the reverse question.
  if (op_is(node, "reshape")) return to_result ? reshaped_axis(*in, *out, axis) : reshaped_axis(*out, *in, axis);
  if (op_is(node, "transpose")) {
    const IntList* perm = ints_at(node, "axes");
    if (perm == nullptr || perm->size() != in->size() || perm->size() != out->size()) return std::nullopt;
    // Entry i of `perm` is the operand axis that result axis i holds. With {0, 3, 1, 2}, result
    // axis 1 leads to operand axis 3 by a plain lookup, and operand axis 3 leads back to 1 by
    // searching for its position.
    if (!to_result) return (*perm)[*a];
    const auto at = std::find(perm->begin(), perm->end(), static_cast<std::int64_t>(*a));
    if (at == perm->end()) return std::nullopt;
    return at - perm->begin();
  }
  if (op_is(node, "mul")) {
    // The ones broadcast the operand to the result: its axes keep their places from the end.
    if (out->size() < in->size()) return std::nullopt;
    // From [3, 4] to [2, 3, 4] one axis is added: operand axis 0 maps to result axis 1, and result
    // axis 0 has no counterpart. An extent of 1 stretched to 5 fails the comparison, as its entry
    // is repeated.
    const std::size_t added = out->size() - in->size();
    if (to_result) {
      if ((*in)[*a] != (*out)[*a + added]) return std::nullopt;
      return static_cast<std::int64_t>(*a + added);
    }
    if (*a < added || (*out)[*a] != (*in)[*a - added]) return std::nullopt;
    return static_cast<std::int64_t>(*a - added);
  }
  if (leaves_whole(node, *a, *in, *out)) return static_cast<std::int64_t>(*a);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> moved_operands(const Graph& graph, const Record& node, Set set) {
  const bool reorder = op_is(node, "reshape") || op_is(node, "transpose");
  if (!reorder && set == Set::reorders) return {};
  // These return before the grid test below, so they count as moves even when the node records a
  // grid.
  if (reorder || op_is(node, "slice") || op_is(node, "pad") || op_is(node, "max_pool")) {
    const std::string* input = text_at(node, "input");
    return input != nullptr ? std::vector<std::string>{*input} : std::vector<std::string>{};
  }
  // The nodes below requantise onto a grid of their own.
  if (has_quant_grid(node)) return {};
  if (op_is(node, "concat")) {
    const Value* values = node.get("values");
    if (values == nullptr || !values->is_text_list()) return {};
    return values->as_text_list();
  }
  if (op_is(node, "mul")) {
    const std::string* x = text_at(node, "x");
    const std::string* y = text_at(node, "y");
    // The ones are looked for in `y` only, and a node that multiplies a tensor by itself is no
    // move.
    if (x == nullptr || y == nullptr || *x == *y || !is_constant_of_ones(graph, *y)) return {};
    return {*x};
  }
  if (op_is(node, "resize")) {
    const Value* mode = node.get("mode");
    const std::string* input = text_at(node, "input");
    if (mode == nullptr || !mode->is_number() || mode->to_int() != 0 || input == nullptr) return {};
    return {*input};
  }
  return {};
}

std::optional<MovedDequant> moved_dequant(const Graph& graph, const std::string& node) {
  // A float32 node, or one whose type the record leaves open.
  const auto holds_float32 = [](const Record& r) {
    const Value* type = r.get("datatype");
    DType named;
    if (type != nullptr && type->is_dtype()) return type->as_dtype() == dtypes::float32;
    // A type may be recorded as a name; one that is not recognised falls through and counts as
    // open.
    if (type != nullptr && type->is_text() && DType::try_from_name(type->as_text(), named)) {
      return named == dtypes::float32;
    }
    return true;
  };
  MovedDequant found;
  std::string at = node;
  // A graph is acyclic; the bound keeps a malformed one from looping.
  for (std::size_t hops = 0; hops <= graph.number_of_nodes(); ++hops) {
    const Record* r = graph.find_node(at);
    if (r == nullptr) return std::nullopt;
    // Starting on a dequant finds no moves yet, so it falls through, has no moved operands and
    // yields nothing. For dequant, reshape, transpose the walk collects transpose then reshape,
    // and the reversal puts the reshape first.
    if (op_is(*r, "dequant") && !found.moves.empty()) {
      std::reverse(found.moves.begin(), found.moves.end());
      found.dequant = at;
      return found;
    }
    const std::vector<std::string> operands = moved_operands(graph, *r, Set::reorders);
    // The type is checked on the moving nodes only; the dequant has already been returned by then.
    if (operands.size() != 1 || !holds_float32(*r)) return std::nullopt;
    found.moves.push_back(at);
    at = operands.front();
  }
  // Reached only after more successful lookups than the graph has nodes, which means some node was
  // met twice.
  return std::nullopt;
}

std::optional<std::int64_t> result_axis(const Graph& graph, const Record& node, const std::string& operand,
                                        std::int64_t axis) {
  return moved_axis(graph, node, operand, axis, true);
}

std::optional<std::int64_t> operand_axis(const Graph& graph, const Record& node, const std::string& operand,
                                         std::int64_t axis) {
  return moved_axis(graph, node, operand, axis, false);
}

}  // namespace kestrova_qnf::value_moves
