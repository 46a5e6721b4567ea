#pragma once
// Importers of the TFLite spatial operators (convolutions, the dilated-convolution wrappers,
// transpose convolution, pooling, fully connected, pad, resize) and the helpers they share.
//
// Every importer reads and checks its inputs and works out its shape and window before it
// adds its first node, so that an operator that fails leaves the graph and tensor_map as
// they were. Arithmetic on sizes read from the model is checked for overflow (ValueError).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/tflite_reader/importer_table.hpp"
#include "kestrova_qnf/tflite_reader/importers/shape.hpp"

namespace kestrova_qnf::tflite_reader {

void import_CONV_2D(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_DEPTHWISE_CONV_2D(TFLiteImporter& reader, const tflite_schema::Operator& op);
// The importer that both convolutions share; `depthwise` selects the options table, the
// filter entry that holds the output channels, and `groups`.
void import_CONV(TFLiteImporter& reader, const tflite_schema::Operator& op, bool depthwise);
void import_SPACE_TO_BATCH_ND(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_BATCH_TO_SPACE_ND(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_TRANSPOSE_CONV(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_AVERAGE_POOL_2D(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_MAX_POOL_2D(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_FULLY_CONNECTED(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_PAD(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_PADV2(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_RESIZE_BILINEAR(TFLiteImporter& reader, const tflite_schema::Operator& op);
void import_RESIZE_NEAREST_NEIGHBOR(TFLiteImporter& reader, const tflite_schema::Operator& op);

namespace spatial_ops {

// Overflow-checked arithmetic on sizes read from a model, and a node's output_shape: the
// helpers of the shape importers.
using shape_ops::add;
using shape_ops::mul;
using model_graph::output_shape_of;
using shape_ops::sub;

// Entry i of a shape (IndexError naming `what` when the shape is shorter).
std::int64_t dim(const IntList& shape, std::int64_t i, std::string_view what);

// The node of optional input k: none when the operator lists fewer inputs or marks the
// input absent with a negative index; otherwise the tensor_map entry (KeyError when unmapped).
std::optional<std::string> optional_input(const TFLiteImporter& reader,
                                          const tflite_schema::Operator& op, std::size_t k);

// Prints calc_not_implemented_message when the data operand holds a constant.
void report_constant_data(const TFLiteImporter& reader, const tflite_schema::Operator& op,
                          const Record& data);
// Whether `data` is a constant whose array has the shape `shape`, the one the operator works
// out its window or result from (an importer computes a constant of that shape only).
bool constant_of_shape(const Record& data, const IntList& shape);

// A two-dimensional sliding window in NHWC form: the output height and width and the
// four-entry stride, dilation, head and tail lists.
struct Window {
  std::int64_t out_h = 0;
  std::int64_t out_w = 0;
  IntList stride;
  IntList dilation;
  IntList head;
  IntList tail;
};
// Both spatial axes of a 4-D NHWC input under the SAME or VALID rule.
Window sliding_window(const IntList& in_shape, std::int64_t filter_h, std::int64_t filter_w,
                      std::int64_t stride_h, std::int64_t stride_w, std::int64_t dilation_h,
                      std::int64_t dilation_w, bool same);

// Refuses `op` when an entry of the head or tail of its window (the padding, or a transposed
// convolution's crop, before and after the data) leaves the 32-bit amounts a layer holds: a
// ValueError naming the operator and both lists.
void check_window_amounts(const TFLiteImporter& reader, const tflite_schema::Operator& op, const IntList& head,
                          const IntList& tail);

// The window of a convolution whose data operand is a "space_to_batch" node: its dilation is
// the node's block shape; its padding comes from the SPACE_TO_BATCH_ND paddings less the
// crops of a BATCH_TO_SPACE_ND that reads the convolution's output, when those are constants,
// and from the SAME rule otherwise. Where a crop cuts more on a side than the paddings (and
// the SAME padding of the convolution inside) added there, the convolution keeps no padding
// on that side and `kept` gives the part of its result that the crops keep.
struct AbsorbedWindow {
  Window window;
  // Begin and end along height, then along width, of the convolution's result.
  std::optional<std::array<std::int64_t, 4>> kept;
};
// `conv_output` is the convolution's output tensor index.
AbsorbedWindow absorbed_window(const TFLiteImporter& reader, const tflite_schema::Operator& conv,
                               std::int64_t conv_output, const Record& space_to_batch,
                               std::int64_t filter_h, std::int64_t filter_w, std::int64_t stride_h,
                               std::int64_t stride_w, bool conv_same);
// Removes an absorbed "space_to_batch" node unless something still reads it: an operator
// after `conv`, a node already built on it, or the model's outputs.
void drop_absorbed(TFLiteImporter& reader, const tflite_schema::Operator& conv,
                   const std::string& space_to_batch);

// An operator of the subgraph and its position in the subgraph's operator list.
struct OperatorRef {
  std::size_t position = 0;
  const tflite_schema::Operator* op = nullptr;
};
// The position of `op` in the subgraph's operator list.
std::size_t operator_position(const TFLiteImporter& reader, const tflite_schema::Operator& op);
// The operators that list tensor `index` among their inputs, in model order.
std::vector<OperatorRef> readers_of(const TFLiteImporter& reader, std::int64_t index);
// Whether `op` is the builtin operator `name` (false for an operator code the model lacks).
bool is_builtin(const TFLiteImporter& reader, const tflite_schema::Operator& op,
                std::string_view name);

}  // namespace spatial_ops
}  // namespace kestrova_qnf::tflite_reader
