// Gather becomes a constant, or a slice that picks one entry of an axis (a 1-D index of one
// entry), followed by a reshape that drops the axis (a scalar index).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/shape_slice_split.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// An index must name an entry of the axis (counting back from its end where negative); an
// axis of unknown extent takes any.
void check_index(const std::string& label, std::int64_t index, std::int64_t axis, const IntList& in_shape,
                 const std::string& x_name) {
  const std::int64_t d = in_shape[static_cast<std::size_t>(axis)];
  if (d >= 0 && (index < -d || index >= d)) {
    throw IndexError(fmt::format("{}: index {} is out of range for axis {} of size {} of its input '{}' "
                                 "of shape [{}]",
                                 label, index, axis, d, x_name, fmt::join(in_shape, ", ")));
  }
}

}  // namespace

void import_Gather(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = operand(reader, node, 0);
  const Record& indices = operand(reader, node, 1);
  const Value datatype = x.at("datatype");
  std::int64_t axis = attribute_int(node, "axis", 0);
  if (!indices.contains("np_tensor")) {
    throw ValueError(fmt::format("{}: its indices '{}' are computed by the model, not a constant",
                                 node_label(node), input_name(node, 1)));
  }
  // The index has the rank the model gives it: a scalar index (held as [1]) drops the axis.
  const bool scalar_index = model_rank(reader, input_name(node, 1)) == 0;
  const NdArray index_values = scalar_index ? reshape(full_payload(indices), {}) : full_payload(indices);
  const IntList picks = index_values.to_ints();

  if (x.contains("np_tensor")) {
    const NdArray data = full_payload(x);
    axis = normalized_axis(node, axis, data.ndim());
    for (const std::int64_t p : picks) check_index(node_label(node), p, axis, IntList(data.shape()), x_name);
    // ONNX's result shape: the data's, with the indices' shape in place of the axis.
    Shape shape(data.shape().begin(), data.shape().begin() + axis);
    shape.insert(shape.end(), index_values.shape().begin(), index_values.shape().end());
    shape.insert(shape.end(), data.shape().begin() + axis + 1, data.shape().end());
    const NdArray result = reshape(take(data, picks, axis), shape);
    reader.nxgraph.add_node(name, Record{{"op", "constant"},
                                         {"datatype", datatype},
                                         {"output_shape", IntList(shape)},
                                         {"format", "none"},
                                         {"np_tensor", result}});
    return;
  }

  const IntList in_shape = shape_of(x);
  axis = normalized_axis(node, axis, static_cast<std::int64_t>(in_shape.size()));
  const auto ax = static_cast<std::size_t>(axis);
  // The index's own rank decides the result's: a scalar index drops the axis, a 1-D index
  // of one entry keeps it with extent 1 (ONNX puts the index's shape in place of the axis).
  const IntList& index_shape = shape_of(indices);
  if ((!scalar_index && index_shape != IntList{1}) || picks.size() != 1) {
    throw ValueError(fmt::format(
        "{}: it picks {} entries ([{}]) of axis {} of a computed tensor; the converter imports "
        "the pick of one entry only",
        node_label(node), picks.size(), fmt::join(index_shape, ", "), axis));
  }
  std::int64_t p = picks.front();
  const std::int64_t d = in_shape[ax];
  check_index(node_label(node), p, axis, in_shape, x_name);
  if (p < 0 && d >= 0) p += d;
  if (p < 0) {
    throw IndexError(fmt::format("{}: index {} counts back from the end of axis {} of its input '{}', "
                                 "whose extent is unknown",
                                 node_label(node), p, axis, x_name));
  }
  std::vector<Cut> cuts;
  for (const std::int64_t e : in_shape) cuts.push_back(whole(e));
  cuts[ax] = Cut{p, p + 1, 1, 1};
  if (!scalar_index) {
    // The slice is the result: the axis stays, of extent 1.
    add_slice(reader, name, x_name, cuts, false, "none");
    return;
  }
  const std::string slice_name =
      model_graph::unique_node_name(reader.nxgraph, name + "_slice", reader.model_tensor_names());
  add_slice(reader, slice_name, x_name, cuts, false, "none");
  IntList out_shape = in_shape;
  out_shape.erase(out_shape.begin() + axis);
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "reshape"},
                                             {"input", slice_name},
                                             {"datatype", datatype},
                                             {"format", "none"},
                                             {"output_shape", out_shape}},
                                      {slice_name});
}

}  // namespace kestrova_qnf::onnx_reader
