// Importers of the TFLite spatial operators: their table and the helpers they share.
#include "kestrova_qnf/tflite_reader/importers/spatial.hpp"

#include <algorithm>
#include <limits>

#include "kestrova_qnf/core/index.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;

// Pairs TFLite builtin names with the functions that import those operators, and supplies steps
// such functions share. Some helpers work on shapes: they compute a two-dimensional window from an
// NHWC input shape and refuse padding that 32 bits cannot hold. Others search the operator list of
// the subgraph, to tell where an operator stands or which operators read a tensor. The helpers
// keep no state and do not check each other's results, so a caller that wants the amounts of a
// window checked has to pass its head and tail to check_window_amounts itself.
ImporterTable spatial_importers() {
  return {{"CONV_2D", &import_CONV_2D},
          {"DEPTHWISE_CONV_2D", &import_DEPTHWISE_CONV_2D},
          {"SPACE_TO_BATCH_ND", &import_SPACE_TO_BATCH_ND},
          {"BATCH_TO_SPACE_ND", &import_BATCH_TO_SPACE_ND},
          {"TRANSPOSE_CONV", &import_TRANSPOSE_CONV},
          {"AVERAGE_POOL_2D", &import_AVERAGE_POOL_2D},
          {"MAX_POOL_2D", &import_MAX_POOL_2D},
          {"FULLY_CONNECTED", &import_FULLY_CONNECTED},
          {"PAD", &import_PAD},
          {"PADV2", &import_PADV2},
          {"RESIZE_BILINEAR", &import_RESIZE_BILINEAR},
          {"RESIZE_NEAREST_NEIGHBOR", &import_RESIZE_NEAREST_NEIGHBOR}};
}

namespace spatial_ops {

std::int64_t dim(const IntList& shape, std::int64_t i, std::string_view what) {
  return checked_at(shape, i, what);
}

std::optional<std::string> optional_input(const TFLiteImporter& reader, const ts::Operator& op,
                                          std::size_t k) {
  // The count is tested first, so that the index is never asked for an entry past the end of the
  // input list.
  if (reader.input_count(op) <= k || reader.input_index(op, k) < 0) return std::nullopt;
  return reader.input_name(op, k);
}

void report_constant_data(const TFLiteImporter& reader, const ts::Operator& op,
                          const Record& data) {
  if (TFLiteImporter::is_constant(data)) reader.report_not_implemented(op);
}

bool constant_of_shape(const Record& data, const IntList& shape) {
  const Value* value = data.get("np_tensor");
  if (value == nullptr || !value->is_array()) return false;
  const Shape& held = value->as_array().shape();
  // Passing both ends makes the ranks count too: {2, 3} against {2, 3, 1} is false, and neither
  // list is read past its end.
  return std::equal(held.begin(), held.end(), shape.begin(), shape.end());
}

Window sliding_window(const IntList& in_shape, std::int64_t filter_h, std::int64_t filter_w,
                      std::int64_t stride_h, std::int64_t stride_w, std::int64_t dilation_h,
                      std::int64_t dilation_w, bool same) {
  // Entries 1 and 2 of an NHWC shape are height and width, and each axis is worked out on its own.
  const WindowAxis h =
      window_axis(dim(in_shape, 1, "input shape"), filter_h, stride_h, dilation_h, same, "TFLite");
  const WindowAxis w =
      window_axis(dim(in_shape, 2, "input shape"), filter_w, stride_w, dilation_w, same, "TFLite");
  // Batch and channels get stride 1, dilation 1 and no padding, so the window moves over height
  // and width only.
  return Window{h.out,
                w.out,
                nhwc(stride_h, stride_w, 1),
                nhwc(dilation_h, dilation_w, 1),
                nhwc(h.head, w.head, 0),
                nhwc(h.tail, w.tail, 0)};
}

void check_window_amounts(const TFLiteImporter& reader, const ts::Operator& op, const IntList& head,
                          const IntList& tail) {
  // The lists hold 64-bit entries, so both bounds are tested: 2147483647 passes and 2147483648 is
  // refused.
  const auto fits = [](const IntList& list) {
    return std::all_of(list.begin(), list.end(), [](std::int64_t v) {
      return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    });
  };
  if (fits(head) && fits(tail)) return;
  throw ValueError(reader.describe(op) + ": its window's head " + shape_ops::shape_text(head) + " and tail " +
                   shape_ops::shape_text(tail) +
                   " (the padding, or a transposed convolution's crop, before and after the data) leave the 32-bit "
                   "amounts a QNF layer holds");
}

std::size_t operator_position(const TFLiteImporter& reader, const ts::Operator& op) {
  const auto* ops = reader.tflite_graph->operators();
  for (flatbuffers::uoffset_t i = 0; ops != nullptr && i < ops->size(); ++i) {
    // Operators are matched by address, not by content, so `op` must be a reference into this
    // reader's own model; a copy would not be found.
    if (ops->Get(i) == &op) return i;
  }
  throw ValueError("The operator is not one of the model's first subgraph");
}

std::vector<OperatorRef> readers_of(const TFLiteImporter& reader, std::int64_t index) {
  std::vector<OperatorRef> out;
  const auto* ops = reader.tflite_graph->operators();
  for (flatbuffers::uoffset_t p = 0; ops != nullptr && p < ops->size(); ++p) {
    const ts::Operator* op = ops->Get(p);
    const auto* inputs = op->inputs();
    // The search stops at the first match, so an operator that lists the tensor twice appears once
    // in the result.
    if (inputs != nullptr && std::find(inputs->begin(), inputs->end(), index) != inputs->end()) {
      out.push_back({p, op});
    }
  }
  return out;
}

bool is_builtin(const TFLiteImporter& reader, const ts::Operator& op, std::string_view name) {
  const auto it = reader.opcode_dict.find(op.opcode_index());
  return it != reader.opcode_dict.end() && it->second == name;
}

}  // namespace spatial_ops
}  // namespace kestrova_qnf::tflite_reader
