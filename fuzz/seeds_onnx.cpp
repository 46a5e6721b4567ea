// ONNX seeds: small models made with the ONNX model builder. (The small models taken from
// the ONNX test data are checked in beside them.)
#include "fuzz/seeds.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::fuzz {
namespace {

// Small ONNX models: element-wise chains over inputs and initializers of several storage
// forms, a five-dimension constant, an add of two constants, an unsupported node; a small
// network over the compute operators; a GRU.
void write_onnx_seeds(const std::filesystem::path& root) {
  namespace ts = testsupport;
  const auto dir = root / "onnx";
  using TP = onnx::TensorProto;
  {
    // Each block has a builder of its own, so tensor names need to be distinct only within one
    // model.
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {"N", 3, 4, 4});
    b.initializer(ts::tensor<float>("bias", {1, 3, 1, 1}, {0.5f, -1.0f, 2.0f}));
    // With rank 3 this relies on broadcasting from the right: {3, 1, 1} lines up with the channel,
    // height and width of {"N", 3, 4, 4}, as the rank 4 bias does.
    b.initializer(ts::tensor<float>("scale", {3, 1, 1}, {2, 2, 2}, ts::Storage::typed));
    b.node("Add", {"x", "bias"}, {"sum"});
    b.node("Mul", {"sum", "scale"}, {"scaled"});
    b.node("Relu", {"scaled"}, {"rectified"});
    b.node("Sigmoid", {"rectified"}, {"y"});
    b.node("Tanh", {"scaled"}, {"t"});
    b.output("y");
    b.output("t");
    write_seed(dir, "seed_elementwise.onnx", b.finish());
  }
  {
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {"N", 4});
    b.initializer(ts::tensor<std::int64_t>("i64", {2}, {1, 2}, ts::Storage::typed));
    b.initializer(ts::tensor<std::int8_t>("i8", {2}, {-1, 1}, ts::Storage::typed));
    b.initializer(ts::tensor<bool>("flags", {2}, {true, false}));
    b.initializer(ts::tensor<float>("five", {1, 1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}));
    b.initializer(ts::tensor<float>("a", {2}, {1, 2}));
    b.initializer(ts::tensor<float>("b", {2}, {10, 20}));
    // Neither operand depends on the input, so the sum {11, 22} is known at import time.
    b.node("Add", {"a", "b"}, {"ab"});
    b.node("Exp", {"five"}, {"e"});
    b.node("Pow", {"x", "ab"}, {"p"});
    b.node("Div", {"p", "x"}, {"d"});
    b.node("Log", {"d"}, {"l"});
    b.node("Sub", {"l", "ab"}, {"s"});
    b.node("Elu", {"s"}, {"elu"});
    b.output("s");
    b.output("e");
    write_seed(dir, "seed_constants.onnx", b.finish());
  }
  using Ints = std::vector<std::int64_t>;
  // Repeats the seven values -0.5, -0.25, 0, 0.25, 0.5, 0.75 and 1.0. They are fixed and exact in
  // binary, so a rerun gives the same bytes. The count n has to equal the product of the shape it
  // is used with, as 4 * 2 * 3 * 3 = 72 does for "w".
  const auto values = [](std::int64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
    return v;
  };
  {
    // A small convolutional network over the compute importers.
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {"N", 2, 8, 8});
    b.initializer(ts::tensor<float>("w", {4, 2, 3, 3}, values(72)));
    b.initializer(ts::tensor<float>("bias", {4}, values(4)));
    // One value for each of the 4 channels that the convolution puts out; the batch normalization
    // needs all four tensors at that length.
    for (const char* p : {"scale", "offset", "mean", "var"}) {
      b.initializer(ts::tensor<float>(p, {4}, {1, 0.5f, 2, 1}));
    }
    b.initializer(ts::tensor<float>("wt", {4, 2, 2, 2}, values(32)));
    // ONNX lists the begins of all axes first and then the ends, so this pads height and width by
    // 1 on both sides and leaves batch and channels alone.
    b.initializer(ts::tensor<std::int64_t>("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
    b.initializer(ts::tensor<float>("scales", {4}, {1, 1, 2, 2}));
    b.initializer(ts::tensor<std::int64_t>("shape", {4}, {1, 2, 2, 2}));
    b.initializer(ts::tensor<float>("dense", {2, 3}, values(6)));
    b.initializer(ts::tensor<float>("a", {2}, {7.5f, -7}));
    b.initializer(ts::tensor<float>("m", {1}, {3}));
    // SAME_UPPER gives the input size divided by the stride, rounded up: 8x8 with strides 2 and 1
    // becomes 4x8, with 4 channels.
    b.node("Conv", {"x", "w", "bias"}, {"c"},
           {ts::attribute("auto_pad", "SAME_UPPER"), ts::attribute("strides", Ints{2, 1})});
    b.node("BatchNormalization", {"c", "scale", "offset", "mean", "var"}, {"bn"});
    b.node("Clip", {"bn"}, {"clipped"}, {ts::attribute("min", 0.0f), ts::attribute("max", 6.0f)});
    b.node("Pad", {"clipped", "pads"}, {"padded"});
    // The padded input is 6x10. Without a strides attribute the stride is 1, and the extra row and
    // column at the end make up for the 2x2 window, so the size stays 6x10.
    b.node("MaxPool", {"padded"}, {"pooled"},
           {ts::attribute("kernel_shape", Ints{2, 2}), ts::attribute("pads", Ints{0, 0, 1, 1})});
    // The weights lead with the input channels, so {4, 2, 2, 2} takes 4 channels to 2. The size
    // becomes (6 - 1) * 2 + 2 = 12 by (10 - 1) * 2 + 2 = 20.
    b.node("ConvTranspose", {"pooled", "wt"}, {"up"},
           {ts::attribute("strides", Ints{2, 2}), ts::attribute("output_padding", Ints{0, 0}),
            ts::attribute("group", 1)});
    b.node("LeakyRelu", {"up"}, {"leaky"}, {ts::attribute("alpha", 0.1f)});
    b.node("TFL_HARD_SWISH", {"leaky"}, {"swish"});
    // Resize takes its scales as the third input, so the second place has to stay in the list.
    // Only height and width grow, from 12x20 to 24x40.
    b.node("Resize", {"swish", "", "scales"}, {"resized"}, {ts::attribute("mode", "linear")});
    b.node("AveragePool", {"resized"}, {"avg"}, {ts::attribute("kernel_shape", Ints{3, 3})});
    b.node("GlobalAveragePool", {"avg"}, {"global"});
    // The global pool leaves [N, 2, 1, 1]; the shape {1, 2, 2, 2} spreads each channel's value
    // over 2x2, and its leading 1 keeps the batch size.
    b.node("Expand", {"global", "shape"}, {"expanded"});
    b.node("ReduceMean", {"expanded"}, {"mean"},
           {ts::attribute("axes", Ints{-1, -2}), ts::attribute("keepdims", 0)});
    b.node("MatMul", {"mean", "dense"}, {"mm"});
    b.node("Softmax", {"mm"}, {"y"}, {ts::attribute("axis", -1)});
    b.node("Mod", {"a", "m"}, {"mod"});
    b.node("Cast", {"mod"}, {"cast"}, {ts::attribute("to", 1)});
    b.output("y");
    b.output("cast");
    write_seed(dir, "seed_compute.onnx", b.finish());
  }
  {
    // A GRU of three steps beside a Gemm.
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {3, 1, 2});
    b.input("s", TP::FLOAT, {1, 2});
    b.input("h0", TP::FLOAT, {1, 1, 2});
    // The input is laid out as steps, batch, features. With hidden size 2, W and R stack the
    // weights of three gates in 3 * 2 = 6 rows, and B holds two biases for each of those rows, 12
    // in all.
    b.initializer(ts::tensor<float>("W", {1, 6, 2}, values(12)));
    b.initializer(ts::tensor<float>("R", {1, 6, 2}, values(12)));
    b.initializer(ts::tensor<float>("B", {1, 12}, values(12)));
    b.initializer(ts::tensor<float>("gw", {3, 2}, values(6)));
    b.initializer(ts::tensor<float>("gb", {3}, values(3)));
    b.node("GRU", {"x", "W", "R", "B", "", "h0"}, {"Y", "Y_h"},
           {ts::attribute("hidden_size", 2), ts::attribute("linear_before_reset", 1)});
    // transB turns the {3, 2} weights to [2, 3], so s of [1, 2] gives [1, 3], and gb adds one
    // value per column.
    b.node("Gemm", {"s", "gw", "gb"}, {"g"}, {ts::attribute("transB", 1)});
    b.output("Y");
    b.output("Y_h");
    b.output("g");
    write_seed(dir, "seed_gru.onnx", b.finish());
  }
  {
    // Gemm terms of every kind: a bias row, one repeated value, and an [M, N] term added
    // after the product; a QLinearMatMul whose b broadcasts over a leading dimension.
    ts::ONNXModelBuilder b;
    b.input("a", TP::FLOAT, {2, 3});
    b.initializer(ts::tensor<float>("b", {3, 4}, values(12)));
    b.initializer(ts::tensor<float>("row", {1, 4}, values(4)));
    b.initializer(ts::tensor<float>("one", {1}, {0.5f}));
    b.initializer(ts::tensor<float>("full", {2, 4}, values(8)));
    // The product of [2, 3] and [3, 4] is [2, 4]. The three nodes share it and differ only in how
    // their third input broadcasts to that shape.
    b.node("Gemm", {"a", "b", "row"}, {"g1"});
    b.node("Gemm", {"a", "b", "one"}, {"g2"});
    b.node("Gemm", {"a", "b", "full"}, {"g3"});
    b.input("q", TP::INT8, {5, 8});
    b.initializer(ts::tensor<std::int8_t>("qb", {2, 8, 4}, std::vector<std::int8_t>(64, 3)));
    b.initializer(ts::tensor<float>("s", {1}, {0.5f}));
    b.initializer(ts::tensor<float>("qs", {4}, {0.5f, 0.25f, 0.125f, 1}));
    b.initializer(ts::tensor<std::int8_t>("z", {1}, {0}));
    b.initializer(ts::tensor<std::int8_t>("qz", {4}, {0, 0, 0, 0}));
    // Inputs come as tensor, scale and zero point for each operand, then scale and zero point of
    // the result; "s" and "z" serve both the first operand and the result. "qs" and "qz" hold one
    // entry for each of the 4 columns of "qb". [5, 8] times [2, 8, 4] gives [2, 5, 4].
    b.node("QLinearMatMul", {"q", "s", "z", "qb", "qs", "qz", "s", "z"}, {"qm"});
    b.output("g1");
    b.output("g2");
    b.output("g3");
    b.output("qm");
    write_seed(dir, "seed_gemm.onnx", b.finish());
  }
}

// The seeds_onnx_layout.cpp writer fills the same onnx directory, so file names must differ
// between the two or one seed overwrites the other.
KQ_FUZZ_SEEDS("onnx", write_onnx_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
