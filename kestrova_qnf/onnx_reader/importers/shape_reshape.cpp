// Reshape, Flatten, Squeeze and Unsqueeze become "reshape" nodes; a constant operand is
// reshaped at once, and a quantised one's grid goes along (a grid of one scale per index of an
// axis to the axis of the result that holds it; refused where the node splits or merges that
// axis). Shapes and axes count every dimension of the operand, also the leading 1 of a tensor
// held as four.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// A target the input's entries do not fill (the counts differ, or no entry is left for a
// -1), or an entry below -1: refused naming the input and both shapes.
[[noreturn]] void improper_reshape(const onnx::NodeProto& node, const IntList& in_shape, const IntList& target) {
  refuse_operand_shapes(node, fmt::format("Improper Reshape of its input '{}' of shape [{}] to [{}]",
                                          input_name(node, 0), fmt::join(in_shape, ", "), fmt::join(target, ", ")));
}

// The product of the entries; an open (negative) entry makes the product open (-1).
std::int64_t extent_product(IntList::const_iterator first, IntList::const_iterator last) {
  std::int64_t product = 1;
  bool open = false;
  for (auto it = first; it != last; ++it) {
    if (*it < 0) {
      open = true;
    } else {
      product = checked_mul(product, *it, "Shape product");
    }
  }
  return open ? -1 : product;
}

// The target of a Reshape with its 0 entries copying the input's entry at the same position
// and its -1 entry (one at most) taking what the other entries leave.
IntList resolve_reshape(const onnx::NodeProto& node, const IntList& in_shape, const IntList& target) {
  // ONNX infers one entry at most: a second -1 would be left open.
  if (std::count(target.begin(), target.end(), -1) > 1) {
    throw ValueError(fmt::format("Reshape node '{}': the target shape [{}] holds more than one -1 (ONNX infers "
                                 "one entry of a target at most)",
                                 output_name(node, 0), fmt::join(target, ", ")));
  }
  std::int64_t volume = 1;
  bool in_known = true;
  for (const std::int64_t d : in_shape) {
    if (d < 0) {
      in_known = false;
    } else {
      volume = checked_mul(volume, d, "Reshape volume");
    }
  }
  std::int64_t known = 1;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const std::int64_t t = target[i];
    if (t > 0) {
      known = checked_mul(known, t, "Reshape target");
    } else if (t == 0) {
      // A 0 copies the input's entry at its position: one past the input's rank has none.
      if (i >= in_shape.size()) {
        throw IndexError(fmt::format("Reshape node '{}': entry {} of its target [{}] copies the input's entry there, "
                                     "and its input '{}' of shape [{}] has {} dimensions",
                                     output_name(node, 0), i, fmt::join(target, ", "), input_name(node, 0),
                                     fmt::join(in_shape, ", "), in_shape.size()));
      }
      const std::int64_t copied = in_shape[i];
      if (copied > 0) known = checked_mul(known, copied, "Reshape target");
    } else if (t != -1) {
      improper_reshape(node, in_shape, target);
    }
  }
  if (volume % known != 0) improper_reshape(node, in_shape, target);
  const std::int64_t inferred = volume / known;

  IntList shape(target.size());
  bool inferred_used = false;
  bool out_known = true;
  for (std::size_t i = target.size(); i-- > 0;) {
    const std::int64_t t = target[i];
    if (t == 0) {
      shape[i] = in_shape[i];
    } else if (t == -1 && !inferred_used) {
      shape[i] = inferred;
      inferred_used = true;
    } else {
      shape[i] = t;
    }
    if (shape[i] < 0) out_known = false;
  }
  if (in_known && out_known && extent_product(shape.begin(), shape.end()) != volume) {
    improper_reshape(node, in_shape, target);
  }
  return shape;
}

// The axes of a Squeeze or Unsqueeze: the payload of input 1 when the node has one (opset
// 13 and later), else the "axes" attribute; nothing when neither is given.
std::optional<IntList> listed_axes(ONNXImporter& reader, const onnx::NodeProto& node) {
  if (has_input(node, 1)) return constant_ints(reader, node, 1, "axes");
  auto axes = attribute_ints(node, "axes");
  if (axes && axes->empty()) return std::nullopt;
  return axes;
}

