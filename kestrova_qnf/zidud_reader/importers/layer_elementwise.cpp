// Element-wise operators (through the reader's shared builders), AddN, Softmax and
// Log_softmax.
#include <algorithm>
#include <string>

#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

// The slope of a leaky ReLU whose IR node gives none: TensorFlow's default.
constexpr double kDefaultLeakyReluAlpha = 0.2;

template <const char* Op>
void unary(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  reader.import_unary(dnn_node, Op);
}
template <const char* Op>
void binary(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  reader.import_binary(dnn_node, Op);
}

constexpr char kAbs[] = "abs", kCos[] = "cos", kElu[] = "elu", kExp[] = "exp", kLog[] = "log",
               kNeg[] = "neg", kRelu[] = "relu", kRsqrt[] = "rsqrt", kSigmoid[] = "sigmoid",
               kSin[] = "sin", kSqrt[] = "sqrt", kSqr[] = "sqr", kTanh[] = "tanh";
constexpr char kAdd[] = "add", kDiv[] = "div", kMul[] = "mul", kPow[] = "pow", kSub[] = "sub";

// BiasAdd is an addition of value (x) and bias (y), through the reader's own Add importer.
void import_BiasAdd(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  binary<kAdd>(reader, dnn_node);
}

// The slope comes from the IR node's "alpha" (a float attribute), else the default above;
// the writer needs one on every leaky_relu node.
void import_Leaky_relu(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  reader.import_unary(dnn_node, "leaky_relu");
  const auto& alpha = get_attr(dnn_node, "alpha");
  reader.nxgraph.node(dnn_node.name())
      .set("alpha", alpha.value_case() == zidud_ir::AttrValue::kF ? static_cast<double>(alpha.f())
                                                                    : kDefaultLeakyReluAlpha);
}

// The sum of every input. Each operand's producer is looked up (imported on demand), so an
// input that names no node of the model is the missing-node failure, not an edge from a
// node that never gets a record.
void import_AddN(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  TextList values;
  IntList output_shape;
  for (int i = 0; i < dnn_node.input_size(); ++i) {
    const Record& producer = reader.get_node_from_graph(dnn_node, i);
    if (i == 0) output_shape = model_graph::output_shape_of(producer);
    values.push_back(reader.gen_name(dnn_node.input(i)));
  }
  model_graph::add_node_with_operands(
      reader.nxgraph, name, Record{{"op", "add_n"}, {"values", values}, {"output_shape", output_shape}}, values);
}

// A softmax of input 0 over its last axis (the channels of an NHWC tensor, the classes of
// a [N, classes] one), as the source operators normalise, named `node_name`.
void add_softmax(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node, const std::string& node_name) {
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string x = reader.gen_name(dnn_node.input(0));
  const IntList shape = model_graph::output_shape_of(producer);
  const auto last = std::max<std::int64_t>(static_cast<std::int64_t>(shape.size()) - 1, 0);
  model_graph::add_node_with_operands(
      reader.nxgraph, node_name, Record{{"op", "softmax"}, {"x", x}, {"output_shape", shape}, {"axes", IntList{last}}},
      {x});
}

void import_Softmax(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  add_softmax(reader, dnn_node, dnn_node.name());
}

// A softmax followed by a log. The log is the IR node's result, so it takes the IR node's
// name (consumers and the model's outputs find it there); the softmax takes a suffix.
void import_Log_softmax(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const std::string softmax = reader.derived_node_name(name, name + "_softmax");
  add_softmax(reader, dnn_node, softmax);
  const IntList shape = model_graph::output_shape_of(reader.nxgraph.node(softmax));
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "log"}, {"x", softmax}, {"output_shape", shape}}, {softmax});
}

}  // namespace

ImporterTable elementwise_layer_importers() {
  return {
      {"Abs", &unary<kAbs>},
      {"Cos", &unary<kCos>},
      {"Elu", &unary<kElu>},
      {"Exp", &unary<kExp>},
      {"Log", &unary<kLog>},
      {"Neg", &unary<kNeg>},
      {"Relu", &unary<kRelu>},
      {"Rsqrt", &unary<kRsqrt>},
      {"Sigmoid", &unary<kSigmoid>},
      {"Sin", &unary<kSin>},
      {"Tanh", &unary<kTanh>},
      {"Square", &unary<kSqr>},  // squaring: "sqr" (the writer writes x · x)
      {"Sqrt", &unary<kSqrt>},
      {"Leaky_relu", &import_Leaky_relu},
      {"Add", &binary<kAdd>},
      {"AddV2", &binary<kAdd>},
      {"BiasAdd", &import_BiasAdd},
      {"Div", &binary<kDiv>},
      {"RealDiv", &binary<kDiv>},
      {"Mul", &binary<kMul>},
      {"Pow", &binary<kPow>},
      {"Sub", &binary<kSub>},
      {"AddN", &import_AddN},
      {"Softmax", &import_Softmax},
      {"Log_softmax", &import_Log_softmax},
  };
}

}  // namespace kestrova_qnf::zidud_reader
