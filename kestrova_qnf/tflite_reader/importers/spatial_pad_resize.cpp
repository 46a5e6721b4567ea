// PAD and PADV2 become one "pad" node each, RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR one
// "resize" node each. Their second (and third) inputs must be constants: they are used up
// at import time and get neither an edge nor a key of the node.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrova_qnf/tflite_reader/importers/spatial.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace spatial_ops;

namespace {

// Entry 0 of a constant, as a number of the constant's own kind.
Value first_value(const NdArray& a) {
  if (a.size() == 0) throw IndexError("index 0 is out of bounds for an empty pad value");
  if (a.dtype().is_float()) return a.get_double(0);
  if (a.dtype().is_bool()) return a.get_int(0) != 0;
  return a.get_int(0);
}

// The stored value of a real 0 on a quantised output's grid: its zero point. PAD fills with
// real 0 (TFLite's kernels pad a quantised tensor with its zero point), and a pad layer's
// `value` is stored. A float output, or one without a zero point, pads with the integer 0.
Value zero_fill(const TFLiteImporter& reader, const ts::Operator& op, const OutputTensor& out,
                DType datatype) {
  const Value zero(0);
  if (!datatype.is_integer()) return zero;
  const ts::QuantizationParameters* q = out.tensor->quantization();
  if (q == nullptr || q->scale() == nullptr || q->zero_point() == nullptr ||
      q->zero_point()->size() == 0) {
    return zero;
  }
  const auto* zero_points = q->zero_point();
  const std::int64_t first = zero_points->Get(0);
  for (flatbuffers::uoffset_t i = 1; i < zero_points->size(); ++i) {
    if (zero_points->Get(i) != first) {
      throw ValueError(reader.builtin_name(op) + " '" + out.name +
                       "' pads a tensor whose zero points differ per channel; a pad layer "
                       "fills with one value");
    }
  }
  return Value(first);
}

// `value` absent: PAD, which pads with real 0.
void import_pad(TFLiteImporter& reader, const ts::Operator& op, bool with_value) {
  const OutputTensor out = reader.output_tensor(op);
  const Record& input_rec = reader.input_node(op, 0);
  // A scalar constant (held as [1]) is padded at the rank 0 the model gives it.
  const IntList in_shape = reader.held_scalar(op, 0) ? IntList{} : output_shape_of(input_rec);
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  // Paddings of shape [0, 2] (no rows) are those of a scalar.
  const NdArray paddings = reader.constant_list(op, 1);
  const Value value =
      with_value ? first_value(reader.constant_value(reader.input_name(op, 2)))
                 : zero_fill(reader, op, out, datatype);

  // One row of [before, after] per dimension of the input, from the first on.
  if (paddings.ndim() != 2 || paddings.shape()[1] < 2 ||
      paddings.shape()[0] != static_cast<std::int64_t>(in_shape.size())) {
    throw IndexError(fmt::format("The paddings of {} '{}' must hold one [before, after] row per dimension of its "
                                 "input [{}]; they have the shape [{}]",
                                 reader.builtin_name(op), out.name, fmt::join(in_shape, ", "),
                                 fmt::join(paddings.shape(), ", ")));
  }
  const std::string input = reader.operand_at_model_rank(op, 0);
  const std::int64_t rows = paddings.shape()[0];
  const std::int64_t columns = paddings.shape()[1];
  IntList head;
  IntList tail;
  IntList out_shape;
  for (std::int64_t i = 0; i < rows; ++i) {
    head.push_back(paddings.get_int(i * columns));
    tail.push_back(paddings.get_int(i * columns + 1));
    out_shape.push_back(add(add(head.back(), dim(in_shape, i, "input shape")), tail.back()));
  }

  reader.add_output_node(out,
                         Record{{"op", "pad"},
                                {"input", input},
                                {"head", head},
                                {"tail", tail},
                                {"value", value},
                                {"datatype", datatype},
                                {"output_shape", out_shape}},
                         {input});
  report_constant_data(reader, op, input_rec);
}

// mode 1 bilinear, 0 nearest neighbour.
template <class Options>
void import_resize(TFLiteImporter& reader, const ts::Operator& op, std::int64_t mode) {
  const OutputTensor out = reader.output_tensor(op);
  const std::string& input = reader.input_name(op, 0);
  const Record& input_rec = reader.nxgraph.node(input);
  const IntList in_shape = output_shape_of(input_rec);
  const IntList size = reader.constant_value(reader.input_name(op, 1)).to_ints();
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  IntList out_shape{dim(in_shape, 0, "input shape")};
  out_shape.insert(out_shape.end(), size.begin(), size.end());
  out_shape.push_back(dim(in_shape, -1, "input shape"));
  const auto& o = reader.options<Options>(op);
  // TFLite's kernels reject the two flags together; the resize layer does not define them.
  if (o.align_corners() && o.half_pixel_centers()) {
    throw ValueError(reader.describe(op) +
                     ": align_corners and half_pixel_centers are both set; TFLite allows at "
                     "most one of them");
  }

  reader.add_output_node(out,
                         Record{{"op", "resize"},
                                {"input", input},
                                {"mode", mode},
                                {"align_corners", o.align_corners()},
                                {"half_pixel_centers", o.half_pixel_centers()},
                                {"datatype", datatype},
                                {"output_shape", out_shape}},
                         {input});
  report_constant_data(reader, op, input_rec);
}

}  // namespace

void import_PAD(TFLiteImporter& reader, const ts::Operator& op) { import_pad(reader, op, false); }

void import_PADV2(TFLiteImporter& reader, const ts::Operator& op) { import_pad(reader, op, true); }

void import_RESIZE_BILINEAR(TFLiteImporter& reader, const ts::Operator& op) {
  import_resize<ts::ResizeBilinearOptions>(reader, op, 1);
}

void import_RESIZE_NEAREST_NEIGHBOR(TFLiteImporter& reader, const ts::Operator& op) {
  import_resize<ts::ResizeNearestNeighborOptions>(reader, op, 0);
}

}  // namespace kestrova_qnf::tflite_reader
