#include "testsupport/example_models.hpp"

#include <algorithm>
#include <cmath>

#include "kestrova_qnf/core/ndarray.hpp"
#include "testsupport/onnx_model_builder.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf::testsupport {

namespace {

using tflite_schema::ActivationFunctionType;
using tflite_schema::Padding;

std::vector<float> uniform(RandomState& rs, std::size_t n, float limit) {
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>((rs.random_sample() * 2.0 - 1.0) * limit);
  return v;
}

std::vector<std::int8_t> uniform_int8(RandomState& rs, std::size_t n) {
  std::vector<std::int8_t> v(n);
  for (auto& x : v) x = static_cast<std::int8_t>(std::lround(rs.random_sample() * 254.0) - 127);
  return v;
}

std::vector<std::int32_t> uniform_int32(RandomState& rs, std::size_t n, int limit) {
  std::vector<std::int32_t> v(n);
  for (auto& x : v) {
    x = static_cast<std::int32_t>(std::lround((rs.random_sample() * 2.0 - 1.0) * limit));
  }
  return v;
}

// Builds one network in float or int8 form: every layer helper adds its constants and the
// operator, and returns the output tensor.
class NetBuilder {
 public:
  NetBuilder(TFLiteModelBuilder& b, bool int8, std::uint32_t seed) : b_(b), int8_(int8), rs_(seed) {}

  // Activation tensor of the network's element type.
  int activation(const std::string& name, std::vector<std::int32_t> shape, bool relu6_range) {
    if (!int8_) return b_.tensor(name, TensorType::FLOAT32, std::move(shape));
    // relu6 outputs cover [0, 6]; other activations [-8, 8].
    const Quant q = relu6_range ? Quant::per_tensor(6.0f / 255.0f, -128)
                                : Quant::per_tensor(16.0f / 255.0f, 0);
    return b_.tensor(name, TensorType::INT8, std::move(shape), q);
  }

  float scale_of(int tensor) {
    const auto& q = b_.tensors()[static_cast<std::size_t>(tensor)].quantization;
    return q && q->scale && !q->scale->empty() ? (*q->scale)[0] : 1.0f;
  }

  // Filter [o, kh, kw, i] (conv) or [1, kh, kw, c] (depthwise) and its bias.
  std::pair<int, int> weights(const std::string& name, std::vector<std::int32_t> shape,
                              int channels, int channel_axis, int in) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    const auto c = static_cast<std::size_t>(channels);
    if (!int8_) {
      const float limit = std::sqrt(3.0f / static_cast<float>(n / c));
      const int w = b_.constant<float>(name + "/weights", shape, uniform(rs_, n, limit));
      const int bias = b_.constant<float>(name + "/bias", {channels}, uniform(rs_, c, 0.1f));
      return {w, bias};
    }
    std::vector<float> scales(c);
    for (auto& s : scales) s = static_cast<float>(0.002 + rs_.random_sample() * 0.01);
    const int w = b_.constant<std::int8_t>(
        name + "/weights", shape, uniform_int8(rs_, n),
        Quant::per_channel(scales, std::vector<std::int64_t>(c, 0), channel_axis));
    std::vector<float> bias_scales(c);
    for (std::size_t i = 0; i < c; ++i) bias_scales[i] = scale_of(in) * scales[i];
    const int bias = b_.constant<std::int32_t>(
        name + "/bias", {channels}, uniform_int32(rs_, c, 1000),
        Quant::per_channel(bias_scales, std::vector<std::int64_t>(c, 0), 0));
    return {w, bias};
  }

  int conv(const std::string& name, int in, std::vector<std::int32_t> in_shape, int out_channels,
           int kernel, int stride, bool relu6, std::vector<std::int32_t>& out_shape) {
    const int in_c = in_shape[3];
    const auto [w, bias] = weights(name, {out_channels, kernel, kernel, in_c}, out_channels, 0, in);
    out_shape = {1, (in_shape[1] + stride - 1) / stride, (in_shape[2] + stride - 1) / stride, out_channels};
    const int out = activation(name, out_shape, relu6);
    tflite_schema::Conv2DOptionsT o;
    o.padding = Padding::SAME;
    o.stride_w = o.stride_h = stride;
    o.fused_activation_function = relu6 ? ActivationFunctionType::RELU6 : ActivationFunctionType::NONE;
    b_.op(BuiltinOperator::CONV_2D, {in, w, bias}, {out}, o);
    return out;
  }

