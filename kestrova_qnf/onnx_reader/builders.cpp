// The shared builders of one- and two-input element-wise nodes.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "kestrova_qnf/onnx_reader/importer_table.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf {

using onnx_reader::input_name;
using onnx_reader::output_name;
using onnx_reader::shape_of;

void ONNXImporter::import_unary(const onnx::NodeProto& node, std::string_view op) {
  const std::string& name = output_name(node, 0);
  // A scalar constant's result has rank 0, as in the model.
  const std::string x_name = onnx_reader::operand_at_model_rank(*this, input_name(node, 0));
  const Record& x = nxgraph.node(x_name);
  Record keys{{"op", op},
              {"x", x_name},
              {"datatype", x.at("datatype")},
              {"format", x.at("format")},
              {"output_shape", shape_of(x)}};
  model_graph::add_node_with_operands(nxgraph, name, keys, {x_name});
}

namespace {

// ONNX's Div of integers truncates toward zero; numpy's floor division rounds down, so a
// quotient of operands of differing signs that leaves a remainder is one more. (The helper
// values have rank 0, so that the quotient keeps the operands' broadcast shape, [] included.)
NdArray integer_quotient(const std::string& name, const NdArray& x, const NdArray& y) {
  const NdArray zero = NdArray::scalar(y.dtype(), 0);
  if (any(equal(y, zero))) {
    throw ValueError(fmt::format("Div node '{}' of two integer constants divides by 0", name));
  }
  const NdArray q = floor_divide(x, y);
  const NdArray off = where(not_equal(mod(x, y), NdArray::scalar(q.dtype(), 0)),
                            not_equal(less(x, NdArray::scalar(x.dtype(), 0)), less(y, zero)),
                            NdArray::scalar(dtypes::bool_, 0));
  return where(off, add(q, NdArray::scalar(q.dtype(), 1)), q);
}

// The value of `op` over two constant operands, in their full shapes; nothing for an
// operation that is not folded.
std::optional<NdArray> folded(std::string_view op, const std::string& name, const NdArray& x,
                              const NdArray& y) {
  if (op == "add") return add(x, y);
  if (op == "sub") return subtract(x, y);
  if (op == "mul") return multiply(x, y);
  if (op == "div") {
    if (x.dtype().is_integer() && y.dtype().is_integer()) return integer_quotient(name, x, y);
    return divide(x, y);
  }
  return std::nullopt;
}

}  // namespace

// Add, Sub, Mul and Div of two constants also carry their value (shape arithmetic that
// exporters write in front of a Reshape, say), computed in the operands' full shapes and
// held in the node's element type.
void ONNXImporter::import_binary(const onnx::NodeProto& node, std::string_view op) {
  const std::string& name = output_name(node, 0);
  const std::string x_name = onnx_reader::operand_beside(*this, input_name(node, 0), input_name(node, 1));
  const std::string y_name = onnx_reader::operand_beside(*this, input_name(node, 1), input_name(node, 0));
  const Record& x = nxgraph.node(x_name);
  const Record& y = nxgraph.node(y_name);
  const Value datatype = x.at("datatype");
  IntList output_shape =
      onnx_reader::elementwise_shape(*this, node, input_name(node, 0), shape_of(x), input_name(node, 1), shape_of(y));
  // x's own output_shape decides, also where its base_shape gave the operand shape.
  const Value format =
      x.at("output_shape").as_int_list() == output_shape ? x.at("format") : y.at("format");
  std::optional<NdArray> value;
  if (x.contains("np_tensor") && y.contains("np_tensor")) {
    value = folded(op, name, onnx_reader::full_payload(x), onnx_reader::full_payload(y));
  }

  model_graph::add_node_with_operands(nxgraph, name,
                                      Record{{"op", op},
                                             {"x", x_name},
                                             {"y", y_name},
                                             {"datatype", datatype},
                                             {"format", format},
                                             {"output_shape", output_shape}},
                                      {x_name, y_name});

  if (value) {
    // The payload matches the record it belongs to: the result of two constants of differing
    // types (which ONNX does not allow) takes the node's element type.
    Record& record = nxgraph.node(name);
    const NdArray typed = astype(*value, record.at("datatype").as_dtype());
    if (typed.shape() != output_shape) {
      throw ValueError(fmt::format(
          "{} node '{}' of two constants gives values of shape [{}], not its shape [{}]",
          node.op_type(), name, fmt::join(typed.shape(), ", "), fmt::join(output_shape, ", ")));
    }
    onnx_reader::store_payload(record, typed);
  }
}

}  // namespace kestrova_qnf
