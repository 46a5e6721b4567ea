#include "testsupport/example_models.hpp"

#include <algorithm>
#include <cmath>

#include "kestrova_qnf/core/ndarray.hpp"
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
    const std::string name = "block" + std::to_string(i);
    const auto [w, bias] = net.weights(name, {config.channels, 3, 3, config.channels},
                                       config.channels, 0, x);
    const int out = b.tensor(name, TensorType::FLOAT32, shape);
    tflite_schema::Conv2DOptionsT o;
    o.padding = Padding::SAME;
    o.stride_w = o.stride_h = 1;
    o.fused_activation_function = ActivationFunctionType::RELU;
    b.op(BuiltinOperator::CONV_2D, {x, w, bias}, {out}, o);
    x = out;
  }
  b.output(x);
  return b.finish();
}

}  // namespace kestrova_qnf::testsupport