// Adds the "reshape" node of `shape` (the model's shape of the result) over input 0, with its
// edge. The operand's grid passes through (move_quant_grid). A constant operand gives the
// node its values in the new shape.
void add_reshape(ONNXImporter& reader, const onnx::NodeProto& node, const IntList& shape) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  std::optional<NdArray> fold;
  if (x.contains("np_tensor")) {
    if (std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; })) {
      improper_reshape(node, shape_of(x), shape);
    }
    fold = reshape(full_payload(x), shape);
  }
  Record keys{{"op", "reshape"},
              {"input", x_name},
              {"datatype", x.at("datatype")},
              {"format", "none"},
              {"output_shape", shape}};
  Record& record = model_graph::add_node_with_operands(reader.nxgraph, name, keys, {x_name});
  // The operand's grid, along the axis of the result that holds its axis' entries.
  const IntList in_shape = shape_of(x);
  move_quant_grid(node, x, in_shape, record, shape,
                  [&](std::int64_t axis) { return reshaped_axis(in_shape, shape, axis); });
  if (fold) store_payload(record, *fold);
}

}  // namespace

void import_Reshape(ONNXImporter& reader, const onnx::NodeProto& node) {
  const IntList in_shape = shape_of(operand(reader, node, 0));
  const IntList target = constant_ints(reader, node, 1, "shape");
  add_reshape(reader, node, resolve_reshape(node, in_shape, target));
}

void import_Flatten(ONNXImporter& reader, const onnx::NodeProto& node) {
  const IntList in_shape = shape_of(operand(reader, node, 0));
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  std::int64_t axis = attribute_int(node, "axis", 1);
  // ONNX lets the axis be the rank itself (everything before it).
  if (axis != rank) axis = normalized_axis(node, axis, rank);
  const auto split = in_shape.begin() + axis;
  add_reshape(reader, node,
              {extent_product(in_shape.begin(), split), extent_product(split, in_shape.end())});
}

void import_Squeeze(ONNXImporter& reader, const onnx::NodeProto& node) {
  const IntList in_shape = shape_of(operand(reader, node, 0));
  const auto rank = static_cast<std::int64_t>(in_shape.size());
  IntList axes;
  if (auto listed = listed_axes(reader, node)) {
    axes = normalized_axes(node, *listed, rank);
  } else {
    for (std::int64_t i = 0; i < rank; ++i) {
      if (in_shape[static_cast<std::size_t>(i)] == 1) axes.push_back(i);
    }
  }
  IntList shape;
  for (std::int64_t i = 0; i < rank; ++i) {
    const std::int64_t d = in_shape[static_cast<std::size_t>(i)];
    if (!std::binary_search(axes.begin(), axes.end(), i)) {
      shape.push_back(d);
    } else if (d != 1 && d != -1) {
      refuse_operand_shapes(node, fmt::format("its input '{}' of shape [{}] has {} entries on axis {}, which it "
                                              "squeezes (an axis of one entry)",
                                              input_name(node, 0), fmt::join(in_shape, ", "), d, i));
    }
  }
  add_reshape(reader, node, shape);
}

void import_Unsqueeze(ONNXImporter& reader, const onnx::NodeProto& node) {
  const Record& x = operand(reader, node, 0);
  IntList shape = shape_of(x);
  // The axes number the result of the rank the model gives the operand: a scalar constant,
  // which the reader holds as [1], has none (model_rank). Every other operand, one the reader
  // computed at import (a picked entry of a Shape, or an Unsqueeze of a scalar) included, has
  // the rank of its own shape.
  if (model_rank(reader, input_name(node, 0)) == 0) shape.clear();
  const IntList listed = listed_axes(reader, node).value_or(IntList{});
  const IntList axes = normalized_axes(node, listed,
                                       checked_add(static_cast<std::int64_t>(shape.size()),
                                                   static_cast<std::int64_t>(listed.size())));
  for (const std::int64_t a : axes) shape.insert(shape.begin() + a, 1);
  add_reshape(reader, node, shape);
}

}  // namespace kestrova_qnf::onnx_reader