  int depthwise(const std::string& name, int in, std::vector<std::int32_t> in_shape, int stride,
                std::vector<std::int32_t>& out_shape) {
    const int c = in_shape[3];
    const auto [w, bias] = weights(name, {1, 3, 3, c}, c, 3, in);
    out_shape = {1, (in_shape[1] + stride - 1) / stride, (in_shape[2] + stride - 1) / stride, c};
    const int out = activation(name, out_shape, true);
    tflite_schema::DepthwiseConv2DOptionsT o;
    o.padding = Padding::SAME;
    o.stride_w = o.stride_h = stride;
    o.depth_multiplier = 1;
    o.fused_activation_function = ActivationFunctionType::RELU6;
    b_.op(BuiltinOperator::DEPTHWISE_CONV_2D, {in, w, bias}, {out}, o);
    return out;
  }

  // A float 3x3 SAME conv with relu from `in` to `out_channels`; `shape` ([1, h, w, c])
  // becomes the output's shape.
  int conv3x3_relu(const std::string& name, int in, std::vector<std::int32_t>& shape, int out_channels) {
    const auto [w, bias] = weights(name, {out_channels, 3, 3, shape[3]}, out_channels, 0, in);
    shape[3] = out_channels;
    const int out = b_.tensor(name, TensorType::FLOAT32, shape);
    tflite_schema::Conv2DOptionsT o;
    o.padding = Padding::SAME;
    o.stride_w = o.stride_h = 1;
    o.fused_activation_function = ActivationFunctionType::RELU;
    b_.op(BuiltinOperator::CONV_2D, {in, w, bias}, {out}, o);
    return out;
  }

  TFLiteModelBuilder& b_;
  bool int8_;
  RandomState rs_;
};

}  // namespace

ModelBytes mobilenet_v1(const MobileNetConfig& config) {
  TFLiteModelBuilder b;
  NetBuilder net(b, config.int8, config.seed);
  auto width = [&](int c) { return std::max(8, static_cast<int>(std::lround(c * config.alpha))); };
  const int r = config.resolution;
  std::vector<std::int32_t> shape{1, r, r, 3};
  int x = b.input("input", TensorType::FLOAT32, shape);
  if (config.int8) {
    const int q = b.tensor("input_int8", TensorType::INT8, shape, Quant::per_tensor(1.0f / 128.0f, 0));
    b.op(BuiltinOperator::QUANTIZE, {x}, {q});
    x = q;
  }
  std::vector<std::int32_t> next;
  x = net.conv("MobilenetV1/Conv2d_0", x, shape, width(32), 3, 2, true, next);
  shape = next;
  const std::pair<int, int> blocks[] = {{1, 64},  {2, 128}, {1, 128}, {2, 256}, {1, 256},
                                        {2, 512}, {1, 512}, {1, 512}, {1, 512}, {1, 512},
                                        {1, 512}, {2, 1024}, {1, 1024}};
  int i = 1;
  for (const auto& [stride, out_c] : blocks) {
    const std::string base = "MobilenetV1/Conv2d_" + std::to_string(i++);
    x = net.depthwise(base + "_depthwise", x, shape, stride, next);
    shape = next;
    x = net.conv(base + "_pointwise", x, shape, width(out_c), 1, 1, true, next);
    shape = next;
  }
  // Global average pooling.
  std::vector<std::int32_t> pooled{1, 1, 1, shape[3]};
  const int pool = net.activation("MobilenetV1/Logits/AvgPool_1a", pooled, true);
  tflite_schema::Pool2DOptionsT po;
  po.padding = Padding::VALID;
  po.stride_w = po.stride_h = 2;
  po.filter_height = shape[1];
  po.filter_width = shape[2];
  b.op(BuiltinOperator::AVERAGE_POOL_2D, {x}, {pool}, po);
  x = net.conv("MobilenetV1/Logits/Conv2d_1c_1x1", pool, pooled, config.classes, 1, 1, false, next);
  const int reshaped = net.activation("MobilenetV1/Logits/SpatialSqueeze", {1, config.classes}, false);
  const int new_shape = b.constant<std::int32_t>("MobilenetV1/Logits/shape", {2}, {1, config.classes});
  tflite_schema::ReshapeOptionsT ro;
  ro.new_shape = {1, config.classes};
  b.op(BuiltinOperator::RESHAPE, {x, new_shape}, {reshaped}, ro);
  int probs = config.int8 ? b.tensor("MobilenetV1/Predictions/Softmax", TensorType::INT8,
                                     {1, config.classes}, Quant::per_tensor(1.0f / 256.0f, -128))
                          : b.tensor("MobilenetV1/Predictions/Softmax", TensorType::FLOAT32,
                                     {1, config.classes});
  tflite_schema::SoftmaxOptionsT so;
  so.beta = 1.0f;
  b.op(BuiltinOperator::SOFTMAX, {reshaped}, {probs}, so);
  if (config.int8) {
    const int f = b.tensor("MobilenetV1/Predictions/Reshape_1", TensorType::FLOAT32, {1, config.classes});
    b.op(BuiltinOperator::DEQUANTIZE, {probs}, {f});
    probs = f;
  }
  b.output(probs);
  return b.finish();
}

