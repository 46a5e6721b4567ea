// Checked access to an ONNX node's fields and attributes, and tensors of five or more dimensions held as
// four.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/onnx_reader/importer_table.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

const std::string& name_at(const google::protobuf::RepeatedPtrField<std::string>& names, int k,
                           const onnx::NodeProto& node, const char* what) {
  // Only the range is checked. A name inside it may still be empty, which is how ONNX writes an
  // optional input or output that is left out, and it is returned as it is.
  if (k < 0 || k >= names.size()) {
    throw IndexError(
        fmt::format("{} has no {} {} ({} given)", node_label(node), what, k, names.size()));
  }
  return names.Get(k);
}

// Calls f(attribute) for every attribute named `name`, in stored order.
template <class F>
void for_each_attribute(const onnx::NodeProto& node, std::string_view name, F&& f) {
  for (const auto& a : node.attribute()) {
    if (a.name() == name) f(a);
  }
}

// A name stored more than once resolves to its last entry, since each match overwrites the one
// before. The pointer leads into `node` and is null when nothing matches.
const onnx::AttributeProto* last_attribute(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* found = nullptr;
  for_each_attribute(node, name, [&](const onnx::AttributeProto& a) { found = &a; });
  return found;
}

}  // namespace

const std::string& input_name(const onnx::NodeProto& node, int k) {
  return name_at(node.input(), k, node, "input");
}

const std::string& output_name(const onnx::NodeProto& node, int k) {
  return name_at(node.output(), k, node, "output");
}

// True only for an input that is both listed and named, so an optional input left out at the end
// and one left out in the middle (an empty name) both count as absent. Unlike input_name, it does
// not throw for an index out of range.
bool has_input(const onnx::NodeProto& node, int k) {
  return k >= 0 && k < node.input_size() && !node.input(k).empty();
}

Record& operand(ONNXImporter& reader, const onnx::NodeProto& node, int k) {
  return reader.nxgraph.node(input_name(node, k));
}

// The shape as the ONNX model states it: once hold_record has shortened a record, output_shape
// lacks the leading 1 and base_shape keeps the full list.
const IntList& shape_of(const Record& record) {
  if (const Value* base = record.get("base_shape")) return base->as_int_list();
  return record.at("output_shape").as_int_list();
}

std::string node_label(const onnx::NodeProto& node) {
  // A node without outputs is labelled by its own name, which then equals `output` and is printed
  // once.
  const std::string& output = node.output_size() > 0 ? node.output(0) : node.name();
  if (node.name().empty()) return fmt::format("{} node with output '{}'", node.op_type(), output);
  if (node.name() == output) return fmt::format("{} node '{}'", node.op_type(), output);
  return fmt::format("{} node '{}' (output '{}')", node.op_type(), node.name(), output);
}

void refuse_operand_shapes(const onnx::NodeProto& node, const std::string& cause) {
  throw ValueError(fmt::format("{}: {}; the model file is inconsistent", node_label(node), cause));
}

void refuse_empty_tensor(std::string_view tensor, std::string_view op, const IntList& dims) {
  throw ValueError(fmt::format(
      "Tensor '{}' ({} node) of shape [{}] holds no element; a converted model computes tensors of at least one "
      "element along every axis",
      tensor, op, fmt::join(dims, ", ")));
}

std::string node_at(const onnx::NodeProto& node, int index) {
  if (node.name().empty()) return fmt::format("node {} ({})", index, node.op_type());
  return fmt::format("node {} ({} '{}')", index, node.op_type(), node.name());
}

std::int64_t normalized_axis(const onnx::NodeProto& node, std::int64_t axis, std::int64_t rank) {
  // For rank 4 the accepted range is -4 to 3, with -1 giving 3; rank 0 accepts no axis.
  if (axis < -rank || axis >= rank) {
    throw ValueError(fmt::format("{}: axis {} is outside the {} dimensions of its input",
                                 node_label(node), axis, rank));
  }
  return axis < 0 ? axis + rank : axis;
}

IntList normalized_axes(const onnx::NodeProto& node, const IntList& axes, std::int64_t rank) {
  IntList out;
  out.reserve(axes.size());
  // Negative axes are resolved before the search for duplicates, so at rank 4 the list [-1, 3]
  // becomes [3, 3] and is refused. Sorting puts equal axes side by side for adjacent_find and
  // means the result is ascending, not in the order given; the message prints the axes as given.
  for (const std::int64_t a : axes) out.push_back(normalized_axis(node, a, rank));
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end()) {
    throw ValueError(fmt::format("{}: axes [{}] name a dimension twice", node_label(node),
                                 fmt::join(axes, ", ")));
  }
  return out;
}

