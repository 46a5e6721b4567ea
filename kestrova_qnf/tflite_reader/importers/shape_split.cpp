// SPLIT, SPLIT_V and UNPACK cut their data input along one axis into consecutive parts, one
// "slice" node per output (UNPACK adds a "reshape" that drops the axis). A constant data
// input is cut at once.
#include "kestrova_qnf/tflite_reader/importers/shape.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace shape_ops;

namespace {

// The axis to cut: negative counts from the end; it must name an input dimension.
std::int64_t split_axis(const TFLiteImporter& reader, const ts::Operator& op, std::int64_t axis, const IntList& shape) {
  return operator_axis(reader, op, "axis", axis, shape);
}

// The number of parts: the operator's outputs.
std::int64_t part_count(const TFLiteImporter& reader, const ts::Operator& op) {
  const std::size_t n = reader.output_count(op);
  if (n == 0) throw ValueError("The " + reader.builtin_name(op) + " operator has no outputs");
  return static_cast<std::int64_t>(n);
}

// Equal parts: the extent along the axis divided by the number of parts.
std::int64_t equal_part(const TFLiteImporter& reader, const ts::Operator& op, const DataInput& in,
                        std::int64_t axis, std::int64_t parts) {
  const std::int64_t extent = in.shape[static_cast<std::size_t>(axis)];
  if (extent % parts != 0) {
    throw ValueError(reader.describe(op) + ": cannot split axis " + std::to_string(axis) + " of the input " +
                     shape_text(in.shape) + " into " + std::to_string(parts) + " equal parts, one per output");
  }
  return extent / parts;
}

// Part k of the data input: [start, start + length) along the axis, every other axis whole.
struct Part {
  OutputTensor out;
  DType datatype;
  IntList begin;
  IntList end;
  IntList shape;
  std::optional<Folded> value;
};

Part plan_part(TFLiteImporter& reader, const ts::Operator& op, std::size_t k, const DataInput& in,
               std::int64_t axis, std::int64_t start, std::int64_t length) {
  const OutputTensor out = reader.output_tensor(op, k);
  Part p{out, TFLiteImporter::datatype_of(*out.tensor), IntList(in.shape.size(), 0), in.shape,
         in.shape, std::nullopt};
  const auto a = static_cast<std::size_t>(axis);
  p.begin[a] = start;
  p.end[a] = add(start, length);
  p.shape[a] = length;
  p.value = fold_moved(reader, op, out, in, [&](const NdArray& value) { return cut(value, p.begin, p.end); });
  return p;
}

Record part_keys(const DataInput& in, const Part& p) {
  return slice_keys(in.name, in.shape.size(), p.begin, p.end, std::nullopt, p.datatype, p.shape);
}

// Every part is planned (and checked) before the first node is added.
void add_slices(TFLiteImporter& reader, const DataInput& in, const std::vector<Part>& parts) {
  for (const Part& p : parts) add_folded_node(reader, p.out, part_keys(in, p), {in.name}, p.value);
}

}  // namespace

void import_SPLIT(TFLiteImporter& reader, const ts::Operator& op) {
  const DataInput in = data_input(reader, op, 1);
  const std::int64_t axis =
      split_axis(reader, op, first_int(reader, reader.input_name(op, 0)), in.shape);
  const std::int64_t n = part_count(reader, op);
  const std::int64_t length = equal_part(reader, op, in, axis, n);
  std::vector<Part> parts;
  for (std::int64_t k = 0; k < n; ++k) {
    parts.push_back(
        plan_part(reader, op, static_cast<std::size_t>(k), in, axis, mul(k, length), length));
  }
  add_slices(reader, in, parts);
}

void import_SPLIT_V(TFLiteImporter& reader, const ts::Operator& op) {
  const DataInput in = data_input(reader, op, 0);
  IntList sizes = int_values(reader, reader.input_name(op, 1));
  const std::int64_t axis =
      split_axis(reader, op, first_int(reader, reader.input_name(op, 2)), in.shape);
  const std::int64_t n = part_count(reader, op);
  if (static_cast<std::size_t>(n) > sizes.size()) {
    throw IndexError(reader.describe(op) + ": it has " + std::to_string(n) + " outputs but " +
                     std::to_string(sizes.size()) + " sizes");
  }
  const std::int64_t extent = in.shape[static_cast<std::size_t>(axis)];
  const auto fail = [&](const std::string& why) {
    return ValueError(reader.describe(op) + ": splitting '" + in.name + "' along an axis of extent " +
                      std::to_string(extent) + " by sizes " + shape_text(sizes) + ": " + why);
  };
  // The sizes cover the axis: one may be -1, the rest of the axis; without it they sum to
  // the extent (where the extent is known).
  std::size_t open = sizes.size();
  std::int64_t listed = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    if (sizes[k] == -1 && open == sizes.size()) {
      open = k;
    } else if (sizes[k] < 0) {
      throw fail("only one size may be -1 and no size may be below it");
    } else {
      listed = add(listed, sizes[k]);
    }
  }
  if (open < sizes.size()) {
    if (extent < 0) throw fail("the -1 size cannot be resolved on an axis whose extent is not known");
    if (listed > extent) {
      throw fail("the sizes besides the -1 sum to " + std::to_string(listed) + ", past the extent, so the -1 size "
                 "would be negative");
    }
    sizes[open] = extent - listed;
  } else if (extent >= 0 && listed != extent) {
    throw fail("the sizes sum to " + std::to_string(listed) + ", but without a -1 size they must sum to the extent");
  }
  std::vector<Part> parts;
  std::int64_t start = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t size = sizes[static_cast<std::size_t>(k)];
    parts.push_back(plan_part(reader, op, static_cast<std::size_t>(k), in, axis, start, size));
    start = add(start, size);
  }
  add_slices(reader, in, parts);
}

void import_UNPACK(TFLiteImporter& reader, const ts::Operator& op) {
  const DataInput in = data_input(reader, op, 0);
  const std::int64_t axis =
      split_axis(reader, op, reader.options<ts::UnpackOptions>(op).axis(), in.shape);
  const std::int64_t n = part_count(reader, op);
  if (equal_part(reader, op, in, axis, n) != 1) {
    throw ValueError(reader.describe(op) + ": unpacking '" + in.name + "' into " + std::to_string(n) +
                     " outputs: the axis has extent " +
                     std::to_string(in.shape[static_cast<std::size_t>(axis)]) +
                     ", and each output takes one entry of it");
  }
  IntList unpack_shape = in.shape;
  unpack_shape.erase(unpack_shape.begin() + axis);
  std::vector<Part> parts;
  for (std::int64_t k = 0; k < n; ++k) {
    parts.push_back(plan_part(reader, op, static_cast<std::size_t>(k), in, axis, k, 1));
    if (parts.back().value) parts.back().value->value = reshape(parts.back().value->value, unpack_shape);
  }
  // Per output: the slice (output name + "_ks_slice"), then the reshape named after the
  // output, which holds the constant.
  for (const Part& p : parts) {
    add_slice_and_reshape(reader, p.out, in.name, part_keys(in, p), p.datatype, unpack_shape,
                          p.value);
  }
}

}  // namespace kestrova_qnf::tflite_reader
