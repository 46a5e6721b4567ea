// Importers of the TFLite shape and layout operators: the family table and shared helpers.
#include "kestrova_qnf/tflite_reader/importers/shape.hpp"

#include "kestrova_qnf/core/checked_math.hpp"

#include <algorithm>

namespace kestrova_qnf::tflite_reader {

// Maps the operator names of the shape family to the functions that import them, and defines the
// helpers those functions share. One group of helpers reads and checks: data_input, the integer
// readers and operator_axis turn operands and options into shapes, values and axes, and throw on a
// bad axis. The other group, add_folded_node, add_inner_node and add_slice_and_reshape, changes
// the graph. An importer has to finish with the first group, and with its fold, before it calls
// the second, since nothing here takes a node out again after a failure.
ImporterTable shape_importers() {
  return {{"CONCATENATION", &import_CONCATENATION},
          {"RESHAPE", &import_RESHAPE},
          {"SQUEEZE", &import_SQUEEZE},
          {"EXPAND_DIMS", &import_EXPAND_DIMS},
          {"TRANSPOSE", &import_TRANSPOSE},
          {"PACK", &import_PACK},
          {"UNPACK", &import_UNPACK},
          {"SPLIT", &import_SPLIT},
          {"SPLIT_V", &import_SPLIT_V},
          {"SLICE", &import_SLICE},
          {"STRIDED_SLICE", &import_STRIDED_SLICE},
          {"MEAN", &import_MEAN},
          {"SHAPE", &import_SHAPE},
          {"FILL", &import_FILL}};
}

namespace shape_ops {

std::int64_t add(std::int64_t a, std::int64_t b) { return checked_add(a, b, "Shape arithmetic"); }
std::int64_t sub(std::int64_t a, std::int64_t b) { return checked_sub(a, b, "Shape arithmetic"); }
std::int64_t mul(std::int64_t a, std::int64_t b) { return checked_mul(a, b, "Shape arithmetic"); }

DataInput data_input(TFLiteImporter& reader, const tflite_schema::Operator& op, std::size_t k) {
  DataInput in{reader.input_name(op, k), {}, std::nullopt};
  const Record& node = reader.nxgraph.node(in.name);
  in.shape = output_shape_of(node);
  if (TFLiteImporter::is_constant(node)) in.value = node.at("np_tensor").as_array();
  // A scalar constant sits in the graph with shape [1]. Here its shape becomes [] and its value an
  // array of rank 0 with the same one element, so that axis and rank checks see the model's rank.
  // The branch relies on held_scalar being true of constants only, as it dereferences in.value.
  if (reader.held_scalar(op, k)) {
    in.shape.clear();
    in.value = reshape(*in.value, {});
  }
  return in;
}

IntList int_values(const TFLiteImporter& reader, const std::string& node) {
  return reader.constant_value(node).to_ints();
}

IntList list_operand(const TFLiteImporter& reader, const tflite_schema::Operator& op, std::size_t k) {
  return reader.constant_list(op, k).to_ints();
}

std::int64_t first_int(const TFLiteImporter& reader, const std::string& node) {
  return reader.constant_value(node).get_int(0);
}

IntList all_axes(std::size_t rank) {
  IntList axes(rank);
  for (std::size_t i = 0; i < rank; ++i) axes[i] = static_cast<std::int64_t>(i);
  return axes;
}

std::string shape_text(const IntList& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(shape[i]);
  }
  return text + "]";
}

// With shape [2, 3] and extra 1 the rank is 3, so the range is [-3, 2] and axis -1 becomes 2. The
// error text gives the input's own rank, 2 here, beside that wider range. A scalar input without
// extra has an empty range, so no axis passes.
std::int64_t operator_axis(const TFLiteImporter& reader, const tflite_schema::Operator& op, std::string_view what,
                           std::int64_t axis, const IntList& shape, std::string_view of, std::int64_t extra) {
  const std::int64_t rank = static_cast<std::int64_t>(shape.size()) + extra;
  if (axis < -rank || axis >= rank) {
    throw ValueError(reader.describe(op) + ": " + std::string(what) + " " + std::to_string(axis) +
                     " is out of range for " + std::string(of) + " " + shape_text(shape) + " of rank " +
                     std::to_string(shape.size()) + " (the range is [" + std::to_string(-rank) + ", " +
                     std::to_string(rank - 1) + "])");
  }
  return axis < 0 ? axis + rank : axis;
}

// The message is thrown as given, so a caller that wants the operator named has to put its name
// in.
std::string constant_operand(TFLiteImporter& reader, const tflite_schema::Operator& op,
                             std::size_t k, const std::string& message) {
  std::string name = reader.input_name(op, k);
  if (!TFLiteImporter::is_constant(reader.nxgraph.node(name))) throw ValueError(message);
  return name;
}

// The caller gives begin, end and strides one entry per axis, since axes always lists all of 0 to
// rank - 1.
Record slice_keys(const std::string& input, std::size_t rank, const IntList& begin,
                  const IntList& end, const std::optional<IntList>& strides, DType datatype,
                  const IntList& shape) {
  Record keys{{"op", "slice"}, {"input", input}, {"axes", all_axes(rank)}, {"begin", begin},
              {"end", end}};
  // Set before datatype and output_shape because the order in which keys are set is the order in
  // which keys() lists them.
  if (strides) keys.set("strides", *strides);
  keys.set("datatype", datatype);
  keys.set("output_shape", shape);
  return keys;
}

// A folded node keeps its operator keys and its operand edges; the constant is stored beside them.
// The fold goes on last, once add_output_node has made the node.
Record& add_folded_node(TFLiteImporter& reader, const OutputTensor& out, const Record& keys,
                        const std::vector<std::string>& operands,
                        const std::optional<Folded>& fold) {
  Record& node = reader.add_output_node(out, keys, operands);
  if (fold) fold->store_on(node);
  return node;
}

void add_inner_node(TFLiteImporter& reader, const std::string& name, const Record& keys,
                    const std::vector<std::string>& operands,
                    const tflite_schema::Tensor& quantized_like) {
  model_graph::add_node_with_operands(reader.nxgraph, name, keys, operands);
  // Comes after the node is added, because the copy finds its target by name.
  reader.copy_quantization(quantized_like, name);
}

void add_slice_and_reshape(TFLiteImporter& reader, const OutputTensor& out,
                           const std::string& input, const Record& slice, DType datatype,
                           const IntList& shape, const std::optional<Folded>& fold) {
  // The slice is added first, as the reshape names it as its operand. Only the reshape receives
  // the fold; the slice stays a plain operation.
  const std::string slice_name = reader.unique_name(out.name + "_ks_slice");
  add_inner_node(reader, slice_name, slice, {input}, *out.tensor);
  add_folded_node(reader, out,
                  Record{{"op", "reshape"},
                         {"input", slice_name},
                         {"datatype", datatype},
                         {"format", "none"},
                         {"output_shape", shape}},
                  {slice_name}, fold);
}

NdArray cut(const NdArray& data, const IntList& begin, const IntList& end) {
  // Checked before the loop, which indexes end by the positions of begin. An array of rank 0 takes
  // two empty lists.
  if (begin.size() != end.size() || static_cast<std::int64_t>(begin.size()) != data.ndim()) {
    throw IndexError("A cut of an array of shape " + shape_text(data.shape()) + " needs " +
                     std::to_string(data.ndim()) + " begin and end entries, got " +
                     std::to_string(begin.size()) + " and " + std::to_string(end.size()));
  }
  std::vector<SliceSpec> specs;
  // For an array of shape [4, 5], begin [1, 0] and end [3, 5] keep rows 1 and 2 whole, a result of
  // shape [2, 5].
  for (std::size_t k = 0; k < begin.size(); ++k) specs.push_back({begin[k], end[k], 1});
  return slice(data, specs);
}

}  // namespace shape_ops
}  // namespace kestrova_qnf::tflite_reader
