// Element-wise operators (through the reader's shared builders), AddN, Softmax and
// Log_softmax.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/conversion_rules/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer_steps.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

// The slope of a leaky ReLU whose IR node gives none: TensorFlow's default.
constexpr double kDefaultLeakyReluAlpha = 0.2;

template <const char* Op>
void unary(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  reader.import_unary(dnn_node, Op);
  if (written_as_none(Op)) reader.note_none_layer(dnn_node);
}
template <const char* Op>
void binary(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  reader.import_binary(dnn_node, Op);
}

constexpr char kAbs[] = "abs", kCos[] = "cos", kElu[] = "elu", kExp[] = "exp", kLog[] = "log",
               kNeg[] = "neg", kRelu[] = "relu", kRsqrt[] = "rsqrt", kSigmoid[] = "sigmoid",
               kSin[] = "sin", kSqrt[] = "sqrt", kSqr[] = "sqr", kTanh[] = "tanh";
constexpr char kAdd[] = "add", kDiv[] = "div", kMul[] = "mul", kPow[] = "pow", kSub[] = "sub";

// BiasAdd adds a bias vector along the channel axis of the value: the last axis with
// data_format "NHWC" (or none given), through the reader's own Add importer; axis 1 with
// "NCHW", where the bias goes in reshaped to [C, 1, ..., 1] so that the add's broadcast
// lines it up with axis 1. Any other data_format is refused by name.
void import_BiasAdd(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string format = attr_text(dnn_node, {"data_format"}).value_or("");
  if (format.empty() || format == "NHWC") {
    binary<kAdd>(reader, dnn_node);
    return;
  }
  const std::string& name = dnn_node.name();
  if (format != "NCHW") {
    throw ValueError(fmt::format("BiasAdd {}: data_format \"{}\" is neither NHWC nor NCHW", name,
                                 escape_log_text(format, 64)));
  }
  const IntList value_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string x = reader.gen_name(dnn_node.input(0));
  const IntList bias_shape = model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, 1));
  const std::string bias = reader.gen_name(dnn_node.input(1));
  if (value_shape.size() < 2 || bias_shape.size() != 1 || bias_shape[0] != value_shape[1]) {
    raise_shape_propagation_error(
        reader.nxgraph, name, {x, bias},
        fmt::format("BiasAdd {}: with data_format NCHW the bias (shape {}) holds one value per entry of axis 1 of "
                    "the value (shape {})",
                    name, Value(bias_shape).repr(), Value(value_shape).repr()));
  }
  std::string y = bias;
  if (value_shape.size() > 2) {
    IntList column(value_shape.size() - 1, 1);
    column[0] = bias_shape[0];
    y = reader.derived_node_name(name, name + "_bias_on_axis_1");
    model_graph::add_node_with_operands(
        reader.nxgraph, y,
        Record{{"op", "reshape"}, {"input", bias}, {"shape", column}, {"output_shape", column}, {"maintain_format", false}},
        {bias});
  }
  const IntList& output_shape = value_shape;
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "add"}, {"x", x}, {"y", y}, {"output_shape", output_shape}}, {x, y});
}

// The slope comes from the IR node's "alpha" (a number in any of the forms attr_number
// reads), else the default above; the writer needs one on every leaky_relu node.
void import_Leaky_relu(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const double alpha = attr_number(dnn_node, {"alpha"}).value_or(kDefaultLeakyReluAlpha);
  reader.import_unary(dnn_node, "leaky_relu");
  reader.nxgraph.node(dnn_node.name()).set("alpha", alpha);
}

// The sum of every input, which the operator takes of one shape (no broadcast). Each
// operand's producer is looked up (imported on demand), so an input that names no node of
// the model is the missing-node failure, not an edge from a node that never gets a record.
// Operands of different shapes are refused naming the node and the shapes. QNF has no
// layer type for it: it is written as type none (said after the walk).
void import_AddN(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  TextList values;
  IntList output_shape;
  bool same = true;
  std::vector<IntList> shapes;
  for (int i = 0; i < dnn_node.input_size(); ++i) {
    shapes.push_back(model_graph::output_shape_of(reader.get_node_from_graph(dnn_node, i)));
    same = same && shapes.back() == shapes.front();
    values.push_back(reader.gen_name(dnn_node.input(i)));
  }
  if (!same) {
    std::string listed;
    for (const auto& shape : shapes) listed += (listed.empty() ? "" : ", ") + Value(shape).repr();
    raise_shape_propagation_error(reader.nxgraph, name, values,
                                  fmt::format("AddN {}: its operands have the shapes {}; it sums operands of one shape",
                                              name, listed));
  }
  if (!shapes.empty()) output_shape = shapes.front();
  model_graph::add_node_with_operands(
      reader.nxgraph, name, Record{{"op", "add_n"}, {"values", values}, {"output_shape", output_shape}}, values);
  reader.note_none_layer(dnn_node);
}

// The node's "axis" attribute (one integer, or a list of one) must name the last axis of
// its input of shape `shape` (counted from the front, or from the end as -1); an absent one
// does. The IR holds tensors in the order the converter does (4-D ones NHWC), so the axis
// counts over the input's shape as the model records it. Another axis, one outside the
// input, or a value of another kind is refused naming the node and the attribute: a
// softmax over the last axis would compute something else.
void check_softmax_axis(const zidud_ir::NodeDef& dnn_node, const IntList& shape) {
  const std::optional<std::int64_t> axis = attr_int(dnn_node, {"axis"});
  if (!axis) return;
  const auto rank = static_cast<std::int64_t>(shape.size());
  const std::int64_t given = *axis;
  if (given < -rank || given >= rank) {
    throw ValueError(fmt::format("{} {}: its attribute \"axis\" is {}, which names no axis of its input of shape {}",
                                 dnn_node.op(), dnn_node.name(), given, Value(shape).repr()));
  }
  if (given == rank - 1 || given == -1) return;
  const std::string named =
      given < 0 ? fmt::format("axis {} (axis {})", given, given + rank) : fmt::format("axis {}", given);
  throw ValueError(fmt::format("{} {}: its attribute \"axis\" names {} of its input of shape {}; the converter "
                               "normalises along the last axis only ({}, or -1)",
                               dnn_node.op(), dnn_node.name(), named, Value(shape).repr(), rank - 1));
}

// A softmax of input 0 over its last axis (the channels of an NHWC tensor, the classes of
// a [N, classes] one), as the source operators normalise, named `node_name`. An input of
// rank 0 has no axis to normalise along, and an "axis" attribute that names another one
// is refused (check_softmax_axis): both naming the node.
void add_softmax(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node, const std::string& node_name) {
  const Record& producer = reader.get_node_from_graph(dnn_node, 0);
  const std::string x = reader.gen_name(dnn_node.input(0));
  const IntList shape = model_graph::output_shape_of(producer);
  if (shape.empty()) {
    throw OperandShapeError(fmt::format("{} {}: its input has the shape []; it normalises along the last axis of an "
                                        "input of one or more dimensions",
                                        dnn_node.op(), dnn_node.name()));
  }
  check_softmax_axis(dnn_node, shape);
  const auto last = static_cast<std::int64_t>(shape.size()) - 1;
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
