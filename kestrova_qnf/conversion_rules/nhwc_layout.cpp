/*
 * Holds the axis arithmetic for moving four-dimensional tensors from NCHW to NHWC, and the table
 * that says how each operation's keys change with it. The ONNX and NNEF rule lists are joined into
 * one table, built on first use and then left unchanged, so pointers to its rows can be handed
 * out. A caller looks a rule up by reader and operation name, then passes it with the node to
 * convert_keys, which rewrites the node's keys in place through AxisMap.
 */
#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/core/index.hpp"

namespace kestrova_qnf::nhwc_layout {

const IntList& AxisMap::to_nhwc() {
  static const IntList kPerm = {0, 2, 3, 1};
  return kPerm;
}

// The inverse of to_nhwc(), so to_nchw()[a] is also the place of NCHW axis a in NHWC; axis_or_same
// and permutation use it as that lookup.
const IntList& AxisMap::to_nchw() {
  static const IntList kPerm = {0, 3, 1, 2};
  return kPerm;
}

// An axis counted from the end is an error here, unlike in axis_or_same.
std::int64_t AxisMap::axis(std::int64_t axis, std::string_view node) {
  return axis_position(to_nhwc(), axis, node);
}

// -1 becomes 3 and then 2, so a valid axis comes back non-negative; 4 and -5 come back unchanged.
std::int64_t AxisMap::axis_or_same(std::int64_t axis) {
  if (axis >= -4 && axis < 0) axis += 4;
  if (axis < 0 || axis >= 4) return axis;
  return to_nchw()[static_cast<std::size_t>(axis)];
}

// A shape {1, 3, 20, 30} becomes {1, 20, 30, 3}.
IntList AxisMap::entries(const IntList& nchw) {
  IntList out;
  out.reserve(4);
  for (const std::int64_t a : to_nhwc()) out.push_back(checked_at(nchw, a, "NHWC entries"));
  return out;
}

IntList AxisMap::permutation(const IntList& perm, bool in_nhwc, bool out_nhwc) {
  // Held axis i of a result held NHWC is the model's axis to_nhwc()[i]; the model's axis p
  // of an operand held NHWC is held at to_nchw()[p].
  IntList q(4);
  // For perm {0, 2, 3, 1}, an operand held NHWC and a result in NCHW, q is {0, 1, 2, 3}: the data
  // already lies as the result wants it, so nothing moves.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::int64_t k = out_nhwc ? to_nhwc()[i] : static_cast<std::int64_t>(i);
    std::int64_t p = checked_at(perm, k, "transpose axes");
    if (p < 0) p += 4;
    q[i] = in_nhwc ? checked_at(to_nchw(), p, "transpose axes") : p;
  }
  return q;
}

