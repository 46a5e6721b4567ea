// ReduceMean: a "reduce_mean" node, or a reshape when only a leading 1 is reduced.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

// Axes come from the "axes" attribute, or (operator set 18) from a constant second input;
// without either, or with an empty list, every axis is reduced, unless "noop_with_empty_axes"
// asks for none. Axes count every dimension of the input, also the leading 1 of a tensor held
// as four; the node's `axes` number the dimensions of its input's `output_shape`, and its
// `output_shape` is the model's shape of the result. Reducing nothing but the leading 1 is a
// reshape. A reduction over
// no axes (noop_with_empty_axes, or every axis of a scalar, which has none) is its input
// itself, whatever keepdims says (forward_operand).
void import_ReduceMean(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string in_name = operand_at_model_rank(reader, input_name(node, 0));
  const Record& in = reader.nxgraph.node(in_name);
  const IntList& in_shape = shape_of(in);
  const auto rank = static_cast<std::int64_t>(in_shape.size());

  std::optional<IntList> given = attribute_ints(node, "axes");
  if (!given) {
    if (const Record* axes = optional_operand(reader, node, 1)) {
      if (!axes->contains("np_tensor")) {
        throw ValueError(fmt::format("{}: its axes input '{}' is not a constant", node_label(node),
                                     input_name(node, 1)));
      }
      given = axes->at("np_tensor").as_array().to_ints();
    }
  }
  IntList axes;
  if (given && !given->empty()) {
    axes = normalized_axes(node, *given, rank);
  } else if (attribute_int(node, "noop_with_empty_axes", 0) == 0) {
    for (std::int64_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  if (axes.empty()) {
    forward_operand(reader, name, in_name);
    return;
  }
  const bool keep_dims = attribute_int(node, "keepdims", 1) != 0;

  IntList out_shape = in_shape;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    if (keep_dims) {
      out_shape[static_cast<std::size_t>(*it)] = 1;
    } else {
      out_shape.erase(out_shape.begin() + *it);
    }
  }
  // The axes of the input as the graph holds it. The layer's result holds its values in the
  // order the model's result does, whatever shape the walk holds that in (a reduction's
  // result takes any shape of its element count).
  IntList held_axes;
  for (const std::int64_t a : axes) {
    if (const std::optional<std::int64_t> held = held_axis(in_shape, a)) held_axes.push_back(*held);
  }
  Graph& g = reader.nxgraph;
  if (held_axes.empty()) {
    // Only the leading 1 of a tensor held as four: the same values in another shape.
    model_graph::add_node_with_operands(g, name,
                                        Record{{"op", "reshape"},
                                               {"input", in_name},
                                               {"datatype", in.at("datatype")},
                                               {"format", "none"},
                                               {"output_shape", std::move(out_shape)}},
                                        {in_name});
    return;
  }
  const bool four = keep_dims && rank == 4;
  model_graph::add_node_with_operands(g, name,
                                      Record{{"op", "mean_reduce"},
                                             {"input", in_name},
                                             {"axes", held_axes},
                                             {"keep_dims", keep_dims},
                                             {"datatype", in.at("datatype")},
                                             {"format", four ? in.at("format") : Value("none")},
                                             {"output_shape", std::move(out_shape)}},
                                      {in_name});
}

}  // namespace kestrova_qnf::onnx_reader
