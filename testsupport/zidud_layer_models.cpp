/*
 * Builds small fixed models, node by node, that between them cover common layers: a classifier, a
 * padded convolution followed by shape operations, a long mixed chain, a GRU and a detection head.
 * Nodes are joined by name, each added after the ones it reads. Weights are simple repeating
 * patterns or constants, the same on each call, and in two of the models they can be left out
 * without changing the graph.
 */
#include "testsupport/zidud_layer_models.hpp"

namespace kestrova_qnf::testsupport {

namespace {

// Small repeating values: scale · (-3, -2, ..., 3, -3, ...).
NdArray values(const Shape& shape, double scale) {
  const std::int64_t n = checked_numel(shape);
  std::vector<double> v(static_cast<std::size_t>(n));
  // The index is signed, so i % 7 - 3 can go below zero: i = 0 gives -3, 6 gives 3 and 7 gives -3
  // again.
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = scale * static_cast<double>(i % 7 - 3);
  return NdArray::from_doubles(dtypes::float32, v, shape);
}

std::vector<float> float_values(std::int64_t n, float scale) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = scale * static_cast<float>(i % 5 + 1);
  return v;
}

}  // namespace

ZIdudModelBuilder zidud_classifier(bool weights) {
  ZIdudModelBuilder b;
  b.data_input("image", {1, 8, 8, 3});
  auto& conv = b.op("conv", "Conv", {"image"}, {-1, 8, 8, 4});
  set_attr_ints(conv, "strides", {1, 1, 1, 1});
  // One row and one column on each side keep the size: 8 + 2 - 3 + 1 = 8.
  set_attr_ints(conv, "pads", {0, 1, 1, 0, 0, 1, 1, 0});
  set_attr_ints(conv, "kernel_shape", {3, 3, 3, 4});
  set_attr_bool(conv, "use_bias", true);
  auto& bn = b.op("bn", "BatchNorm", {"conv"}, {-1, 8, 8, 4});
  set_attr_bool(bn, "scale", true);
  set_attr_bool(bn, "bias", true);
  set_attr_float(bn, "epsilon", 0.001f);
  b.op("relu", "Relu", {"bn"}, {-1, 8, 8, 4});
  auto& pool = b.op("pool", "Pool", {"relu"}, {-1, 4, 4, 4});
  set_attr_string(pool, "pooling_type", "MAX");
  set_attr_ints(pool, "kernel_shape", {1, 2, 2, 1});
  set_attr_ints(pool, "strides", {1, 2, 2, 1});
  set_attr_ints(pool, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
  // The pool leaves 4 * 4 * 4 = 64 values, the first dimension of this layer's weights below.
  auto& fc = b.op("fc", "FullyConnected", {"pool"}, {-1, 10});
  set_attr_int(fc, "units", 10);
  set_attr_bool(fc, "use_bias", true);
  b.op("probs", "Softmax", {"fc"}, {-1, 10});
  if (weights) {
    b.weight("conv", "weights", values({3, 3, 3, 4}, 0.1));
    b.weight("conv", "bias", values({4}, 0.01));
    b.weight("bn", "scale", NdArray::full(dtypes::float32, {4}, 1.5));
    b.weight("bn", "bias", values({4}, 0.2));
    b.weight("bn", "mean", values({4}, 0.05));
    // Constant, because values() would give negative entries, which a variance cannot have.
    b.weight("bn", "var", NdArray::full(dtypes::float32, {4}, 2));
    b.weight("fc", "weights", values({64, 10}, 0.02));
    b.weight("fc", "bias", values({10}, 0.1));
  }
  return b;
}

// Also used by the chain below, so a caller gets exactly the filter that the model holds.
NdArray zidud_pad_conv_filter() { return values({3, 3, 4, 6}, 0.05); }
NdArray zidud_pad_conv_bias() { return values({6}, 0.5); }

ZIdudModelBuilder zidud_pad_conv_chain(bool weights) {
  ZIdudModelBuilder b;
  b.data_input("image", {1, 8, 8, 4});
  // One before/after pair per dimension: height and width grow from 8 to 10, and the 3 x 3
  // convolution, given no pads, brings them back to 8.
  b.const_int("paddings", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
  b.op("pad", "Pad", {"image", "paddings"}, {-1, 10, 10, 4});
  auto& conv = b.op("conv", "Conv", {"pad"}, {-1, 8, 8, 6});
  set_attr_ints(conv, "strides", {1, 1, 1, 1});
  set_attr_ints(conv, "kernel_shape", {3, 3, 4, 6});
  set_attr_bool(conv, "use_bias", true);
  b.const_int("split_axis", {1}, {3});
  set_attr_int(b.op("split", "Split", {"split_axis", "conv"}, {-1, 8, 8, 3}), "num_split", 2);
  // Takes the second half first, so channels 0 to 5 come out as 3, 4, 5, 0, 1, 2.
  set_attr_int(b.op("concat", "Concat", {"split:1", "split"}, {-1, 8, 8, 6}), "axis", 3);
  // Moves channels ahead of height and width, so the reshape to 6 * 8 * 8 = 384 runs through one
  // channel after another.
  b.const_int("perm", {4}, {0, 3, 1, 2});
  b.op("transpose", "Transpose", {"concat", "perm"}, {-1, 6, 8, 8});
  b.const_int("target", {2}, {1, 384});
  b.op("flat", "Reshape", {"transpose", "target"}, {-1, 384});
  if (weights) {
    b.weight("conv", "weights", zidud_pad_conv_filter());
    b.weight("conv", "bias", zidud_pad_conv_bias());
  }
  return b;
}

ZIdudModelBuilder zidud_layer_zoo() {
  ZIdudModelBuilder b;
  b.data_input("x", {1, 4, 4, 8});
  const IntList image = {1, 4, 4, 8};
  const char* unary[] = {"Abs", "Cos", "Elu", "Exp", "Neg", "Relu", "Rsqrt", "Sigmoid", "Sin", "Square", "Sqrt", "Tanh"};
  std::string last = "x";
  for (const char* op : unary) {
    const std::string name = std::string("u_") + op;
    b.op(name, op, {last}, {-1, 4, 4, 8});
    last = name;
  }
  set_attr_float(b.op("leaky", "Leaky_relu", {last}, {-1, 4, 4, 8}), "alpha", 0.1f);
  const char* binary[] = {"Add", "AddV2", "BiasAdd", "Div", "RealDiv", "Mul", "Pow", "Sub"};
  last = "leaky";
  for (const char* op : binary) {
    const std::string name = std::string("b_") + op;
    b.op(name, op, {last, "x"}, image);
    last = name;
  }
  b.op("sum_n", "AddN", {last, "x", "leaky"}, image);
  b.const_int("hw", {2}, {1, 2});
  // Averages out height and width to leave {1, 8}, which fits w {3, 8} transposed and gives the
  // {1, 3} of head.
  set_attr_bool(b.node("mean", "Mean", {"sum_n", "hw"}), "keep_dims", false);
  b.const_int("channels", {1}, {-1});
  set_attr_bool(b.node("max_c", "Max", {"sum_n", "channels"}), "keep_dims", true);
  b.node("min_hw", "Min", {"sum_n", "hw"});
  b.node("log", "Log", {"max_c"});
  auto& argmax = b.op("argmax_pool", "MaxPoolWithArgmax", {"log"}, {-1, 2, 2, 1});
  set_attr_ints(argmax, "ksize", {1, 2, 2, 1});
  set_attr_ints(argmax, "strides", {1, 2, 2, 1});
  set_attr_string(argmax, "padding", "VALID");
  b.const_float("w", {3, 8}, float_values(24, 0.25f));
  set_attr_bool(b.node("mm", "MatMul", {"mean", "w"}), "transpose_b", true);
  b.op("head", "Log_softmax", {"mm"}, {-1, 3});
  b.node("prods", "Prod", {"min_hw", "channels"});
  return b;
}

ZIdudModelBuilder zidud_gru_model() {
  ZIdudModelBuilder b;
  auto& x = b.data_input("seq", {5, 1, 3});
  set_output_shapes(x, {{5, 1, 3}});
  b.const_float("state", {1, 1, 4}, {0, 0, 0, 0});
  // A GRU of 4 units on 3 inputs has 3 weight sets, each with two bias vectors: 3 * (4 * 3 + 4 * 4
  // + 2 * 4) = 108.
  b.const_float("blob", {108}, float_values(108, 0.01f));
  // The third input is the cell state, which a GRU does not have, so it names a node that is not
  // added here.
  set_attr_string(b.node("gru", "CudnnRNN", {"seq", "state", "unused", "blob"}), "rnn_mode", "gru");
  b.node("gru_out", "Tanh", {"gru"});
  return b;
}

ZIdudModelBuilder zidud_detection_model() {
  ZIdudModelBuilder b;
  set_output_shapes(b.data_input("boxes", {1, 3, 4}), {{1, 3, 4}});
  set_output_shapes(b.data_input("logits", {1, 3, 2}), {{1, 3, 2}});
  b.node("scores", "Sigmoid", {"logits"});
  b.const_float("anchors", {3, 4}, {0.5f, 0.5f, 0.2f, 0.4f, 0.25f, 0.75f, 0.1f, 0.3f, 0.6f, 0.1f, 0.5f, 0.2f});
  auto& d = b.node("TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess", {"boxes", "scores", "anchors"});
  // Box offsets are divided by these scales, so a y offset of 10 moves a box by one anchor height.
  set_attr_float(d, "y_scale", 10);
  set_attr_float(d, "x_scale", 10);
  set_attr_float(d, "h_scale", 5);
  set_attr_float(d, "w_scale", 5);
  return b;
}

}  // namespace kestrova_qnf::testsupport
