// The guard of the layer Shapes before the graph goes to the writer (shape_guard.hpp).

#include "kestrova_qnf/passes/shape_guard.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/conversion_rules/broadcast.hpp"
#include "kestrova_qnf/conversion_rules/window.hpp"

namespace kestrova_qnf {

namespace {

const std::unordered_set<std::string_view>& binary_ops() {
  static const std::unordered_set<std::string_view> ops = {"add", "sub", "mul", "div", "pow", "prelu"};
  return ops;
}
const std::unordered_set<std::string_view>& reductions() {
  static const std::unordered_set<std::string_view> ops = {"sum_reduce", "mean_reduce", "min_reduce", "max_reduce",
                                                           "prod_reduce"};
  return ops;
}
// The kinds the guard checks; every other node is passed over at the cost of one look-up.
const std::unordered_set<std::string_view>& checked_ops() {
  static const std::unordered_set<std::string_view> ops = {
      "add",    "sub",     "mul",       "div",   "pow",   "prelu",      "conv",        "avg_pool",
      "max_pool", "concat", "reshape", "transpose", "slice", "pad", "softmax", "sum_reduce", "mean_reduce",
      "min_reduce", "max_reduce", "prod_reduce"};
  return ops;
}

// An integer list the record holds under `key`, or nothing (absent, or of another kind).
std::optional<IntList> int_list(const Record& record, std::string_view key) {
  const Value* v = record.get(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int_list()) return v->as_int_list();
  try {
    return v->to_int_list();
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The shape a record holds as an integer list (no copy), or nullptr.
const IntList* recorded_shape(const Record& record) {
  const Value* v = record.get("output_shape");
  return v != nullptr && v->is_int_list() ? &v->as_int_list() : nullptr;
}

// The shape the node that `operand` names records, when it is a node with one.
const IntList* shape_ptr(const Graph& g, const Value* operand) {
  if (operand == nullptr || !operand->is_text()) return nullptr;
  const Record* node = g.find_node(operand->as_text());
  return node == nullptr ? nullptr : recorded_shape(*node);
}
std::optional<IntList> shape_of(const Graph& g, const Value* operand) {
  const IntList* shape = shape_ptr(g, operand);
  if (shape == nullptr) return std::nullopt;
  return *shape;
}

// Equal, entry by entry, with -1 (an open extent) matching any.
bool agrees(const IntList& computed, const IntList& recorded) {
  if (computed.size() != recorded.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    if (computed[i] != recorded[i] && computed[i] != -1 && recorded[i] != -1) return false;
  }
  return true;
}

std::int64_t element_count(const IntList& shape) {
  std::int64_t n = 1;
  for (const auto d : shape) n = checked_mul(n, d, "the element count of a layer");
  return n;
}

bool has_open_entry(const IntList& shape) {
  return std::find(shape.begin(), shape.end(), -1) != shape.end();
}

// The [height, width] entries of a window list of 4 (NHWC) or 2 entries; `fill` when absent.
std::optional<std::array<std::int64_t, 2>> hw_entries(const Record& node, std::string_view key,
                                                       std::int64_t fill) {
  const Value* v = node.get(key);
  if (v == nullptr) return std::array<std::int64_t, 2>{fill, fill};
  const auto list = int_list(node, key);
  if (!list) return std::nullopt;
  if (list->size() == 4) return std::array<std::int64_t, 2>{(*list)[1], (*list)[2]};
  if (list->size() == 2) return std::array<std::int64_t, 2>{(*list)[0], (*list)[1]};
  return std::nullopt;
}

// The NHWC result of a conv or pool window over `input` with kernel [kh, kw] and `channels`
// output channels, or nothing when the parameters are not of the contract's form.
std::optional<IntList> window_shape(const Record& node, const IntList& input, std::array<std::int64_t, 2> kernel,
                                    std::int64_t channels, bool dilated, std::string_view what) {
  const auto strides = hw_entries(node, "stride", 1);
  const auto dilations = dilated ? hw_entries(node, "dilation", 1) : std::array<std::int64_t, 2>{1, 1};
  // Padding: before (head) and after (tail), [top, left] / [bottom, right] or NHWC lists.
  const auto head = hw_entries(node, "head", 0);
  const auto tail = hw_entries(node, "tail", 0);
  if (!strides || !dilations || !head || !tail) return std::nullopt;
  IntList out{input[0], 0, 0, channels};
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const std::int64_t in = input[axis + 1];
    if (in < 0 || (*strides)[axis] < 1 || (*dilations)[axis] < 1 || kernel[axis] < 1) return std::nullopt;
    const std::int64_t padded =
        checked_add(checked_add(in, (*head)[axis], what), (*tail)[axis], what);
    out[axis + 1] = window_output(padded, kernel[axis], (*strides)[axis], (*dilations)[axis],
                                  WindowRounding::down, what);
  }
  return out;
}

// The shape the contract gives a node; `fits` false when its operands have none together
// (they do not broadcast, or concat parts disagree).
struct Expected {
  IntList shape;
  bool fits = true;
};
const Expected kNoFit{{}, false};

// The refusal of the layer `name`, of kind `op`, for what `why` says of it.
[[noreturn]] void inconsistent(const std::string& name, std::string_view op, const std::string& why) {
  throw ValueError(fmt::format("Layer '{}' ({}) {}: the converted graph is inconsistent, and no file is written",
                               name, op, why));
}

// A layer whose parameters name axes its operand does not have (a permutation, slice bounds
// or pad amounts of another rank, an axis past the last) computes nothing by the contract.
[[noreturn]] void refuse_parameters(const std::string& name, std::string_view op, const IntList& operand,
                                    const std::string& misfit) {
  inconsistent(name, op, fmt::format("reads an operand of shape [{}], but {}", fmt::join(operand, ", "), misfit));
}

// `axis` as a position in an operand of `rank` axes (a negative one counts from the last), or
// nothing when the operand has no such axis.
std::optional<std::size_t> axis_position(std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  const std::int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) return std::nullopt;
  return static_cast<std::size_t>(a);
}

// The positions of `axes` in an operand of shape `x`, each once; the layer is refused
// otherwise.
std::vector<std::size_t> axis_positions(const std::string& name, std::string_view op, const IntList& x,
                                        const IntList& axes, std::string_view what) {
  std::vector<std::size_t> out;
  std::vector<bool> seen(x.size(), false);
  for (const std::int64_t axis : axes) {
    const auto a = axis_position(axis, x.size());
    if (!a || seen[*a]) {
      refuse_parameters(name, op, x,
                        fmt::format("its {} [{}] {}", what, fmt::join(axes, ", "),
                                    a ? fmt::format("name axis {} twice", axis)
                                      : fmt::format("name axis {}, which a tensor of rank {} does not have", axis,
                                                    x.size())));
    }
    seen[*a] = true;
    out.push_back(*a);
  }
  return out;
}

// The entries a slice takes from an axis of `extent` (b, b + s, ... below e for s > 0, above
// e for s < 0), or -1 where the bounds are not positions of the axis, which the writer's own
// checks leave as they are.
std::int64_t slice_extent(std::int64_t extent, std::int64_t b, std::int64_t e, std::int64_t s) {
  if (extent < 0) return -1;
  if (s > 0 && 0 <= b && b <= e && e <= extent) return e == b ? 0 : 1 + (e - b - 1) / s;
  if (s < 0 && -1 <= e && e <= b && b < extent) {
    const std::int64_t step = s == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -s;
    return e == b ? 0 : 1 + (b - e - 1) / step;
  }
  return -1;
}

// The shape the contract gives a shuffle, slice or pad by its parameters, which must name
// every axis of its operand (a slice: the axes it lists); nothing when a key is missing or of
// another kind.
std::optional<Expected> axis_layer_shape(const Graph& g, const std::string& name, const Record& node,
                                         std::string_view op) {
  const auto x = shape_of(g, node.get("input"));
  if (!x) return std::nullopt;
  const std::size_t rank = x->size();
  if (op == "transpose") {
    const auto perm = int_list(node, "axes");
    if (!perm) return std::nullopt;
    std::vector<bool> seen(rank, false);
    const bool permutes = perm->size() == rank && std::all_of(perm->begin(), perm->end(), [&](std::int64_t p) {
      if (p < 0 || p >= static_cast<std::int64_t>(rank) || seen[static_cast<std::size_t>(p)]) return false;
      seen[static_cast<std::size_t>(p)] = true;
      return true;
    });
    if (!permutes) {
      refuse_parameters(name, op, *x,
                        fmt::format("its permutation [{}] is no permutation of its {} axes", fmt::join(*perm, ", "),
                                    rank));
    }
    IntList out;
    for (const std::int64_t p : *perm) out.push_back((*x)[static_cast<std::size_t>(p)]);
    return Expected{out};
  }
  if (op == "slice") {
    const auto axes = int_list(node, "axes");
    const auto begin = int_list(node, "begin");
    const auto end = int_list(node, "end");
    const auto strides = node.contains("strides") ? int_list(node, "strides") : IntList(axes ? axes->size() : 0, 1);
    if (!axes || !begin || !end || !strides) return std::nullopt;
    if (begin->size() != axes->size() || end->size() != axes->size() || strides->size() != axes->size()) {
      refuse_parameters(name, op, *x,
                        fmt::format("its axes [{}], begins [{}], ends [{}] and strides [{}] are not one entry per "
                                    "sliced axis",
                                    fmt::join(*axes, ", "), fmt::join(*begin, ", "), fmt::join(*end, ", "),
                                    fmt::join(*strides, ", ")));
    }
    const std::vector<std::size_t> at = axis_positions(name, op, *x, *axes, "axes");
    IntList out = *x;
    for (std::size_t i = 0; i < at.size(); ++i) out[at[i]] = slice_extent((*x)[at[i]], (*begin)[i], (*end)[i], (*strides)[i]);
    return Expected{out};
  }
  // pad
  const auto head = int_list(node, "head");
  const auto tail = int_list(node, "tail");
  if (!head || !tail) return std::nullopt;
  if (head->size() != rank || tail->size() != rank) {
    refuse_parameters(name, op, *x,
                      fmt::format("its amounts before [{}] and after [{}] are not one entry per axis",
                                  fmt::join(*head, ", "), fmt::join(*tail, ", ")));
  }
  IntList out = *x;
  for (std::size_t i = 0; i < rank; ++i) {
    if (out[i] >= 0) {
      out[i] = checked_add(checked_add(out[i], (*head)[i], "a pad extent"), (*tail)[i], "a pad extent");
    }
  }
  return Expected{out};
}

// The shape the contract gives the node, or nothing when the guard does not check it.
std::optional<Expected> contract_shape(const Graph& g, const std::string& name, const Record& node,
                                      std::string_view op) {
  if (binary_ops().count(op)) {
    const auto x = shape_of(g, node.get("x"));
    const auto y = shape_of(g, node.get(op == "prelu" ? "scales" : "y"));
    if (!x || !y) return std::nullopt;
    const auto shape = broadcast_shape(*x, *y, {BroadcastPolicy::Align::trailing, BroadcastPolicy::Open::minus_one});
    // Operands that cannot broadcast have no result shape at all.
    return shape ? Expected{*shape} : kNoFit;
  }
  if (op == "conv" || op == "avg_pool" || op == "max_pool") {
    const auto input = shape_of(g, node.get("input"));
    if (!input || input->size() != 4) return std::nullopt;
    const std::string what = fmt::format("the window of layer '{}'", name);
    if (op == "conv") {
      const Value* filter_name = node.get("filter");
      const Record* filter = filter_name && filter_name->is_text() ? g.find_node(filter_name->as_text()) : nullptr;
      if (filter == nullptr || filter->contains("panel")) return std::nullopt;
      const auto w = int_list(*filter, "output_shape");
      const Value* groups_value = node.get("groups");
      if (!w || w->size() != 4 || groups_value == nullptr || !groups_value->is_number()) return std::nullopt;
      // [kh, kw, Cin, Cout] with one group, [kh, kw, Cout, Cin/g] with more.
      const std::int64_t channels = groups_value->to_int() == 1 ? (*w)[3] : (*w)[2];
      const auto shape = window_shape(node, *input, {(*w)[0], (*w)[1]}, channels, true, what);
      if (!shape) return std::nullopt;
      return Expected{*shape};
    }
    const auto size = hw_entries(node, "size", 0);
    if (!size || !node.contains("size")) return std::nullopt;
    const auto shape = window_shape(node, *input, *size, (*input)[3], false, what);
    if (!shape) return std::nullopt;
    return Expected{*shape};
  }
  if (op == "transpose" || op == "slice" || op == "pad") return axis_layer_shape(g, name, node, op);
  if (op == "concat") {
    const Value* values = node.get(model_graph::kValues);
    const Value* axis_value = node.get("axis");
    if (values == nullptr || !values->is_text_list() || values->as_text_list().empty() || axis_value == nullptr ||
        !axis_value->is_int()) {
      return std::nullopt;
    }
    std::optional<IntList> out;
    std::int64_t axis = axis_value->to_int();
    for (const auto& part_name : values->as_text_list()) {
      const Record* part = g.find_node(part_name);
      const auto shape = part ? int_list(*part, "output_shape") : std::nullopt;
      if (!shape) return std::nullopt;
      if (!out) {
        const auto rank = static_cast<std::int64_t>(shape->size());
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) return kNoFit;  // no such axis: no result shape
        out = *shape;
        continue;
      }
      if (shape->size() != out->size()) return kNoFit;
      const auto a = static_cast<std::size_t>(axis);
      for (std::size_t i = 0; i < shape->size(); ++i) {
        if (i == a) continue;
        if (!agrees({(*shape)[i]}, {(*out)[i]})) return kNoFit;
        if ((*out)[i] == -1) (*out)[i] = (*shape)[i];
      }
      (*out)[a] = (*out)[a] == -1 || (*shape)[a] == -1 ? -1 : checked_add((*out)[a], (*shape)[a], "a concat extent");
    }
    return Expected{*out};
  }
  return std::nullopt;
}

[[noreturn]] void refuse(const std::string& name, std::string_view op, const IntList& recorded,
                         const std::string& expected) {
  inconsistent(name, op,
               fmt::format("has the Shape [{}], but by the layer contract its operands and parameters give {}",
                           fmt::join(recorded, ", "), expected));
}

}  // namespace

