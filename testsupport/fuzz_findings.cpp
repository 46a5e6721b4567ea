#include "testsupport/fuzz_findings.hpp"

#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf::testsupport {

namespace {

namespace ts = tflite_schema;

// A FILL of `shape` with `value`, as the tensor `name` of element type `type`.
template <class T>
int fill(TFLiteModelBuilder& b, const std::string& name, TensorType type,
         const std::vector<std::int32_t>& shape, T value) {
  const int dims =
      b.constant<std::int32_t>(name + "_dims", {static_cast<std::int32_t>(shape.size())}, shape);
  const int v = b.constant<T>(name + "_value", {1}, {value});
  const int out = b.tensor(name, type, shape);
  b.op(BuiltinOperator::FILL, {dims, v}, {out});
  return out;
}

// A constant fold of a 32768 x 1 and a 1 x 32768 float32 constant (128 KiB each, made by
// FILL): the broadcast result holds 4 GiB.
template <class Options>
ModelBytes broadcast_fold_4gib(BuiltinOperator code, const std::string& out_name) {
  TFLiteModelBuilder b;
  const int x = fill(b, "column", TensorType::FLOAT32, {32768, 1}, 2.0f);
  const int y = fill(b, "row", TensorType::FLOAT32, {1, 32768}, 1.0f);
  const int out = b.tensor(out_name, TensorType::FLOAT32, {32768, 32768});
  b.op(code, {x, y}, {out}, Options());
  b.output(out);
  return b.finish();
}

// An ADD fold of 5000 x 1 and 1 x 5000 float64 constants (200 MB, within the budget), then
// the TANH fold of its result (200 MB more, past it).
ModelBytes unary_fold_past_budget() {
  TFLiteModelBuilder b;
  const int x = fill(b, "column", TensorType::FLOAT64, {5000, 1}, 0.5);
  const int y = fill(b, "row", TensorType::FLOAT64, {1, 5000}, 0.25);
  const int sum = b.tensor("sum", TensorType::FLOAT64, {5000, 5000});
  const int out = b.tensor("squashed", TensorType::FLOAT64, {5000, 5000});
  b.op(BuiltinOperator::ADD, {x, y}, {sum}, ts::AddOptionsT());
  b.op(BuiltinOperator::TANH, {sum}, {out});
  b.output(out);
  return b.finish();
}

// FILL of an empty tensor with three dimensions of 2^31 - 1 (no element, so no memory),
// then an ADD fold with a one-value constant: the FILL's strides pass 64 bits already.
ModelBytes broadcast_strides_overflow() {
  TFLiteModelBuilder b;
  const std::int32_t big = 2147483647;
  const int empty = fill(b, "empty", TensorType::FLOAT32, {0, big, big, big}, 1.0f);
  const int one = b.constant<float>("one", {1}, {1.0f});
  const int out = b.tensor("shifted", TensorType::FLOAT32, {0, big, big, big});
  b.op(BuiltinOperator::ADD, {empty, one}, {out}, ts::AddOptionsT());
  b.output(out);
  return b.finish();
}

// Two empty FILLs whose own strides fit 64 bits ([h, h, 1, 1, 0] and [1, 1, h, h, 0], h =
// 2^31 - 1), then an ADD fold of the two: the broadcast [h, h, h, h, 0] has strides past
// 64 bits.
ModelBytes broadcast_of_empty_fills() {
  TFLiteModelBuilder b;
  const std::int32_t h = 2147483647;
  const int p = fill(b, "p", TensorType::FLOAT32, {h, h, 1, 1, 0}, 1.0f);
  const int q = fill(b, "q", TensorType::FLOAT32, {1, 1, h, h, 0}, 1.0f);
  const int out = b.tensor("sum", TensorType::FLOAT32, {h, h, h, h, 0});
  b.op(BuiltinOperator::ADD, {p, q}, {out}, ts::AddOptionsT());
  b.output(out);
  return b.finish();
}

// x [1, 5, 6, 3] -> MAX_POOL_2D -> pooled, with the options given.
ModelBytes max_pool(const ts::Pool2DOptionsT& options) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 5, 6, 3});
  const int out = b.tensor("pooled", TensorType::FLOAT32, {1, 5, 6, 3});
  b.op(BuiltinOperator::MAX_POOL_2D, {x}, {out}, options);
  b.output(out);
  return b.finish();
}

ModelBytes max_pool_padding(std::int8_t code) {
  ts::Pool2DOptionsT o;
  o.padding = static_cast<ts::Padding>(code);
  o.stride_h = o.stride_w = 1;
  o.filter_height = o.filter_width = 2;
  return max_pool(o);
}

ModelBytes max_pool_window_0() {
  ts::Pool2DOptionsT o;
  o.stride_h = o.stride_w = 1;
  return max_pool(o);
}

