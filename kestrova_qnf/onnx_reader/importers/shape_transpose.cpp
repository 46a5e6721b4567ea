// Transpose becomes a "transpose" node: output axis k is input axis axes[k]. The layout
// letters follow the permutation, and so does the axis of a grid of one scale per index of an
// axis; a constant operand is permuted at once.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <numeric>

#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// The "perm" attribute, or the reversed axes that ONNX takes without one. Anything but a
// permutation of the operand's axes is a ValueError.
IntList permutation(const onnx::NodeProto& node, const IntList& in_shape) {
  const std::size_t rank = in_shape.size();
  IntList perm(rank);
  std::iota(perm.rbegin(), perm.rend(), 0);
  if (auto given = attribute_ints(node, "perm")) {
    if (given->size() != rank) {
      refuse_operand_shapes(node, fmt::format("its perm [{}] permutes {} axes, and its input '{}' has the shape [{}]",
                                              fmt::join(*given, ", "), given->size(), input_name(node, 0),
                                              fmt::join(in_shape, ", ")));
    }
    IntList sorted = *given;
    std::sort(sorted.begin(), sorted.end());
    IntList identity(rank);
    std::iota(identity.begin(), identity.end(), 0);
    if (sorted != identity) {
      throw ValueError(fmt::format(
          "Transpose node '{}': perm [{}] is not a permutation of the {} axes of its input",
          output_name(node, 0), fmt::join(*given, ", "), rank));
    }
    perm = std::move(*given);
  }
  return perm;
}

// The operand's layout letters in the order of the permutation; "none", and a layout that
// does not name every axis, give "none".
std::string permuted_format(const std::string& format, const IntList& perm) {
  if (format == "none" || format.size() != perm.size()) return "none";
  std::string out;
  for (const std::int64_t a : perm) out += format[static_cast<std::size_t>(a)];
  return out;
}

// The permutation as the layer reads its operand held as four, where the result is held so
// too (its first extent is 1). Result axis k takes input axis perm[k] (k from 1): the
// operand's leading 1, which the held operand lacks, stands where perm names it, and the
// input axis that becomes the result's leading 1 (of extent 1 too) takes its place.
IntList held_permutation(const IntList& perm) {
  IntList held;
  for (auto it = perm.begin() + 1; it != perm.end(); ++it) held.push_back((*it == 0 ? perm.front() : *it) - 1);
  return held;
}

}  // namespace

void import_Transpose(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  // The permutation names the axes of the operand as the model gives it (none of a scalar).
  const std::string x_name = operand_at_model_rank(reader, input_name(node, 0));
  const Record& x = reader.nxgraph.node(x_name);
  const IntList& in_shape = shape_of(x);
  const IntList perm = permutation(node, in_shape);
  IntList shape;
  for (const std::int64_t a : perm) shape.push_back(in_shape[static_cast<std::size_t>(a)]);
  std::optional<NdArray> fold;
  if (x.contains("np_tensor")) fold = transpose(full_payload(x), perm);

  Record keys{{"op", "transpose"},
              {"input", x_name},
              {"axes", perm},
              {"datatype", x.at("datatype")},
              {"format", permuted_format(x.at("format").as_text(), perm)},
              {"output_shape", shape}};
  // An operand held as four gives a result of its rank: held as four, or refused by the walk.
  if (held_as_fewer(in_shape) && held_as_fewer(shape)) {
    keys.set("base_axes", perm);
    keys.set("axes", held_permutation(perm));
  }
  Record& record = model_graph::add_node_with_operands(reader.nxgraph, name, keys, {x_name});
  // A grid along an axis goes with it: input axis a is the result's axis k where perm[k] = a.
  move_quant_grid(node, x, in_shape, record, shape, [&](std::int64_t axis) -> std::optional<std::int64_t> {
    if (axis < 0) axis += static_cast<std::int64_t>(perm.size());
    const auto at = std::find(perm.begin(), perm.end(), axis);
    if (at == perm.end()) return std::nullopt;
    return static_cast<std::int64_t>(at - perm.begin());
  });
  if (fold) store_payload(record, *fold);
}

}  // namespace kestrova_qnf::onnx_reader
