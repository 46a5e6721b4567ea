// QLinearAdd, QLinearMul, QLinearLeakyRelu and QLinearSigmoid become "add", "mul",
// "leaky_relu" and "sigmoid" nodes carrying the output's quantisation parameters; each data
// operand receives its own. A result keeps the rank the model gives it: a scalar constant
// operand (held as [1]) is read at rank 0 where the result has rank 0 (operand_at_model_rank,
// operand_beside).
#include <algorithm>

#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

struct QLinearRow {
  std::string_view op_type;
  std::string_view op;
  bool binary;
};

// Inputs of the two-operand rows: A, its scale and zero point, B, its scale and zero point,
// the output's scale and zero point. Of the one-operand rows: X, its scale and zero point,
// the output's scale and zero point. Zero points are optional.
constexpr QLinearRow kRows[] = {
    {"QLinearAdd", "add", true},
    {"QLinearMul", "mul", true},
    {"QLinearLeakyRelu", "leaky_relu", false},
    {"QLinearSigmoid", "sigmoid", false},
};

// The coefficient of leakage when the node gives none, as the operator's published
// definition sets it (the same as LeakyRelu's).
constexpr double kDefaultAlpha = 0.01;

}  // namespace

void import_qlinear_elementwise(ONNXImporter& reader, const onnx::NodeProto& node) {
  const auto* row = std::find_if(std::begin(kRows), std::end(kRows),
                                 [&](const QLinearRow& r) { return r.op_type == node.op_type(); });
  if (row == std::end(kRows)) {
    throw AssertionFailure("no QLinear element-wise row for op type '" + node.op_type() + "'");
  }
  const std::string& name = output_name(node, 0);
  const std::string x_name = row->binary ? operand_beside(reader, input_name(node, 0), input_name(node, 3))
                                         : operand_at_model_rank(reader, input_name(node, 0));
  const std::string y_name =
      row->binary ? operand_beside(reader, input_name(node, 3), input_name(node, 0)) : std::string();
  const Record& x = reader.nxgraph.node(x_name);
  const DType x_type = x.at("datatype").as_dtype();
  const QuantParams x_params = quant_params(reader, node, 1, 2, x_type);

  Record keys{{"op", row->op}, {"x", x_name}};
  QuantParams y_params;
  QuantParams out_params;
  if (row->binary) {
    const Record& y = reader.nxgraph.node(y_name);
    const DType y_type = y.at("datatype").as_dtype();
    y_params = quant_params(reader, node, 4, 5, y_type);
    // A constant first operand leaves the element type to the second.
    const DType datatype = x.at("op").as_text() != "constant" ? x_type : y_type;
    out_params = quant_params(reader, node, 6, 7, datatype);
    IntList shape = elementwise_shape(reader, node, input_name(node, 0), shape_of(x), input_name(node, 3), shape_of(y));
    Value format;
    if (row->op == "add") {
      format = x.at("output_shape").as_int_list() == shape ? x.at("format") : y.at("format");
    } else {
      format = x.at("format").as_text() != "none" ? x.at("format") : y.at("format");
    }
    keys.set("y", y_name);
    keys.set("datatype", datatype);
    keys.set("format", format);
    keys.set("output_shape", std::move(shape));
  } else {
    out_params = quant_params(reader, node, 3, 4, x_type);
    if (row->op == "leaky_relu") keys.set("alpha", attribute_float(node, "alpha", kDefaultAlpha));
    keys.set("datatype", x_type);
    keys.set("format", x.at("format"));
    keys.set("output_shape", shape_of(x));
  }
  place_quant_params(keys, out_params);

  model_graph::add_node_with_operands(reader.nxgraph, name, keys, {x_name});
  if (row->binary) reader.nxgraph.add_edge(y_name, name);
  read_operand_on_grid(reader, x_name, name, x_params);
  if (row->binary) read_operand_on_grid(reader, y_name, name, y_params);
}

}  // namespace kestrova_qnf::onnx_reader