// x [1, 2, 3, 4] joined with itself along axis 9.
ModelBytes concatenation_axis_9() {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 2, 3, 4});
  const int out = b.tensor("joined", TensorType::FLOAT32, {1, 2, 3, 8});
  ts::ConcatenationOptionsT o;
  o.axis = 9;
  b.op(BuiltinOperator::CONCATENATION, {x, x}, {out}, o);
  b.output(out);
  return b.finish();
}

// FILL of a 1024 x 1024 x 1024 float32 tensor: 4 GiB from a few hundred bytes.
ModelBytes fill_4gib() {
  TFLiteModelBuilder b;
  b.output(fill(b, "filled", TensorType::FLOAT32, {1024, 1024, 1024}, 1.0f));
  return b.finish();
}

// A TRANSPOSE_CONV "up" of SAME padding and `stride` over a 4-channel filter [4, 3, 3, 2],
// whose output-shape operand gives `channels` output channels.
ModelBytes transpose_conv(std::int32_t channels, std::int32_t stride) {
  TFLiteModelBuilder b;
  const int sizes = b.constant<std::int32_t>("sizes", {4}, {1, 16, 16, channels});
  // Filter [output channels 4, 3, 3, input channels 2].
  const int w = b.constant<float>("w", {4, 3, 3, 2}, std::vector<float>(4 * 3 * 3 * 2, 0.5f));
  const int x = b.input("x", TensorType::FLOAT32, {1, 8, 8, 2});
  const int y = b.tensor("up", TensorType::FLOAT32, {1, 16, 16, 4});
  ts::TransposeConvOptionsT o;
  o.padding = ts::Padding::SAME;
  o.stride_h = o.stride_w = stride;
  b.op(BuiltinOperator::TRANSPOSE_CONV, {sizes, w, x}, {y}, o);
  b.output(y);
  return b.finish();
}

}  // namespace

ModelBytes transpose_conv_with_output_channels(std::int32_t channels) { return transpose_conv(channels, 2); }

std::vector<FuzzFinding> tflite_fuzz_findings() {
  return {
      {"finding_fill_4gib.tflite", "while importing FILL 'filled'", fill_4gib()},
      {"finding_add_fold_4gib.tflite", "while importing ADD 'folded'",
       broadcast_fold_4gib<ts::AddOptionsT>(BuiltinOperator::ADD, "folded")},
      {"finding_sub_fold_4gib.tflite", "while importing SUB 'folded'",
       broadcast_fold_4gib<ts::SubOptionsT>(BuiltinOperator::SUB, "folded")},
      {"finding_mul_fold_4gib.tflite", "while importing MUL 'folded'",
       broadcast_fold_4gib<ts::MulOptionsT>(BuiltinOperator::MUL, "folded")},
      {"finding_div_fold_4gib.tflite", "while importing DIV 'folded'",
       broadcast_fold_4gib<ts::DivOptionsT>(BuiltinOperator::DIV, "folded")},
      {"finding_unary_fold_past_budget.tflite", "while importing TANH 'squashed'",
       unary_fold_past_budget()},
      {"finding_broadcast_strides_overflow.tflite",
       "FILL (operator 0, output 'empty'): its result [0, 2147483647, 2147483647, 2147483647] cannot be held as "
       "an array",
       broadcast_strides_overflow()},
      {"finding_broadcast_of_empty_fills.tflite",
       "ADD (operator 2, output 'sum'): the broadcast shape of its constant operands [2147483647, 2147483647, "
       "2147483647, 2147483647, 0] cannot be held as an array",
       broadcast_of_empty_fills()},
      {"finding_max_pool_padding_7.tflite",
       "MAX_POOL_2D (operator 0, output 'pooled'): its Pool2DOptions table holds padding 7, which TFLite does not "
       "define",
       max_pool_padding(7)},
      {"finding_max_pool_window_0.tflite",
       "MAX_POOL_2D (operator 0, output 'pooled'): its Pool2DOptions table gives filter_width 0, filter_height 0, "
       "which describe no window",
       max_pool_window_0()},
      {"finding_transpose_conv_stride_2147483647.tflite",
       "TRANSPOSE_CONV (operator 0, output 'up'): its window's head [0, 0, 0, 0] and tail [0, 15032385516, "
       "15032385516, 0]",
       transpose_conv(4, 2147483647)},
      {"finding_concatenation_axis_9.tflite",
       "CONCATENATION (operator 0, output 'joined'): axis 9 is out of range for input 0 [1, 2, 3, 4] of rank 4",
       concatenation_axis_9()},
      {"finding_transpose_conv_channels_5.tflite",
       "TRANSPOSE_CONV 'up': the output shape gives 5 channels",
       transpose_conv_with_output_channels(5)},
      {"finding_transpose_conv_channels_0x20000004.tflite",
       "TRANSPOSE_CONV 'up': the output shape gives 536870916 channels",
       transpose_conv_with_output_channels(0x20000004)},
  };
}

}  // namespace kestrova_qnf::testsupport
