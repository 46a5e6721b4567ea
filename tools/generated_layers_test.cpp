// Models whose conversion makes the importers and the passes add nodes of every kind they
// generate (activation nodes, the helper nodes of HARD_SWISH, PACK, UNPACK and SPLIT, zero
// biases, dense layers, the pool and reshape of a mean, the expansion of a quantised
// sigmoid, the quantised exp, the tree of a wide concat, the boundary quants and dequants,
// copy layers): no layer of the written file has the type none unless its source operator
// is one of the few that the file format names no layer type for.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"
#include "kestrova_qnf/driver/kestrova_optimizer.hpp"
#include "qnf_generated.h"
#include "testsupport/example_models.hpp"
#include "testsupport/tflite_model_builder.hpp"

namespace kestrova_qnf {
namespace {

namespace qnfx = kestrova::qnfx;
using testsupport::Quant;
using testsupport::TFLiteModelBuilder;
using tflite_schema::BuiltinOperator;
using tflite_schema::TensorType;

// Source operations that the QNF format has no layer type for: they are written as none.
const std::set<std::string> kNoLayerType = {"add_n", "cos", "elu", "neg", "sin"};

// x -> QUANTIZE -> LOGISTIC (int8) -> DEQUANTIZE -> EXP -> QUANTIZE -> DEQUANTIZE, and a
// concat of twenty copies of the dequantised sigmoid.
ModelBytes quantised_sigmoid_model() {
  TFLiteModelBuilder b;
  const std::vector<std::int32_t> shape{1, 4, 4, 8};
  const int x = b.input("x", TensorType::FLOAT32, shape);
  const int q = b.tensor("q", TensorType::INT8, shape, Quant::per_tensor(0.05f, 0));
  b.op(BuiltinOperator::QUANTIZE, {x}, {q}, tflite_schema::QuantizeOptionsT{});
  const int s = b.tensor("sig", TensorType::INT8, shape, Quant::per_tensor(1.0f / 256, -128));
  b.op(BuiltinOperator::LOGISTIC, {q}, {s});
  const int sf = b.tensor("sig_float", TensorType::FLOAT32, shape);
  b.op(BuiltinOperator::DEQUANTIZE, {s}, {sf});
  const int e = b.tensor("e", TensorType::FLOAT32, shape);
  b.op(BuiltinOperator::EXP, {sf}, {e});
  const int eq = b.tensor("e_q", TensorType::INT8, shape, Quant::per_tensor(0.02f, -128));
  b.op(BuiltinOperator::QUANTIZE, {e}, {eq}, tflite_schema::QuantizeOptionsT{});
  const int out = b.tensor("out", TensorType::FLOAT32, shape);
  b.op(BuiltinOperator::DEQUANTIZE, {eq}, {out});
  b.output(out);
  const int joined = b.tensor("joined", TensorType::FLOAT32, {1, 4, 4, 8 * 20});
  tflite_schema::ConcatenationOptionsT cat;
  cat.axis = 3;
  b.op(BuiltinOperator::CONCATENATION, std::vector<std::int32_t>(20, sf), {joined}, cat);
  b.output(joined);
  return b.finish();
}

struct Conversion {
  const char* what;
  std::function<ModelBytes()> make;
  OptimizerOptions driver_options;
  std::vector<TextList> copy_layers;
  std::set<std::string> none_layers;  // the layers expected as none: source operators
};

TEST(GeneratedLayers, OnlySourceOperatorsWithoutALayerTypeAreWrittenAsNone) {
  OptimizerOptions boundary_types;
  boundary_types.input_type = "int8";
  // The example's outputs are float results, which an integer output type cannot be given
  // (refused); float32 runs the output pass and leaves them as they are.
  boundary_types.output_type = "float32";
  boundary_types.skip_optimizations = TextList{};
  OptimizerOptions per_tensor;
  per_tensor.quant_tensor = true;
  const std::vector<Conversion> conversions = {
      {"operator example", &testsupport::all_operators_model, {}, {}, {"neg", "sin", "cos", "elu"}},
      {"operator example with boundary types and a copy", &testsupport::all_operators_model,
       boundary_types, {{"x_plus_half", "filled"}}, {"neg", "sin", "cos", "elu"}},
      {"quantised sigmoid, exp and a wide concat", &quantised_sigmoid_model, {}, {}, {}},
      {"int8 MobileNet, per-tensor filters",
       [] {
         testsupport::MobileNetConfig c;
         c.int8 = true;
         return testsupport::mobilenet_v1(c);
       },
       per_tensor, {}, {}},
  };
  std::set<std::string> ops_written;
  for (const auto& c : conversions) {
    SCOPED_TRACE(c.what);
    ConsoleCapture quiet;
    KestrovaOptimizer driver(c.make(), c.driver_options);
    ExporterOptions options;
    options.copy_layers = c.copy_layers;
    KestrovaExporter writer(driver, "generated", options);
    const FileBytes bytes = writer.run();
    const qnfx::Model* m = qnfx::GetModel(bytes.data());
    std::set<std::string> none_layers;
    for (const auto* layer : *m->Layers()) {
      const std::string name = layer->Name()->str();
      const std::string op = driver.kx_nx_graph.node(name).at("op").as_text();
      ops_written.insert(op);
      if (layer->Type() != qnfx::Op::none) continue;
      none_layers.insert(name);
      EXPECT_EQ(kNoLayerType.count(op), 1u) << name << " (" << op << ") is written as none";
    }
    EXPECT_EQ(none_layers, c.none_layers);
  }
  // The conversions did reach the passes that add nodes.
  for (const char* op : {"dense", "avg_pool", "reshape", "slice", "quant", "dequant", "exp", "mul",
                         "div", "relu6", "copy", "variable", "concat"}) {
    EXPECT_EQ(ops_written.count(op), 1u) << op;
  }
}

}  // namespace
}  // namespace kestrova_qnf