namespace {

// Adds operators to a builder by name, keeping the list of builtin operators used.
class OpWriter {
 public:
  explicit OpWriter(TFLiteModelBuilder& b) : b_(b) {}

  template <class Options>
  int op(BuiltinOperator code, std::vector<std::int32_t> inputs, int output, Options options) {
    note(code);
    b_.op(code, std::move(inputs), {output}, std::move(options));
    return output;
  }
  int op(BuiltinOperator code, std::vector<std::int32_t> inputs, int output) {
    note(code);
    b_.op(code, std::move(inputs), {output});
    return output;
  }
  template <class Options>
  void op_n(BuiltinOperator code, std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs,
            Options options) {
    note(code);
    b_.op(code, std::move(inputs), std::move(outputs), std::move(options));
  }
  int f32(const std::string& name, std::vector<std::int32_t> shape) {
    return b_.tensor(name, TensorType::FLOAT32, std::move(shape));
  }
  int ints(const std::string& name, std::vector<std::int32_t> shape, std::vector<std::int32_t> values) {
    return b_.constant<std::int32_t>(name, std::move(shape), values);
  }
  int floats(const std::string& name, std::vector<std::int32_t> shape, std::vector<float> values) {
    return b_.constant<float>(name, std::move(shape), values);
  }
  const std::vector<std::string>& used() const { return used_; }