std::int64_t attribute_int(const onnx::NodeProto& node, std::string_view name,
                           std::int64_t fallback) {
  const auto* a = last_attribute(node, name);
  return a ? a->i() : fallback;
}

double attribute_float(const onnx::NodeProto& node, std::string_view name, double fallback) {
  const auto* a = last_attribute(node, name);
  return a ? static_cast<double>(a->f()) : fallback;
}

std::string attribute_text(const onnx::NodeProto& node, std::string_view name,
                           std::string fallback) {
  const auto* a = last_attribute(node, name);
  if (!a) return fallback;
  // Only text from the model is checked; the fallback is returned above without this test.
  if (!valid_utf8(a->s())) {
    throw ValueError(fmt::format("Attribute '{}' of {} node '{}' is not valid UTF-8 text", name,
                                 node.op_type(), node.name()));
  }
  return a->s();
}

// Lays the stored entries over `defaults`, whose length is also the most entries accepted:
// defaults {1, 1} with a stored [2] give {2, 1}. A repeated attribute is applied entry by entry in
// stored order, so [3, 4] followed by [5] gives {5, 4}, where the last_attribute readers would see
// [5] alone.
IntList attribute_ints(const onnx::NodeProto& node, std::string_view name, IntList defaults) {
  for_each_attribute(node, name, [&](const onnx::AttributeProto& a) {
    for (int i = 0; i < a.ints_size(); ++i) {
      if (static_cast<std::size_t>(i) >= defaults.size()) {
        throw IndexError(fmt::format(
            "Attribute '{}' of {} node '{}' has {} entries, more than the {} it can take", name,
            node.op_type(), node.name(), a.ints_size(), defaults.size()));
      }
      defaults[static_cast<std::size_t>(i)] = a.ints(i);
    }
  });
  return defaults;
}

// Keeps an absent attribute (nullopt) apart from one stored with an empty list, and sets no limit
// on the number of entries.
std::optional<IntList> attribute_ints(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = last_attribute(node, name);
  if (!a) return std::nullopt;
  return IntList(a->ints().begin(), a->ints().end());
}

// The tensor belongs to `node` and must not be used after it is gone.
const onnx::TensorProto* attribute_tensor(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = last_attribute(node, name);
  return a ? &a->t() : nullptr;
}

// Exactly one leading 1 is dropped, and only above four dimensions: [1, 2, 3, 4, 5] is held as [2,
// 3, 4, 5], a six-dimensional shape as five, and [1, 3, 8, 8] stays whole.
bool held_as_fewer(const IntList& shape) { return shape.size() > 4 && shape.front() == 1; }

IntList held_shape(const IntList& shape) {
  return held_as_fewer(shape) ? IntList(shape.begin() + 1, shape.end()) : shape;
}

IntList model_form(const IntList& held) {
  // A list of four or fewer comes back unchanged, as it does not tell whether a 1 was dropped from
  // it; [2, 3, 4, 5, 6] becomes [1, 2, 3, 4, 5, 6].
  if (held.size() < 5) return held;
  IntList shape{1};
  shape.insert(shape.end(), held.begin(), held.end());
  return shape;
}

std::optional<std::int64_t> held_axis(const IntList& shape, std::int64_t axis) {
  // A negative axis counts from the end, so dropping the first dimension does not move it. For [1,
  // 2, 3, 4, 5], axis 2 becomes 1, while axis 0 has no place in the held shape and gives nullopt.
  if (axis < 0 || !held_as_fewer(shape)) return axis;
  if (axis == 0) return std::nullopt;
  return axis - 1;
}

// The way back from held_axis: base_shape on the record is the sign that its axes lie one lower
// than the model's.
std::int64_t model_axis(const Record& record, std::int64_t axis) {
  return axis >= 0 && record.contains("base_shape") ? axis + 1 : axis;
}

// For lists with one entry per dimension: the entry of the dropped dimension goes and the others
// keep their values. An empty list stays empty.
IntList held_entries(const IntList& shape, const IntList& entries) {
  if (!held_as_fewer(shape) || entries.empty()) return entries;
  return IntList(entries.begin() + 1, entries.end());
}

void same_shape_as(const Record& x, Record& keys) {
  keys.set("output_shape", x.at("output_shape"));
  // Without base_shape the copy would pass for an unshortened tensor, and shape_of and model_axis
  // would answer differently for it than for `x`.
  if (const Value* base = x.get("base_shape")) keys.set("base_shape", *base);
}

