// ONNX seeds of the quantised and layout operators: small models made with the ONNX model
// builder, written beside the other ONNX seeds.
#include "fuzz/seeds.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::fuzz {
namespace {

namespace ts = testsupport;
using TP = onnx::TensorProto;
using Ints = std::vector<std::int64_t>;

// Makes a rank 1 tensor whose length is taken from the values: {1, -3} gets shape {2}.
onnx::TensorProto int64s(const std::string& name, const Ints& values) {
  return ts::tensor<std::int64_t>(name, {static_cast<std::int64_t>(values.size())}, values);
}

// Adds the two initializers that the nodes name as prefix_scale and prefix_zp; those names are
// spelled out again at each node, so a prefix must change in both places. Callers give T
// explicitly, because a literal such as 128 would deduce int and give the zero point the wrong
// element type.
template <class T>
void quantization(ts::ONNXModelBuilder& b, const std::string& prefix, float scale, T zero_point) {
  b.initializer(ts::tensor<float>(prefix + "_scale", {1}, {scale}));
  b.initializer(ts::tensor<T>(prefix + "_zp", {1}, {zero_point}));
}

void write_onnx_layout_seeds(const std::filesystem::path& root) {
  const auto dir = root / "onnx";
  {
    // A shape computed from the input, and the reshape family over it.
    ts::ONNXModelBuilder b;
    b.input("input", TP::FLOAT, {"N", 3, 4, 4});
    // The empty shape makes this a scalar, so the Gather drops the axis and "n" has rank 0. That
    // is why an Unsqueeze comes before the Concat, which needs rank 1 inputs.
    b.initializer(ts::tensor<std::int64_t>("zero", {}, {0}));
    b.initializer(int64s("rest", {-1}));
    b.node("Shape", {"input"}, {"s"});
    b.node("Gather", {"s", "zero"}, {"n"}, {ts::attribute("axis", 0)});
    b.node("Unsqueeze", {"n"}, {"u"}, {ts::attribute("axes", Ints{0})});
    b.node("Concat", {"u", "rest"}, {"target"}, {ts::attribute("axis", 0)});
    // The target is [N, -1], so the input of 3 * 4 * 4 = 48 values per batch entry becomes [N,
    // 48].
    b.node("Reshape", {"input", "target"}, {"flat"});
    b.node("Unsqueeze", {"flat"}, {"e"}, {ts::attribute("axes", Ints{1})});
    b.node("Squeeze", {"e"}, {"q"}, {ts::attribute("axes", Ints{1})});
    // Axes before 2 fold into the first dimension and the rest into the second: [N * 3, 16].
    b.node("Flatten", {"input"}, {"f"}, {ts::attribute("axis", 2)});
    b.node("Identity", {"f"}, {"fi"});
    b.output("q");
    b.output("fi");
    write_seed(dir, "seed_shape_chain.onnx", b.finish());
  }
  {
    // Slices, splits, gathers and transposes of an input and of constants.
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 6, 8, 8});
    b.initializer(int64s("starts", {1, -3}));
    // The largest int64 is the usual way to say "to the end" and is clamped to the axis size. Axis
    // 1 runs from 1 to 6 by 2 and takes 1, 3 and 5; axis 3 starts at -3, which is 5, and takes 5,
    // 6 and 7. The slice is [1, 3, 8, 3].
    b.initializer(int64s("ends", {9223372036854775807, 8}));
    b.initializer(int64s("axes", {1, 3}));
    b.initializer(int64s("steps", {2, 1}));
    b.initializer(ts::tensor<float>("c", {2, 3}, {0, 1, 2, 3, 4, 5}));
    b.initializer(int64s("pick", {1}));
    b.initializer(int64s("first", {0}));
    b.node("Slice", {"x", "starts", "ends", "axes", "steps"}, {"sl"});
    // No sizes are given, so the 6 channels are shared equally, 3 to each of the two outputs.
    b.node("Split", {"x"}, {"a", "b"}, {ts::attribute("axis", 1)});
    b.node("Transpose", {"a"}, {"t"}, {ts::attribute("perm", Ints{0, 2, 3, 1})});
    b.node("Gather", {"b", "first"}, {"g"}, {ts::attribute("axis", 0)});
    // Without perm the axes are reversed: {2, 3} becomes [3, 2] with rows (0, 3), (1, 4) and (2,
    // 5). Picking index 1 on axis 1 then leaves the column 3, 4, 5.
    b.node("Transpose", {"c"}, {"ct"});
    b.node("Gather", {"ct", "pick"}, {"cg"}, {ts::attribute("axis", 1)});
    // Reads the Slice's axes {1, 3} as a shape, giving three ones in [1, 3] that are then reshaped
    // to [3, 1]. Other axes up there would change the count and break that reshape.
    b.node("ConstantOfShape", {"axes"}, {"ones"},
           {ts::attribute("value", ts::tensor<float>("v", {1}, {1.0f}))});
    b.node("Constant", {}, {"k"}, {ts::attribute("value_ints", Ints{3, 1})});
    b.node("Reshape", {"ones", "k"}, {"kr"});
    b.output("sl");
    b.output("t");
    b.output("g");
    b.output("cg");
    b.output("kr");
    write_seed(dir, "seed_slice_split.onnx", b.finish());
  }
  {
    // The operators carry their quantisation parameters.
    ts::ONNXModelBuilder b;
    b.input("x", TP::UINT8, {1, 3, 8, 8});
    quantization<std::uint8_t>(b, "x", 0.02f, 128);
    b.initializer(ts::tensor<std::int8_t>("w", {4, 3, 3, 3}, std::vector<std::int8_t>(108, 1)));
    quantization<std::int8_t>(b, "w", 0.5f, 0);
    // A QLinearConv bias is in units of input scale times weight scale, here 0.02 * 0.5 = 0.01, so
    // these stand for 0.01 to 0.04.
    b.initializer(ts::tensor<std::int32_t>("bias", {4}, {1, 2, 3, 4}));
    quantization<std::uint8_t>(b, "c", 0.1f, 100);
    quantization<std::uint8_t>(b, "s", 0.3f, 120);
    quantization<std::uint8_t>(b, "y", 0.5f, 50);
    b.initializer(int64s("shape", {1, 1, 4}));
    b.initializer(ts::tensor<std::uint8_t>("m", {4, 2}, std::vector<std::uint8_t>(8, 3)));
    // The order is fixed by the operator: input, weights and result parameters, then the bias.
    // Both convolutions keep 8x8, one by explicit pads of 1 and one by SAME_UPPER, so the
    // QLinearAdd gets equal shapes.
    const std::vector<std::string> conv_inputs = {"x",    "x_scale", "x_zp", "w",   "w_scale",
                                                  "w_zp", "c_scale", "c_zp", "bias"};
    b.node("QLinearConv", conv_inputs, {"c1"}, {ts::attribute("pads", Ints{1, 1, 1, 1})});
    b.node("QLinearConv", conv_inputs, {"c2"}, {ts::attribute("auto_pad", "SAME_UPPER")});
    b.node("QLinearAdd", {"c1", "c_scale", "c_zp", "c2", "c_scale", "c_zp", "s_scale", "s_zp"},
           {"s"});
    // Unlike the other nodes, QLinearConcat takes the result's scale and zero point first and then
    // three inputs per tensor. Two tensors of 4 channels give 8.
    b.node("QLinearConcat", {"s_scale", "s_zp", "s", "s_scale", "s_zp", "c1", "c_scale", "c_zp"},
           {"cat"}, {ts::attribute("axis", 1)});
    b.node("QLinearLeakyRelu", {"cat", "s_scale", "s_zp", "s_scale", "s_zp"}, {"lr"});
    b.node("QLinearAveragePool", {"lr", "s_scale", "s_zp", "s_scale", "s_zp"}, {"ap"},
           {ts::attribute("kernel_shape", Ints{2, 2}), ts::attribute("strides", Ints{2, 2})});
    b.node("QLinearGlobalAveragePool", {"s", "s_scale", "s_zp", "s_scale", "s_zp"}, {"g"});
    b.node("Reshape", {"g", "shape"}, {"r"});
    b.node("QLinearMatMul", {"r", "s_scale", "s_zp", "m", "y_scale", "y_zp", "y_scale", "y_zp"},
           {"y"});
    b.node("Flatten", {"g"}, {"r2"});
    b.node("QGemm", {"r2", "s_scale", "s_zp", "m", "y_scale", "y_zp", "", "y_scale", "y_zp"},
           {"q"});
    b.node("QLinearSigmoid", {"ap", "s_scale", "s_zp", "y_scale", "y_zp"}, {"sig"});
    b.output("y");
    b.output("q");
    b.output("sig");
    write_seed(dir, "seed_qlinear.onnx", b.finish());
  }
  {
    // Quantize and dequantize nodes around float operators.
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {1, 2, 4, 4});
    quantization<std::uint8_t>(b, "x", 0.02f, 128);
    b.initializer(ts::tensor<std::int8_t>("k", {1, 2, 1, 1}, {3, -3}));
    b.initializer(ts::tensor<float>("k_scale", {2}, {0.5f, 0.25f}));
    b.initializer(ts::tensor<std::int8_t>("k_zp", {2}, {0, 0}));
    b.node("QuantizeLinear", {"x", "x_scale", "x_zp"}, {"xq"});
    b.node("DequantizeLinear", {"xq", "x_scale", "x_zp"}, {"xd"});
    // Axis 1 pairs one scale with each channel: 3 * 0.5 = 1.5 and -3 * 0.25 = -0.75.
    b.node("DequantizeLinear", {"k", "k_scale", "k_zp"}, {"kd"}, {ts::attribute("axis", 1)});
    b.node("Mul", {"xd", "kd"}, {"p"});
    b.node("QuantizeLinear", {"p", "x_scale", ""}, {"y"}, {ts::attribute("axis", -1)});
    b.output("y");
    write_seed(dir, "seed_qdq.onnx", b.finish());
  }
}

KQ_FUZZ_SEEDS("onnx_layout", write_onnx_layout_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
