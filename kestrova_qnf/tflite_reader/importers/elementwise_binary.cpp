// Two-operand element-wise operators: ADD, SUB, MUL, DIV and PRELU.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "kestrova_qnf/tflite_reader/importers/elementwise.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace elementwise;

namespace {

// x (op) y of two constants; `node` names the node for messages.
using Arith = NdArray (*)(const NdArray& x, const NdArray& y, DType datatype,
                          const std::string& node);
// The fused activation code of the operator's options table.
using FusedCode = std::int64_t (*)(const TFLiteImporter& reader, const ts::Operator& op);

template <class Options>
std::int64_t fused_code(const TFLiteImporter& reader, const ts::Operator& op) {
  return static_cast<std::int64_t>(reader.options<Options>(op).fused_activation_function());
}

NdArray fold_add(const NdArray& x, const NdArray& y, DType, const std::string&) {
  return add(x, y);
}
NdArray fold_sub(const NdArray& x, const NdArray& y, DType, const std::string&) {
  return subtract(x, y);
}
NdArray fold_mul(const NdArray& x, const NdArray& y, DType, const std::string&) {
  return multiply(x, y);
}

// Integer operands with an integer result divide as integers, the quotient truncated toward
// zero; a zero divisor has no integer result and is a ValueError. Otherwise true division.
NdArray fold_div(const NdArray& x, const NdArray& y, DType datatype, const std::string& node) {
  if (!x.dtype().is_integer() || !y.dtype().is_integer() || !datatype.is_integer()) {
    return divide(x, y);
  }
  // Arrays, not plain vectors: every allocation is charged to the conversion's budget.
  const Shape shape = broadcast_shapes(x.shape(), y.shape());
  const NdArray a = astype(broadcast_to(x, shape), dtypes::int64);
  const NdArray b = astype(broadcast_to(y, shape), dtypes::int64);
  NdArray q = NdArray::empty(dtypes::int64, shape);
  const std::int64_t* pa = a.data<std::int64_t>();
  const std::int64_t* pb = b.data<std::int64_t>();
  std::int64_t* pq = q.data<std::int64_t>();
  for (std::int64_t i = 0; i < q.size(); ++i) {
    if (pb[i] == 0) {
      throw ValueError("Integer division by zero in the constant DIV '" + node + "'");
    }
    // The one quotient that int64 cannot hold wraps, as the integer types do.
    pq[i] = (pb[i] == -1 && pa[i] == std::numeric_limits<std::int64_t>::min()) ? pa[i]
                                                                                : pa[i] / pb[i];
  }
  return astype(q, datatype);
}

struct ArithMember {
  std::string_view builtin;
  std::string_view op;
  FusedCode code;
  Arith fold;
};

constexpr ArithMember kMembers[] = {
    {"ADD", "add", &fused_code<ts::AddOptions>, &fold_add},
    {"SUB", "sub", &fused_code<ts::SubOptions>, &fold_sub},
    {"MUL", "mul", &fused_code<ts::MulOptions>, &fold_mul},
    {"DIV", "div", &fused_code<ts::DivOptions>, &fold_div},
};

// The name of operand k of a two-operand node whose other operand is input j: where the
// model gives both rank 0, the result has rank 0 too, and operand k is read at the rank the
// model gives it (a scalar constant, held as [1], through a copy of rank 0: [1] beside the
// other would make the result [1]); else as it is.
std::string operand_beside(TFLiteImporter& reader, const ts::Operator& op, std::size_t k, std::size_t j) {
  return reader.model_rank(op, j) == 0 ? reader.operand_at_model_rank(op, k) : reader.input_name(op, k);
}

void import_arith(TFLiteImporter& reader, const ts::Operator& op, const ArithMember& member) {
  const OutputTensor out = reader.output_tensor(op);
  const std::string x_name = operand_beside(reader, op, 0, 1);
  const std::string y_name = operand_beside(reader, op, 1, 0);
  const Operand x{x_name, &reader.nxgraph.node(x_name)};
  const Operand y{y_name, &reader.nxgraph.node(y_name)};
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  IntList shape =
      TFLiteImporter::calc_binary_shape(output_shape_of(*x.node), output_shape_of(*y.node));
  const std::string activation = reader.fused_activation(op, member.code(reader, op));
  // Constant operands are combined at import, into an array of the broadcast shape.
  if (TFLiteImporter::is_constant(*x.node) && TFLiteImporter::is_constant(*y.node)) {
    reader.check_array_shape(op, shape, "the broadcast shape of its constant operands");
  }
  Record& node = reader.add_output_node(
      out,
      node_keys(member.op, x.name, Record{{"y", y.name}, {"activation", activation}}, datatype, {},
                std::move(shape)),
      {x.name, y.name});
  // The node's fused activation is part of the value, since the constant keeps none.
  fold_constants(reader, op, out, node, {x.node, y.node}, {.activation = activation},
                 [&](const Values& v) { return member.fold(v[0], v[1], datatype, out.name); });
}

// The data input under x, the slope under scales: x where x >= 0, else x times the slope. The
// result has the
// broadcast shape of the two, which the slope may widen beyond the data (x [1, 3] with a slope
// [2, 3] gives [2, 3]); of two operands of rank 0 it has rank 0.
void import_PRELU(TFLiteImporter& reader, const ts::Operator& op) {
  const OutputTensor out = reader.output_tensor(op);
  const std::string x_name = operand_beside(reader, op, 0, 1);
  const std::string scales = operand_beside(reader, op, 1, 0);
  // Later stages read the slope's record; an edge to a missing node would invent an empty one.
  if (!reader.nxgraph.has_node(scales)) throw KeyError(scales);
  const Record& x = reader.nxgraph.node(x_name);
  IntList shape =
      TFLiteImporter::calc_binary_shape(output_shape_of(x), output_shape_of(reader.nxgraph.node(scales)));
  const DType datatype = TFLiteImporter::datatype_of(*out.tensor);
  if (TFLiteImporter::is_constant(x) && TFLiteImporter::is_constant(reader.nxgraph.node(scales))) {
    reader.check_array_shape(op, shape, "the broadcast shape of its constant operands");
  }
  Record& node = reader.add_output_node(
      out, node_keys("prelu", x_name, Record{{"scales", scales}}, datatype, {}, std::move(shape)), {x_name, scales});
  fold_constants(reader, op, out, node, {&x, &reader.nxgraph.node(scales)}, {}, [](const Values& v) {
    const NdArray data = astype(v[0], dtypes::float64);
    return where(less(data, NdArray::scalar(dtypes::float64, 0.0)), multiply(data, v[1]), data);
  });
}

}  // namespace

ImporterTable arithmetic_importers() {
  ImporterTable table = family_table<kMembers, &import_arith>();
  table.push_back({"PRELU", &import_PRELU});
  return table;
}

}  // namespace kestrova_qnf::tflite_reader