 private:
  void note(BuiltinOperator code) {
    const std::string name = tflite_schema::EnumNameBuiltinOperator(code);
    if (std::find(used_.begin(), used_.end(), name) == used_.end()) used_.push_back(name);
  }
  TFLiteModelBuilder& b_;
  std::vector<std::string> used_;
};

std::vector<float> ramp(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(static_cast<int>(i % 7) - 3);
  return v;
}

template <class Options>
Options with_activation(ActivationFunctionType act) {
  Options o;
  o.fused_activation_function = act;
  return o;
}

std::vector<std::string> build_all_operators(TFLiteModelBuilder& b) {
  OpWriter w(b);
  using Op = BuiltinOperator;
  const auto none = ActivationFunctionType::NONE;
  const int x = b.input("x", TensorType::FLOAT32, {1, 16, 16, 3});

  // SHAPE and FILL fold into a constant that is added to the input.
  tflite_schema::ShapeOptionsT shape_opts;
  shape_opts.out_type = TensorType::INT32;
  const int dims = w.op(Op::SHAPE, {x}, b.tensor("x_shape", TensorType::INT32, {4}), shape_opts);
  const int half = w.floats("half", {}, {0.5f});
  const int filled = w.op(Op::FILL, {dims, half}, w.f32("filled", {1, 16, 16, 3}), tflite_schema::FillOptionsT{});
  const int x0 = w.op(Op::ADD, {x, filled}, w.f32("x_plus_half", {1, 16, 16, 3}),
                      with_activation<tflite_schema::AddOptionsT>(none));

  // ---- spatial branch ----
  const int pads = w.ints("pads", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
  const int a1 = w.op(Op::PAD, {x0, pads}, w.f32("padded", {1, 18, 18, 3}), tflite_schema::PadOptionsT{});
  tflite_schema::Conv2DOptionsT conv;
  conv.padding = Padding::VALID;
  conv.stride_w = conv.stride_h = 1;
  conv.fused_activation_function = ActivationFunctionType::RELU6;
  const int a2 = w.op(Op::CONV_2D, {a1, w.floats("conv_w", {8, 3, 3, 3}, ramp(216, 0.05f)),
                                    w.floats("conv_b", {8}, ramp(8, 0.1f))},
                      w.f32("conv", {1, 16, 16, 8}), conv);
  tflite_schema::DepthwiseConv2DOptionsT dw;
  dw.padding = Padding::SAME;
  dw.stride_w = dw.stride_h = 2;
  dw.depth_multiplier = 1;
  dw.fused_activation_function = ActivationFunctionType::RELU;
  const int a3 = w.op(Op::DEPTHWISE_CONV_2D, {a2, w.floats("dw_w", {1, 3, 3, 8}, ramp(72, 0.1f)),
                                              w.floats("dw_b", {8}, ramp(8, 0.1f))},
                      w.f32("depthwise", {1, 8, 8, 8}), dw);
  // A dilated conv as converters write it: space-to-batch, VALID conv, batch-to-space.
  const int block = w.ints("block", {2}, {2, 2});
  const int s2b = w.op(Op::SPACE_TO_BATCH_ND, {a3, block, w.ints("s2b_pads", {2, 2}, {2, 2, 2, 2})},
                       w.f32("s2b", {4, 6, 6, 8}), tflite_schema::SpaceToBatchNDOptionsT{});
  conv.fused_activation_function = none;
  const int dil = w.op(Op::CONV_2D, {s2b, w.floats("dil_w", {8, 3, 3, 8}, ramp(576, 0.02f)),
                                     w.floats("dil_b", {8}, ramp(8, 0.1f))},
                       w.f32("dilated", {4, 4, 4, 8}), conv);
  const int a4 = w.op(Op::BATCH_TO_SPACE_ND, {dil, block, w.ints("crops", {2, 2}, {0, 0, 0, 0})},
                      w.f32("b2s", {1, 8, 8, 8}), tflite_schema::BatchToSpaceNDOptionsT{});
  tflite_schema::TransposeConvOptionsT tconv;
  tconv.padding = Padding::SAME;
  tconv.stride_w = tconv.stride_h = 2;
  const int a5 = w.op(Op::TRANSPOSE_CONV, {w.ints("tconv_shape", {4}, {1, 16, 16, 4}),
                                           w.floats("tconv_w", {4, 3, 3, 8}, ramp(288, 0.03f)), a4},
                      w.f32("tconv", {1, 16, 16, 4}), tconv);
  tflite_schema::Pool2DOptionsT pool;
  pool.padding = Padding::VALID;
  pool.stride_w = pool.stride_h = 2;
  pool.filter_width = pool.filter_height = 2;
  const int a6 = w.op(Op::AVERAGE_POOL_2D, {a5}, w.f32("avg_pool", {1, 8, 8, 4}), pool);
  pool.padding = Padding::SAME;
  const int a7 = w.op(Op::MAX_POOL_2D, {a6}, w.f32("max_pool", {1, 4, 4, 4}), pool);
  const int a7p = w.op(Op::PADV2, {a7, pads, w.floats("pad_value", {}, {0.0f})},
                       w.f32("padded_v2", {1, 6, 6, 4}), tflite_schema::PadV2OptionsT{});
  const int a8 = w.op(Op::RESIZE_BILINEAR, {a7p, w.ints("size8", {2}, {8, 8})},
                      w.f32("bilinear", {1, 8, 8, 4}), tflite_schema::ResizeBilinearOptionsT{});
  const int a9 = w.op(Op::RESIZE_NEAREST_NEIGHBOR, {a8, w.ints("size16", {2}, {16, 16})},
                      w.f32("nearest", {1, 16, 16, 4}), tflite_schema::ResizeNearestNeighborOptionsT{});

  // ---- element-wise branch ----
  const std::vector<std::int32_t> e{1, 16, 16, 3};
  int e0 = w.op(Op::MUL, {x0, w.floats("mul_c", {3}, {0.5f, 1.0f, 2.0f})}, w.f32("mul", e),
                with_activation<tflite_schema::MulOptionsT>(none));
  e0 = w.op(Op::SUB, {e0, w.floats("sub_c", {1}, {0.25f})}, w.f32("sub", e),
            with_activation<tflite_schema::SubOptionsT>(none));
  e0 = w.op(Op::DIV, {e0, w.floats("div_c", {3}, {1.0f, 2.0f, 4.0f})}, w.f32("div", e),
            with_activation<tflite_schema::DivOptionsT>(none));
  const std::pair<Op, const char*> unary[] = {
      {Op::ABS, "abs"},   {Op::SQRT, "sqrt"}, {Op::NEG, "neg"},   {Op::EXP, "exp"},
      {Op::LOGISTIC, "sigmoid"}, {Op::TANH, "tanh"}, {Op::SIN, "sin"}, {Op::COS, "cos"},
      {Op::ELU, "elu"},   {Op::RELU, "relu"}, {Op::RELU6, "relu6"}};
  for (const auto& [code, name] : unary) e0 = w.op(code, {e0}, w.f32(name, e));
  tflite_schema::LeakyReluOptionsT leaky;
  leaky.alpha = 0.2f;
  e0 = w.op(Op::LEAKY_RELU, {e0}, w.f32("leaky_relu", e), leaky);
  e0 = w.op(Op::PRELU, {e0, w.floats("prelu_alpha", {1, 1, 3}, {0.1f, 0.2f, 0.3f})}, w.f32("prelu", e));
  e0 = w.op(Op::HARD_SWISH, {e0}, w.f32("hard_swish", e), tflite_schema::HardSwishOptionsT{});
  // FLOOR of a constant folds into a constant.
  const int floored = w.op(Op::FLOOR, {w.floats("to_floor", {3}, {1.5f, 2.5f, -0.5f})},
                           w.f32("floored", {3}));
  e0 = w.op(Op::ADD, {e0, floored}, w.f32("add_floored", e),
            with_activation<tflite_schema::AddOptionsT>(none));
  const int q = b.tensor("quantized", TensorType::INT8, e, Quant::per_tensor(0.05f, 0));
  w.op(Op::QUANTIZE, {e0}, q, tflite_schema::QuantizeOptionsT{});
  e0 = w.op(Op::DEQUANTIZE, {q}, w.f32("dequantized", e), tflite_schema::DequantizeOptionsT{});
  tflite_schema::SoftmaxOptionsT softmax;
  softmax.beta = 1.0f;
  e0 = w.op(Op::SOFTMAX, {e0}, w.f32("softmax", e), softmax);

  // ---- shape and layout tail ----
  tflite_schema::ConcatenationOptionsT cat;
  cat.axis = 3;
  const int m1 = w.op(Op::CONCATENATION, {a9, e0}, w.f32("joined", {1, 16, 16, 7}), cat);
  tflite_schema::ReducerOptionsT reducer;
  reducer.keep_dims = true;
  const int m2 = w.op(Op::MEAN, {m1, w.ints("mean_axes", {2}, {1, 2})}, w.f32("mean", {1, 1, 1, 7}), reducer);
  tflite_schema::SqueezeOptionsT squeeze;
  squeeze.squeeze_dims = {1, 2};
  const int m3 = w.op(Op::SQUEEZE, {m2}, w.f32("squeezed", {1, 7}), squeeze);
  tflite_schema::FullyConnectedOptionsT fc;
  fc.fused_activation_function = none;
  const int m4 = w.op(Op::FULLY_CONNECTED, {m3, w.floats("fc_w", {10, 7}, ramp(70, 0.1f)),
                                            w.floats("fc_b", {10}, ramp(10, 0.1f))},
                      w.f32("fc", {1, 10}), fc);
  tflite_schema::ReshapeOptionsT reshape;
  reshape.new_shape = {1, 2, 5};
  const int m5 = w.op(Op::RESHAPE, {m4, w.ints("reshape_to", {3}, {1, 2, 5})}, w.f32("reshaped", {1, 2, 5}), reshape);
  const int m6 = w.op(Op::TRANSPOSE, {m5, w.ints("perm", {3}, {0, 2, 1})}, w.f32("transposed", {1, 5, 2}),
                      tflite_schema::TransposeOptionsT{});
  const int sliced = w.op(Op::SLICE, {m6, w.ints("slice_begin", {3}, {0, 1, 0}), w.ints("slice_size", {3}, {1, 3, 2})},
                          w.f32("sliced", {1, 3, 2}), tflite_schema::SliceOptionsT{});
  tflite_schema::StridedSliceOptionsT strided;
  const int strided_out = w.op(Op::STRIDED_SLICE,
                               {m6, w.ints("ss_begin", {3}, {0, 0, 0}), w.ints("ss_end", {3}, {1, 5, 2}),
                                w.ints("ss_strides", {3}, {1, 2, 1})},
                               w.f32("strided", {1, 3, 2}), strided);
  const int out_slices = w.op(Op::ADD, {sliced, strided_out}, w.f32("out_slices", {1, 3, 2}),
                              with_activation<tflite_schema::AddOptionsT>(none));

  const int m7 = w.op(Op::EXPAND_DIMS, {m6, w.ints("expand_axis", {}, {0})}, w.f32("expanded", {1, 1, 5, 2}),
                      tflite_schema::ExpandDimsOptionsT{});
  std::vector<std::int32_t> parts;
  for (int i = 0; i < 5; ++i) parts.push_back(w.f32("part" + std::to_string(i), {1, 1, 1, 2}));
  tflite_schema::SplitOptionsT split;
  split.num_splits = 5;
  w.op_n(Op::SPLIT, {w.ints("split_axis", {}, {2}), m7}, parts, split);
  tflite_schema::PackOptionsT pack;
  pack.values_count = 2;
  pack.axis = 0;
  const int packed = w.op(Op::PACK, {parts[0], parts[1]}, w.f32("packed", {2, 1, 1, 1, 2}), pack);
  const int u0 = w.f32("unpacked0", {1, 1, 1, 2});
  const int u1 = w.f32("unpacked1", {1, 1, 1, 2});
  tflite_schema::UnpackOptionsT unpack;
  unpack.num = 2;
  unpack.axis = 0;
  w.op_n(Op::UNPACK, {packed}, {u0, u1}, unpack);
  const int v0 = w.f32("split_v0", {1, 1, 1, 1});
  const int v1 = w.f32("split_v1", {1, 1, 1, 1});
  tflite_schema::SplitVOptionsT split_v;
  split_v.num_splits = 2;
  w.op_n(Op::SPLIT_V, {parts[2], w.ints("split_sizes", {2}, {1, 1}), w.ints("split_v_axis", {}, {3})},
         {v0, v1}, split_v);
  cat.axis = 3;
  const int out_parts = w.op(Op::CONCATENATION, {u0, u1, v0, v1}, w.f32("out_parts", {1, 1, 1, 6}), cat);

  b.output(out_slices);
  b.output(out_parts);
  return w.used();
}

}  // namespace

ModelBytes all_operators_model() {
  TFLiteModelBuilder b;
  build_all_operators(b);
  return b.finish();
}

std::vector<std::string> all_operators_model_ops() {
  TFLiteModelBuilder b;
  return build_all_operators(b);
}

std::uint64_t conv_stack_weight_bytes(const ConvStackConfig& c) {
  const auto ch = static_cast<std::uint64_t>(c.channels);
  return static_cast<std::uint64_t>(c.depth) * (9 * ch * ch + ch) * 4;
}

ModelBytes conv_stack(const ConvStackConfig& config) {
  TFLiteModelBuilder b;
  NetBuilder net(b, false, config.seed);
  std::vector<std::int32_t> shape{1, config.spatial, config.spatial, config.channels};
  int x = b.input("input", TensorType::FLOAT32, shape);
  for (int i = 0; i < config.depth; ++i) {
    x = net.conv3x3_relu("block" + std::to_string(i), x, shape, config.channels);
  }
  b.output(x);
  return b.finish();
}

ModelBytes vgg_like(const VggConfig& config) {
  TFLiteModelBuilder b;
  NetBuilder net(b, false, config.seed);
  std::vector<std::int32_t> shape{1, config.resolution, config.resolution, 3};
  int x = b.input("input", TensorType::FLOAT32, shape);
  const int stage_convs[] = {2, 2, 3, 3, 3};
  const int stage_width[] = {1, 2, 4, 8, 8};
  for (int stage = 0; stage < 5; ++stage) {
    for (int i = 0; i < stage_convs[stage]; ++i) {
      const std::string name = "block" + std::to_string(stage + 1) + "_conv" + std::to_string(i + 1);
      x = net.conv3x3_relu(name, x, shape, config.channels * stage_width[stage]);
    }
    shape[1] = std::max(1, shape[1] / 2);
    shape[2] = std::max(1, shape[2] / 2);
    const int pooled = b.tensor("block" + std::to_string(stage + 1) + "_pool", TensorType::FLOAT32, shape);
    tflite_schema::Pool2DOptionsT po;
    po.padding = Padding::SAME;
    po.stride_w = po.stride_h = 2;
    po.filter_width = po.filter_height = 2;
    b.op(BuiltinOperator::MAX_POOL_2D, {x}, {pooled}, po);
    x = pooled;
  }
  int features = shape[1] * shape[2] * shape[3];
  const int flat = b.tensor("flatten", TensorType::FLOAT32, {1, features});
  tflite_schema::ReshapeOptionsT ro;
  ro.new_shape = {1, features};
  b.op(BuiltinOperator::RESHAPE, {x, b.constant<std::int32_t>("flatten/shape", {2}, {1, features})}, {flat}, ro);
  x = flat;
  const std::pair<const char*, int> dense[] = {
      {"fc1", config.fc_units}, {"fc2", config.fc_units}, {"predictions", config.classes}};
  for (const auto& [name, units] : dense) {
    const auto [w, bias] = net.weights(name, {units, features}, units, 0, x);
    const int out = b.tensor(name, TensorType::FLOAT32, {1, units});
    tflite_schema::FullyConnectedOptionsT fc;
    fc.fused_activation_function =
        units == config.classes ? ActivationFunctionType::NONE : ActivationFunctionType::RELU;
    b.op(BuiltinOperator::FULLY_CONNECTED, {x, w, bias}, {out}, fc);
    x = out;
    features = units;
  }
  const int probs = b.tensor("probs", TensorType::FLOAT32, {1, config.classes});
  tflite_schema::SoftmaxOptionsT so;
  so.beta = 1.0f;
  b.op(BuiltinOperator::SOFTMAX, {x}, {probs}, so);
  b.output(probs);
  return b.finish();
}

ModelBytes thin_blocks(const ThinBlocksConfig& config) {
  TFLiteModelBuilder b;
  NetBuilder net(b, false, config.seed);
  const std::vector<std::int32_t> shape{1, config.spatial, config.spatial, config.width};
  int x = b.input("input", TensorType::FLOAT32, shape);
  std::vector<std::int32_t> next;
  for (int i = 0; i < config.blocks; ++i) {
    const std::string base = "block" + std::to_string(i);
    int y = net.conv(base + "/expand", x, shape, config.width, 3, 1, true, next);
    y = net.depthwise(base + "/depthwise", y, shape, 1, next);
    y = net.conv(base + "/project", y, shape, config.width, 1, 1, false, next);
    const int sum = b.tensor(base + "/add", TensorType::FLOAT32, shape);
    b.op(BuiltinOperator::ADD, {x, y}, {sum}, tflite_schema::AddOptionsT{});
    x = sum;
  }
  b.output(x);
  return b.finish();
}

ModelBytes parallel_branches(int branches) {
  TFLiteModelBuilder b;
  const std::vector<std::int32_t> shape{1, 4, 4, 4};
  std::vector<std::int32_t> joined;
  for (int i = 0; i < branches; ++i) {
    const std::string n = std::to_string(i);
    const int x = b.input("input" + n, TensorType::FLOAT32, shape);
    const int y = b.tensor("relu" + n, TensorType::FLOAT32, shape);
    b.op(BuiltinOperator::RELU, {x}, {y});
    joined.push_back(y);
  }
  const int out = b.tensor("joined", TensorType::FLOAT32, {1, 4, 4, 4 * branches});
  tflite_schema::ConcatenationOptionsT cat;
  cat.axis = 3;
  b.op(BuiltinOperator::CONCATENATION, joined, {out}, cat);
  b.output(out);
  return b.finish();
}

ModelBytes spectrum_model(bool relu_behind) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, {1, 8});
  const int a = b.tensor("a", TensorType::FLOAT32, {1, 8});
  b.op(BuiltinOperator::RELU, {x}, {a});
  const int g = b.tensor("g", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::GATHER, {a, b.constant<std::int32_t>("idx", {4}, {0, 1, 2, 3})}, {g});
  const int r = b.tensor("r", TensorType::COMPLEX64, {1, 4});
  b.op(BuiltinOperator::RFFT2D, {g}, {r});
  const int m = b.tensor("m", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::COMPLEX_ABS, {r}, {m});
  if (!relu_behind) {
    b.output(m);
    return b.finish();
  }
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 4});
  b.op(BuiltinOperator::RELU, {m}, {y});
  b.output(y);
  return b.finish();
}

