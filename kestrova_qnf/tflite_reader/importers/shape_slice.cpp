// SLICE and STRIDED_SLICE become "slice" nodes whose bounds are worked out from constant
// operands at import (empty bound tensors list no axis: those of a scalar); a constant data
// input is cut at once.
#include <algorithm>
#include <limits>

#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/tflite_reader/importers/shape.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace shape_ops;

namespace {

// The bound operands hold one entry per input dimension (`rank`), or per listed dimension.
void check_bound_count(const TFLiteImporter& reader, const ts::Operator& op, const IntList& values,
                       std::size_t rank, const char* which) {
  if (values.size() != rank) {
    throw AssertionFailure(std::string("The ") + which + " node does not have a valid shape: " +
                           reader.describe(op) + " holds " + std::to_string(values.size()) +
                           " entries where " + std::to_string(rank) + " are needed");
  }
}

// ceil(a / b) for b != 0, without overflow.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a > 0) == (b > 0))) ? q + 1 : q;
}

}  // namespace

void import_SLICE(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const DataInput in = data_input(reader, op);
  const IntList begins = list_operand(reader, op, 1);
  const IntList sizes = list_operand(reader, op, 2);
  const std::size_t rank = in.shape.size();
  check_bound_count(reader, op, begins, rank, "begin");
  check_bound_count(reader, op, sizes, rank, "end");

  // A negative begin counts from the end of its axis; a negative size runs to the end. The
  // cut must lie inside every axis of known extent.
  IntList begin(rank), end(rank), shape(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t dim = in.shape[i];
    begin[i] = begins[i] < 0 ? add(begins[i], dim) : begins[i];
    end[i] = sizes[i] < 0 ? dim : add(begin[i], sizes[i]);
    shape[i] = sub(end[i], begin[i]);
    if (dim < 0) {
      if (sizes[i] < 0) shape[i] = -1;  // runs to the end of an axis of unknown extent
    } else if (begin[i] < 0 || begin[i] > dim || end[i] > dim) {
      throw ValueError("SLICE " + out.name + ": begin " + std::to_string(begins[i]) +
                       " and size " + std::to_string(sizes[i]) + " leave axis " +
                       std::to_string(i) + " of extent " + std::to_string(dim));
    }
  }
  const std::optional<Folded> fold =
      fold_moved(reader, op, out, in, [&](const NdArray& value) { return cut(value, begin, end); });
  add_folded_node(reader, out,
                  slice_keys(in.name, rank, begin, end, std::nullopt,
                             TFLiteImporter::datatype_of(*out.tensor), shape),
                  {in.name}, fold);
}

