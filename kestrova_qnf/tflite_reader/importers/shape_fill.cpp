// SHAPE and FILL become "constant" nodes computed at import, with no edges. A SHAPE result
// has no quantisation parameters; a FILL result has those of its value (below).
#include <cstring>

#include "kestrova_qnf/tflite_reader/importers/shape.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace shape_ops;

namespace {

void add_constant_node(TFLiteImporter& reader, const OutputTensor& out, DType datatype,
                       const IntList& shape, const NdArray& value) {
  reader.nxgraph.add_node(out.name, Record{{"op", "constant"},
                                           {"datatype", datatype},
                                           {"output_shape", shape},
                                           {"np_tensor", value}});
  reader.map_tensor(out.index, out.name);
}

// An array of `shape` holding `value` converted to `datatype` everywhere. The shape comes
// from the model: its size is checked against the array size bound before allocation.
NdArray filled(const std::string& node, DType datatype, const IntList& shape,
               const NdArray& value) {
  if (!datatype.is_numeric()) {
    throw TypeError("Cannot fill node " + node + ": element type " + datatype.name() +
                    " holds no numbers");
  }
  try {
    checked_numel(shape, datatype.itemsize());
  } catch (const ValueError& e) {
    throw ValueError("Cannot fill node " + node + " with shape " + shape_text(shape) + ": " +
                     e.what());
  }
  NdArray out = NdArray::zeros(datatype, shape);
  const NdArray one = astype(slice(reshape(value, {-1}), {SliceSpec{0, 1, 1}}), datatype);
  const std::size_t width = datatype.itemsize();
  auto* dst = static_cast<std::byte*>(out.raw_data());
  for (std::int64_t i = 0; i < out.size(); ++i) {
    std::memcpy(dst + static_cast<std::size_t>(i) * width, one.raw_data(), width);
  }
  return out;
}

}  // namespace

void import_SHAPE(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  // (A scalar, held as [1], has no dimension.)
  const IntList input_shape = data_input(reader, op).shape;
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  add_constant_node(reader, out, datatype, {static_cast<std::int64_t>(input_shape.size())},
                    NdArray::from_ints(datatype, input_shape));
}

void import_FILL(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  // Empty dimensions (shape [0]) give a scalar.
  const bool no_dims = reader.empty_input(op, 0);
  const std::string dims_name = no_dims ? std::string() : reader.input_name(op, 0);
  reader.input_name(op, 1);  // both operands are looked up before anything is read
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  IntList shape;
  if (no_dims || TFLiteImporter::is_constant(reader.nxgraph.node(dims_name))) {
    shape = list_operand(reader, op, 0);
  } else {
    // The dimensions are computed by the model: the recorded shape is taken where it is
    // fully known and has as many entries as the dimensions operand holds.
    shape = reader.recorded_output_shape(op, out);
    const IntList dims_shape = output_shape_of(reader.nxgraph.node(dims_name));
    if (dims_shape.size() != 1 || dims_shape[0] != static_cast<std::int64_t>(shape.size())) {
      throw ValueError(reader.describe(op) + ": the output shape the model records, " +
                       shape_text(shape) + ", does not have the entries its dimensions operand '" +
                       dims_name + "' " + shape_text(dims_shape) + " gives");
    }
    reader.warn_calc(op, shape,
                     "its dimensions operand '" + dims_name +
                         "' is computed by the model; the recorded shape has its rank");
  }
  const std::string value_name = constant_operand(
      reader, op, 1, TFLiteImporter::fill("Unable to calculate fill value for node %s.", out.name));
  const NdArray& value = reader.constant_value(value_name);
  if (value.size() == 0) {
    throw IndexError("The fill value of node " + out.name + " holds no entries");
  }
  reader.check_array_shape(op, shape, "its result");
  // FILL copies the value's stored entries: a quantised value's integers stand for real
  // values on its grid only, so the result keeps the value's type and grid (TFLite gives the
  // output the value's type and requires the value's grid of it).
  const Record grid = reader.nxgraph.node(value_name);
  const bool quantised = model_graph::has_quant_keys(grid);
  const DType result_type = quantised ? value.dtype() : datatype;
  add_constant_node(reader, out, result_type, shape, filled(out.name, result_type, shape, value));
  if (quantised) model_graph::copy_quant_keys(grid, reader.nxgraph.node(out.name));
}

}  // namespace kestrova_qnf::tflite_reader