namespace {
// Adds ONNX layers with random weights (the same ranges as the TFLite networks).
class OnnxNet {
 public:
  OnnxNet(ONNXModelBuilder& b, std::uint32_t seed) : b_(b), rs_(seed) {}

  // A k x k conv (stride 1, SAME padding) from `in_channels` to `out`, `group` groups.
  std::string conv(const std::string& name, const std::string& x, int in_channels, int out, int k,
                   int group = 1) {
    const int per_group = in_channels / group;
    const std::size_t n = static_cast<std::size_t>(out) * per_group * k * k;
    const float limit = std::sqrt(6.0f / static_cast<float>(per_group * k * k + out));
    b_.initializer(tensor<float>(name + "/weights", {out, per_group, k, k}, uniform(rs_, n, limit)));
    b_.initializer(tensor<float>(name + "/bias", {out}, uniform(rs_, static_cast<std::size_t>(out), 0.1f)));
    const std::int64_t p = k / 2;
    b_.node("Conv", {x, name + "/weights", name + "/bias"}, {name},
            {attribute("kernel_shape", std::vector<std::int64_t>{k, k}),
             attribute("pads", std::vector<std::int64_t>{p, p, p, p}), attribute("group", group)});
    return name;
  }
  std::string relu(const std::string& x) {
    b_.node("Relu", {x}, {x + "/relu"});
    return x + "/relu";
  }
  std::string relu6(const std::string& x) {
    if (!six_) {
      b_.initializer(tensor<float>("zero", {}, {0.0f}));
      b_.initializer(tensor<float>("six", {}, {6.0f}));
      six_ = true;
    }
    b_.node("Clip", {x, "zero", "six"}, {x + "/relu6"});
    return x + "/relu6";
  }
  std::string gemm(const std::string& name, const std::string& x, int features, int units) {
    const std::size_t n = static_cast<std::size_t>(units) * features;
    const float limit = std::sqrt(6.0f / static_cast<float>(features + units));
    b_.initializer(tensor<float>(name + "/weights", {units, features}, uniform(rs_, n, limit)));
    b_.initializer(tensor<float>(name + "/bias", {units}, uniform(rs_, static_cast<std::size_t>(units), 0.1f)));
    b_.node("Gemm", {x, name + "/weights", name + "/bias"}, {name}, {attribute("transB", 1)});
    return name;
  }

