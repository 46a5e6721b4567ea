#pragma once
// Shared by the tests of the spatial importers: small models of one convolution or pooling
// operator, walked without the clean-up passes (Walk) or through the whole reader (Imported).

#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_qnf/tflite_reader/importers/shape_test_support.hpp"

namespace kestrova_qnf::tflite_reader_test {

using Shape32 = std::vector<std::int32_t>;

inline std::size_t volume(const Shape32& shape) {
  std::size_t n = 1;
  for (const auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// A float32 constant of zeros.
inline int zeros_constant(TFLiteModelBuilder& b, const std::string& name, const Shape32& shape) {
  return b.constant<float>(name, shape, std::vector<float>(volume(shape)));
}

// After a walk over an operator "y" with a constant data operand: the not-implemented line
// naming `builtin`, and "y" an unfolded node.
inline void expect_not_implemented_on_constant_data(const Walk& w, const std::string& builtin) {
  EXPECT_EQ(w.printed,
            (std::vector<std::string>{not_implemented(builtin, 0, "y")}));
  const Record& y = w.reader->nxgraph.node("y");
  EXPECT_EQ(y.at("activation"), Value("linear"));
  EXPECT_FALSE(y.contains("np_tensor"));
}

inline ts::Padding padding_code(int code) { return static_cast<ts::Padding>(code); }
inline ts::ActivationFunctionType activation_code(int code) {
  return static_cast<ts::ActivationFunctionType>(code);
}

// One CONV_2D or DEPTHWISE_CONV_2D "y" on the float input "x" with the constant filter "w"
// and the bias "b" (index -1 when `bias` is false).
struct ConvSpec {
  bool depthwise = false;
  Shape32 input{1, 8, 8, 3};
  Shape32 filter{4, 3, 3, 3};
  int stride_h = 1;
  int stride_w = 1;
  int padding = 0;
  int dilation_h = 1;
  int dilation_w = 1;
  int multiplier = 1;
  int activation = 0;
  bool bias = true;
};

template <class Options>
Options conv_options(const ConvSpec& s) {
  Options o;
  o.padding = padding_code(s.padding);
  o.stride_h = s.stride_h;
  o.stride_w = s.stride_w;
  o.dilation_h_factor = s.dilation_h;
  o.dilation_w_factor = s.dilation_w;
  o.fused_activation_function = activation_code(s.activation);
  return o;
}

// Adds the convolution on tensor `x` with output "y"; returns y's index.
inline int add_conv(TFLiteModelBuilder& b, const ConvSpec& s, int x) {
  const int w = zeros_constant(b, "w", s.filter);
  const int channels = s.filter[s.depthwise ? 3 : 0];
  const int bias = s.bias ? zeros_constant(b, "b", {channels}) : -1;
  const int y = b.tensor("y", TensorType::FLOAT32, {1, 1, 1, channels});
  if (s.depthwise) {
    auto o = conv_options<ts::DepthwiseConv2DOptionsT>(s);
    o.depth_multiplier = s.multiplier;
    b.op(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, bias}, {y}, o);
  } else {
    b.op(BuiltinOperator::CONV_2D, {x, w, bias}, {y}, conv_options<ts::Conv2DOptionsT>(s));
  }
  return y;
}

inline ModelBytes conv_model(const ConvSpec& s) {
  TFLiteModelBuilder b;
  const int x = b.input("x", TensorType::FLOAT32, s.input);
  b.output(add_conv(b, s, x));
  return b.finish();
}

}  // namespace kestrova_qnf::tflite_reader_test