bool hold_record(Record& record, const std::string& name) {
  // Makes a second call harmless. A shape [1, 1, 2, 3, 4, 5] is held as [1, 2, 3, 4, 5], which
  // would itself qualify and lose another 1.
  if (record.contains("base_shape")) return true;
  const Value* given = record.get("output_shape");
  if (given == nullptr || !given->is_int_list() || !held_as_fewer(given->as_int_list())) return false;
  // A copy, because output_shape is overwritten below while the full shape is still needed.
  const IntList shape = given->as_int_list();
  const IntList held = held_shape(shape);
  // A grid of one scale per index of an axis goes with that axis (a grid of one scale keeps
  // its axis number, which means nothing for it).
  const Value* scale = record.get("quant_scale");
  const Value* axis = record.get("quant_axis");
  if (axis != nullptr && axis->is_int() && scale != nullptr && scale->is_array() && scale->as_array().size() > 1) {
    // This comes before the first change to the record, so a refusal leaves it as it was. Scales
    // along axis 0 cannot follow a dimension that is dropped.
    const std::optional<std::int64_t> held_at = held_axis(shape, axis->as_int());
    if (!held_at) {
      throw ValueError(fmt::format("Tensor '{}' of shape [{}] is stored on a grid of {} scales along its leading 1",
                                   name, fmt::join(shape, ", "), scale->as_array().size()));
    }
    record.set("quant_axis", *held_at);
  }
  if (const Value* payload = record.get("np_tensor"); payload != nullptr && payload->is_array() &&
                                                       payload->as_array().shape() == shape) {
    // Dropping a 1 leaves the element count and order alone, so a reshape is enough. A payload
    // whose shape differs from the full one is not touched.
    record.set("np_tensor", reshape(payload->as_array(), held));
  }
  record.set("base_shape", shape);
  record.set("output_shape", held);
  return true;
}

void hold_result(Record& record, const std::string& name) {
  const Value* shape = record.get("output_shape");
  if (shape == nullptr || !shape->is_int_list() || shape->as_int_list().size() < 5) return;
  if (hold_record(record, name)) return;
  // Reached with five or more dimensions and a first extent other than 1. An extent of 0 passes
  // here without an error and the record keeps its full shape.
  if (shape->as_int_list().front() != 0) throw ValueError(ONNXImporter::fill(ONNXImporter::kFiveDimMessage, name));
}

// Run after an importer has added its nodes, `added` being their number: shortens the results,
// then the helper nodes in front of them, and last refuses operands that are still in five or more
// dimensions.
void hold_results(ONNXImporter& reader, const onnx::NodeProto& node, std::size_t added) {
  Graph& g = reader.nxgraph;
  // The results first, so that a refusal names the model's tensor rather than a node the
  // importer made in front of it.
  std::size_t results = 0;
  for (const auto& out : node.output()) {
    if (out.empty()) continue;
    if (Record* r = g.find_node(out)) {
      hold_result(*r, out);
      ++results;
    }
  }
  // The nodes the importer made besides its results lie in front of them, back to its
  // operands (an importer adds few).
  if (added > results) {
    // The operands bound the walk, so nodes that earlier importers made are not visited. The set
    // holds views of the names in `node`, which outlives it.
    const std::unordered_set<std::string_view> operands(node.input().begin(), node.input().end());
    // Starting with the outputs, which were dealt with above, keeps the walk from handling them
    // again when one result feeds another.
    std::vector<std::string> seen(node.output().begin(), node.output().end());
    std::vector<std::string> pending;
    for (const auto& out : node.output()) {
      if (!out.empty() && g.has_node(out)) {
        for (auto& before : g.predecessors(out)) pending.push_back(std::move(before));
      }
    }
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      // A node can be reached along several paths; it is handled on the first visit only, which
      // also ends the walk if the paths meet.
      if (operands.count(name) != 0 || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      hold_result(g.node(name), name);
      for (auto& before : g.predecessors(name)) pending.push_back(std::move(before));
    }
  }
  // An operand passes if it has fewer than five dimensions, was shortened already (base_shape),
  // has a first extent of 0, or has no integer-list shape to judge.
  for (const auto& in : node.input()) {
    if (in.empty()) continue;
    const Record* x = g.find_node(in);
    const Value* shape = x != nullptr ? x->get("output_shape") : nullptr;
    if (shape == nullptr || !shape->is_int_list() || shape->as_int_list().size() < 5 ||
        shape->as_int_list().front() == 0 || x->contains("base_shape")) {
      continue;
    }
    throw ValueError(fmt::format(
        "{} {} reads '{}' of shape [{}]: a tensor of five or more dimensions converts only where its first extent "
        "is 1",
        ONNXImporter::fill(ONNXImporter::kFiveDimMessage, output_name(node, 0)), node_label(node), in,
        fmt::join(shape->as_int_list(), ", ")));
  }
}

}  // namespace kestrova_qnf::onnx_reader