 private:
  ONNXModelBuilder& b_;
  RandomState rs_;
  bool six_ = false;
};
}  // namespace

ModelBytes vgg_like_onnx(const VggConfig& config) {
  ONNXModelBuilder b;
  OnnxNet net(b, config.seed);
  int side = config.resolution;
  b.input("input", onnx::TensorProto::FLOAT, {1, 3, side, side});
  std::string x = "input";
  int channels = 3;
  const int stage_convs[] = {2, 2, 3, 3, 3};
  const int stage_width[] = {1, 2, 4, 8, 8};
  for (int stage = 0; stage < 5; ++stage) {
    const std::string block = "block" + std::to_string(stage + 1);
    for (int i = 0; i < stage_convs[stage]; ++i) {
      const int out = config.channels * stage_width[stage];
      x = net.relu(net.conv(block + "_conv" + std::to_string(i + 1), x, channels, out, 3));
      channels = out;
    }
    b.node("MaxPool", {x}, {block + "_pool"},
           {attribute("kernel_shape", std::vector<std::int64_t>{2, 2}),
            attribute("strides", std::vector<std::int64_t>{2, 2})});
    x = block + "_pool";
    side = std::max(1, side / 2);
  }
  b.node("Flatten", {x}, {"flatten"}, {attribute("axis", 1)});
  x = "flatten";
  int features = channels * side * side;
  x = net.relu(net.gemm("fc1", x, features, config.fc_units));
  x = net.relu(net.gemm("fc2", x, config.fc_units, config.fc_units));
  x = net.gemm("predictions", x, config.fc_units, config.classes);
  b.node("Softmax", {x}, {"probs"}, {attribute("axis", 1)});
  b.output("probs");
  return b.finish();
}

ModelBytes thin_blocks_onnx(const ThinBlocksConfig& config) {
  ONNXModelBuilder b;
  OnnxNet net(b, config.seed);
  b.input("input", onnx::TensorProto::FLOAT, {1, config.width, config.spatial, config.spatial});
  std::string x = "input";
  for (int i = 0; i < config.blocks; ++i) {
    const std::string base = "block" + std::to_string(i);
    std::string y = net.relu6(net.conv(base + "/expand", x, config.width, config.width, 3));
    y = net.relu6(net.conv(base + "/depthwise", y, config.width, config.width, 3, config.width));
    y = net.conv(base + "/project", y, config.width, config.width, 1);
    b.node("Add", {x, y}, {base + "/add"});
    x = base + "/add";
  }
  b.output(x);
  return b.finish();
}

}  // namespace kestrova_qnf::testsupport