void check_layer_shapes(Graph& g) {
  for (const auto& [name, record] : g.nodes_with_data()) {
    const Value* op_value = record->get("op");
    if (op_value == nullptr || !op_value->is_text()) continue;
    const std::string_view op = op_value->as_text();
    if (!checked_ops().count(op)) continue;
    const IntList* recorded = recorded_shape(*record);
    if (recorded == nullptr) continue;
    if (op == "reshape") {
      const IntList* input = shape_ptr(g, record->get("input"));
      if (input == nullptr || has_open_entry(*input) || has_open_entry(*recorded)) continue;
      if (element_count(*input) != element_count(*recorded)) {
        refuse(name, op, *recorded,
               fmt::format("{} elements (its operand's [{}]), where the Shape holds {}", element_count(*input),
                           fmt::join(*input, ", "), element_count(*recorded)));
      }
      continue;
    }
    if (op == "softmax" || reductions().count(op)) {
      // Axes of the operand; a reduction's Shape holds what the listed axes leave, with or
      // without the reduced axes as extents of 1.
      const IntList* input = shape_ptr(g, record->get(op == "softmax" ? "x" : "input"));
      const auto axes = int_list(*record, "axes");
      if (input == nullptr || !axes) continue;
      const std::vector<std::size_t> at = axis_positions(name, op, *input, *axes, "axes");
      if (op == "softmax" || at.empty() || has_open_entry(*input) || has_open_entry(*recorded)) continue;
      IntList kept = *input;
      for (const std::size_t a : at) kept[a] = 1;
      if (element_count(kept) != element_count(*recorded)) {
        refuse(name, op, *recorded,
               fmt::format("{} elements (its operand's [{}] reduced over axes [{}]), where the Shape holds {}",
                           element_count(kept), fmt::join(*input, ", "), fmt::join(*axes, ", "),
                           element_count(*recorded)));
      }
      continue;
    }
    const auto expected = contract_shape(g, name, *record, op);
    if (!expected) continue;
    if (!expected->fits) refuse(name, op, *recorded, "no shape (its operands do not fit together)");
    if (!agrees(expected->shape, *recorded)) {
      refuse(name, op, *recorded, fmt::format("[{}]", fmt::join(expected->shape, ", ")));
    }
  }
}

}  // namespace kestrova_qnf