namespace {

// Every ONNX rule reads these operands and converts these keys, each where the node has it:
// the ONNX clean-up treats every operation it converts alike.
const std::vector<std::string_view> kOnnxRoles = {"x", "y", "input", "min", "max", "values"};
// Each of these rules touches just its own key, so `begin` and `end` are reordered independently
// of `axes`, unlike under slice_axes.
const std::vector<KeyChange> kOnnxKeys = {
    {"quant_axis", KeyRule::renumber}, {"axes", KeyRule::renumber_sorted}, {"axis", KeyRule::renumber},
    {"begin", KeyRule::reorder},       {"end", KeyRule::reorder},          {"strides", KeyRule::reorder},
    {"head", KeyRule::reorder},        {"tail", KeyRule::reorder}};

std::vector<OpRule> onnx_rules() {
  std::vector<OpRule> rules;
  // The rows keep views of the names, which stay valid because the names are string literals.
  const auto add = [&](Operands operands, std::initializer_list<std::string_view> ops) {
    for (const std::string_view op : ops) rules.push_back({Reader::onnx, op, operands, kOnnxRoles, kOnnxKeys});
  };
  // One-operand operations such as relu stand under broadcast here but under follow in the NNEF
  // list, so code that acts on `operands` must not expect the two readers to agree.
  add(Operands::broadcast, {"add", "sub", "mul", "div", "pow", "exp", "log", "relu", "relu6", "sigmoid", "tanh",
                            "leaky_relu", "swish", "clip", "cast", "quant", "dequant"});
  add(Operands::window, {"conv", "transpose_conv", "avg_pool", "max_pool", "batch_normalization", "resize", "pad"});
  add(Operands::follow, {"softmax", "mean_reduce", "slice", "reshape", "constant"});
  add(Operands::concat, {"concat"});
  return rules;
}

// NNEF pools' and separable convs' `size` and `stride` hold an entry per axis; their
// `head` and `tail` are the padding as [0, height, width, 0] already.
std::vector<OpRule> nnef_rules() {
  std::vector<OpRule> rules;
  const auto add = [&](Operands operands, std::vector<std::string_view> roles, std::vector<KeyChange> keys,
                       std::initializer_list<std::string_view> ops) {
    for (const std::string_view op : ops) rules.push_back({Reader::nnef, op, operands, roles, keys});
  };
  add(Operands::window, {"input"}, {{"size", KeyRule::reorder}, {"stride", KeyRule::reorder}},
      {"avg_pool", "max_pool"});
  add(Operands::window, {"input"}, {{"stride", KeyRule::reorder}}, {"separable_conv"});
  add(Operands::window, {"input"}, {}, {"pad", "sample", "separable_deconv"});
  add(Operands::follow, {"x"}, {},
      {"abs", "exp", "log", "neg", "relu", "relu6", "rsqrt", "sigmoid", "sqr", "sqrt", "tanh", "elu", "leaky_relu"});
  add(Operands::follow, {"x"}, {{"axes", KeyRule::renumber_in_order}}, {"softmax"});
  // The order of a reduction's axes does not change its result, so the list can be sorted: {1, 2}
  // becomes {3, 1}, then {1, 3}.
  add(Operands::follow, {"input"}, {{"axes", KeyRule::renumber_sorted}},
      {"sum_reduce", "mean_reduce", "min_reduce", "max_reduce"});
  // slice_axes rewrites `begin` and `end` too; giving them rows of their own would convert them a
  // second time.
  add(Operands::follow, {"input"}, {{"axes", KeyRule::slice_axes}}, {"slice"});
  add(Operands::broadcast, {"x", "y"}, {}, {"add", "sub", "mul", "div", "pow", "min", "max"});
  add(Operands::broadcast, {"x", "scales"}, {}, {"prelu"});
  add(Operands::broadcast, {"values"}, {}, {"add_n"});
  add(Operands::concat, {"values"}, {{"axis", KeyRule::renumber}}, {"concat"});
  return rules;
}

// The vector is complete before it becomes the const static, so row addresses hold for the rest of
// the program; rule_of and rules_of return them.
const std::vector<OpRule>& table() {
  static const std::vector<OpRule> rules = [] {
    std::vector<OpRule> all = onnx_rules();
    for (OpRule& rule : nnef_rules()) all.push_back(std::move(rule));
    return all;
  }();
  return rules;
}

// For an axis of -1, strict throws while lenient gives 2.
std::int64_t renumbered(std::int64_t axis, std::string_view name, AxisCheck check) {
  return check == AxisCheck::strict ? AxisMap::axis(axis, name) : AxisMap::axis_or_same(axis);
}

// A slice's axes renumbered, each with its begin and end entry, the triples ordered by axis.
void convert_slice_axes(Record& node, std::string_view name, AxisCheck check) {
  const IntList axes = node.at("axes").to_int_list();
  const IntList begin = node.at("begin").to_int_list();
  const IntList end = node.at("end").to_int_list();
  // Sorting the axes alone would pair them with the wrong bounds. Axes {1, 2} with begin {0, 5}
  // and end {2, 9} give the triples (3, 0, 2) and (1, 5, 9), then axes {1, 3}, begin {5, 0} and
  // end {9, 2}.
  std::vector<std::array<std::int64_t, 3>> triples;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    triples.push_back({renumbered(axes[i], name, check), checked_at(begin, static_cast<std::int64_t>(i), "slice begin"),
                       checked_at(end, static_cast<std::int64_t>(i), "slice end")});
  }
  // Triples with equal axes keep the order they had in the node.
  std::stable_sort(triples.begin(), triples.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  IntList new_axes, new_begin, new_end;
  for (const auto& [a, b, e] : triples) {
    new_axes.push_back(a);
    new_begin.push_back(b);
    new_end.push_back(e);
  }
  node.set("axes", new_axes);
  node.set("begin", new_begin);
  node.set("end", new_end);
}

}  // namespace

const OpRule* rule_of(Reader reader, std::string_view op) {
  // One index per reader: the clean-ups ask for every node they walk.
  using Index = std::unordered_map<std::string_view, const OpRule*>;
  static const std::array<Index, 2> indexes = [] {
    // The array has one slot per Reader value, indexed by the enumerator's number, so a new reader
    // needs a larger array.
    std::array<Index, 2> out;
    // emplace keeps the first row if a reader lists an operation twice.
    for (const OpRule& rule : table()) out[static_cast<std::size_t>(rule.reader)].emplace(rule.op, &rule);
    return out;
  }();
  const Index& index = indexes[static_cast<std::size_t>(reader)];
  const auto it = index.find(op);
  return it == index.end() ? nullptr : it->second;
}

std::vector<const OpRule*> rules_of(Reader reader) {
  std::vector<const OpRule*> out;
  for (const OpRule& rule : table()) {
    if (rule.reader == reader) out.push_back(&rule);
  }
  return out;
}

// Nothing marks a node as converted, so this must run once per node: a second run would permute
// the four-entry lists and renumber the axes again.
void convert_keys(const OpRule& rule, Record& node, std::string_view name, AxisCheck check) {
  for (const auto& [key, how] : rule.keys) {
    Value* value = node.get(key);
    if (value == nullptr) continue;
    switch (how) {
      case KeyRule::reorder: {
        const IntList entries = value->to_int_list();
        if (entries.size() == 4) *value = AxisMap::entries(entries);
        break;
      }
      case KeyRule::renumber:
        *value = renumbered(value->to_int(), name, check);
        break;
      case KeyRule::renumber_sorted:
      case KeyRule::renumber_in_order: {
        IntList axes = value->to_int_list();
        for (std::int64_t& a : axes) a = renumbered(a, name, check);
        // Axes {1, 3} become {3, 2}; the sorted rule stores {2, 3}, the in-order rule {3, 2}.
        if (how == KeyRule::renumber_sorted) std::sort(axes.begin(), axes.end());
        *value = axes;
        break;
      }
      // This rule is keyed on `axes` but rewrites three keys, so it takes the whole node rather
      // than `value`.
      case KeyRule::slice_axes:
        convert_slice_axes(node, name, check);
        break;
    }
  }
}

}  // namespace kestrova_qnf::nhwc_layout
