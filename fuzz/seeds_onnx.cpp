// ONNX seeds: small models made with the ONNX model builder. (The small models taken from
// the ONNX test data are checked in beside them.)
#include "fuzz/seeds.hpp"
#include "testsupport/onnx_model_builder.hpp"

namespace kestrova_qnf::fuzz {
namespace {

// Small ONNX models: element-wise chains over inputs and initializers of several storage
// forms, a five-dimension constant, an add of two constants, an unsupported node.
void write_onnx_seeds(const std::filesystem::path& root) {
  namespace ts = testsupport;
  const auto dir = root / "onnx";
  using TP = onnx::TensorProto;
  {
    ts::ONNXModelBuilder b;
    b.input("x", TP::FLOAT, {"N", 3, 4, 4});
    b.initializer(ts::tensor<float>("bias", {1, 3, 1, 1}, {0.5f, -1.0f, 2.0f}));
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
}

KQ_FUZZ_SEEDS("onnx", write_onnx_seeds);

}  // namespace
}  // namespace kestrova_qnf::fuzz