void import_STRIDED_SLICE(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const DataInput in = data_input(reader, op);
  const IntList begins = list_operand(reader, op, 1);
  const IntList ends = list_operand(reader, op, 2);
  const IntList steps = list_operand(reader, op, 3);
  const auto& options = reader.options<ts::StridedSliceOptions>(op);
  const std::size_t rank = in.shape.size();
  // One entry per leading input dimension; dimensions past the listed ones are taken whole.
  const std::size_t listed = begins.size();
  const auto bit = [&](std::int32_t mask, std::size_t k) {
    return k < listed && k < 32 && ((static_cast<std::uint32_t>(mask) >> k) & 1u) != 0;
  };
  // The masks that add or stand for axes come first: with them the bound operands hold
  // another count than the input's rank.
  for (const auto& [mask, name] : {std::pair{options.new_axis_mask(), "new_axis_mask"},
                                   std::pair{options.ellipsis_mask(), "ellipsis_mask"}}) {
    for (std::size_t k = 0; k < listed; ++k) {
      if (bit(mask, k)) {
        throw ValueError(reader.describe(op) + ": " + name + " " + std::to_string(mask) +
                         " (bit " + std::to_string(k) +
                         " set) is not supported; the converter slices without inserting "
                         "or standing in for axes");
      }
    }
  }
  if (listed > rank) check_bound_count(reader, op, begins, rank, "begin");
  check_bound_count(reader, op, ends, listed, "end");
  check_bound_count(reader, op, steps, listed, "strides");

  // Bounds as the operator defines them: with the offset flag the end operand counts from
  // the begin; masked bounds take the whole axis, negative bounds count from the end,
  // bounds are clamped to the axis, and a shrunk axis takes the single entry at its begin
  // and leaves the output.
  IntList begin(rank), end(rank), strides(rank), shape, out_shape;
  bool shrinks = false;
  std::vector<SliceSpec> cut_specs;
  for (std::size_t k = 0; k < rank; ++k) {
    const std::int64_t dim = in.shape[k];
    const bool known = dim >= 0;
    const std::int64_t b = k < listed ? begins[k] : 0;
    const std::int64_t e =
        k >= listed ? dim : options.offset() ? add(begins[k], ends[k]) : ends[k];
    const std::int64_t s = k < listed ? steps[k] : 1;
    const bool begin_masked = k >= listed || bit(options.begin_mask(), k);
    const bool end_masked = k >= listed || bit(options.end_mask(), k);
    if (s == 0) {
      throw ValueError(reader.describe(op) + ": stride 0 on axis " + std::to_string(k));
    }
    if (bit(options.shrink_axis_mask(), k)) {
      const std::int64_t index = b < 0 && known ? add(b, dim) : b;
      if (index < 0 || (known && index >= dim)) {
        throw IndexError(reader.describe(op) + ": the axis " + std::to_string(k) +
                         " that shrink_axis_mask takes has no entry at index " + std::to_string(b) +
                         " (its extent is " + std::to_string(dim) + ")");
      }
      begin[k] = index;
      end[k] = add(index, 1);
      strides[k] = 1;
      shape.push_back(1);
      shrinks = true;
      cut_specs.push_back({index, end[k], 1});
      continue;
    }
    if (s < 0 && !in.value) {
      throw ValueError(reader.describe(op) + ": a negative stride on axis " + std::to_string(k) +
                       " is supported only for constant data, which the reader slices itself; '" +
                       escape_log_text(in.name) + "' is computed or a model input");
    }
    std::int64_t size = -1;  // unknown extent
    if (s > 0) {
      begin[k] = begin_masked ? 0 : b;
      end[k] = end_masked ? dim : e;
      if (known) {
        if (begin[k] < 0) begin[k] = add(begin[k], dim);
        if (end[k] < 0) end[k] = add(end[k], dim);
        begin[k] = std::clamp<std::int64_t>(begin[k], 0, dim);
        end[k] = std::clamp<std::int64_t>(end[k], 0, dim);
        size = end[k] > begin[k] ? ceil_div(end[k] - begin[k], s) : 0;
      } else if (begin[k] >= 0 && end[k] >= 0 && !end_masked) {
        size = end[k] > begin[k] ? ceil_div(end[k] - begin[k], s) : 0;
      }
    } else {
      // Downward from begin to just above end; -1 stands for "before the first entry".
      begin[k] = begin_masked ? dim - 1 : (b < 0 ? add(b, dim) : b);
      end[k] = end_masked ? -1 : (e < 0 ? add(e, dim) : e);
      begin[k] = std::clamp<std::int64_t>(begin[k], -1, dim - 1);
      end[k] = std::clamp<std::int64_t>(end[k], -1, dim - 1);
      const std::int64_t down = s == std::numeric_limits<std::int64_t>::min()
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : -s;
      size = begin[k] > end[k] ? ceil_div(begin[k] - end[k], down) : 0;
    }
    strides[k] = s;
    shape.push_back(size);
    out_shape.push_back(size);
    if (in.value) {
      // A step longer than the axis takes one entry, as does the axis' own length.
      const std::int64_t step = std::clamp<std::int64_t>(s, -std::max<std::int64_t>(dim, 1),
                                                         std::max<std::int64_t>(dim, 1));
      if (size == 0) {
        cut_specs.push_back({0, 0, 1});
      } else if (s > 0) {
        cut_specs.push_back({begin[k], end[k], step});
      } else {
        cut_specs.push_back({begin[k], end[k] < 0 ? std::nullopt : std::optional(end[k]), step});
      }
    }
  }
  const std::optional<Folded> fold = fold_moved(
      reader, op, out, in, [&](const NdArray& value) { return reshape(slice(value, cut_specs), out_shape); });
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  const Record keys = slice_keys(in.name, rank, begin, end, strides, datatype, shape);
  if (!shrinks) {
    add_folded_node(reader, out, keys, {in.name}, fold);
    return;
  }
  // The slice keeps the input's rank; a reshape named after the output drops the shrunk
  // axes and holds the constant.
  add_slice_and_reshape(reader, out, in.name, keys, datatype, out_shape, fold);
}

}  // namespace kestrova_qnf::tflite_reader
