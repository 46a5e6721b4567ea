// Activations with parameters or a form of their own: SOFTMAX, LEAKY_RELU and HARD_SWISH.
#include <vector>

#include "kestrova_qnf/tflite_reader/importers/elementwise.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace elementwise;

namespace {

// exp(beta * x) divided by its sum along `axis`. The maximum along the axis is taken out
// before exponentiating, which changes no finite quotient and keeps the exponentials finite.
NdArray softmax(const NdArray& x, double beta, std::int64_t axis) {
  const Axes axes{{axis}};
  const NdArray scaled =
      multiply(astype(x, dtypes::float64), NdArray::scalar(dtypes::float64, beta));
  const NdArray e = exp(subtract(scaled, amax(scaled, axes, true)));
  return divide(e, sum(e, axes, true));
}

// TFLite normalises along the last axis; the node names that axis.
void import_SOFTMAX(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  const IntList shape = shape_of(in.x).as_int_list();
  const double beta = reader.options<ts::SoftmaxOptions>(op).beta();
  if (shape.empty()) {
    throw ValueError("The SOFTMAX '" + in.out.name + "' reads '" + in.x.name +
                     "', which has no axis to normalise");
  }
  const auto last = static_cast<std::int64_t>(shape.size()) - 1;
  Record& node = reader.add_output_node(
      in.out,
      node_keys("softmax", in.x.name, Record{{"axes", IntList{last}}, {"beta", beta}}, in.datatype,
                Record{{"format", "none"}}, shape),
      {in.x.name});
  fold_constants(reader, op, node, {in.x.node}, [&] {
    const NdArray& x = in.x.node->at("np_tensor").as_array();
    if (x.ndim() == 0) {
      throw ValueError("The SOFTMAX '" + in.out.name + "' has a constant without axes");
    }
    return softmax(x, beta, x.ndim() - 1);
  });
}

void import_LEAKY_RELU(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  const Value& shape = shape_of(in.x);
  const double alpha = reader.options<ts::LeakyReluOptions>(op).alpha();
  reader.add_output_node(
      in.out, node_keys("leaky_relu", in.x.name, Record{{"alpha", alpha}}, in.datatype, {}, shape),
      {in.x.name});
  report_if_constant(reader, op, *in.x.node);
}

// x * relu6(x + 3) / 6: one "swish" node, except for a float32 output, which is spelled out
// as add, relu6, div and mul nodes with two constants; the "mul" node takes the name.
void import_HARD_SWISH(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  const Value shape = shape_of(in.x);
  const std::string& n = in.out.name;
  if (!(in.datatype == dtypes::float32)) {
    reader.add_output_node(
        in.out,
        node_keys("swish", in.x.name, Record{{"hard", 1}, {"beta", 1}}, in.datatype, {}, shape),
        {in.x.name});
    report_if_constant(reader, op, *in.x.node);
    return;
  }
  const auto constant = [&](const std::string& name, double value) {
    reader.nxgraph.add_node(name,
                            Record{{"op", "constant"},
                                   {"output_shape", IntList{1}},
                                   {"datatype", in.datatype},
                                   {"np_tensor", NdArray::from_doubles(in.datatype, {value})}});
  };
  const auto operation = [&](const std::string& name, const char* op_name,
                             const std::vector<std::string>& operands) {
    Record keys{{"op", op_name}, {"x", operands[0]}};
    if (operands.size() > 1) keys.set("y", operands[1]);
    keys.set("output_shape", shape);
    keys.set("datatype", in.datatype);
    reader.nxgraph.add_node(name, keys);
    reader.add_edges(operands, name);
  };
  constant(n + "_ks_3", 3.0);
  operation(n + "_ks_plus_3", "add", {in.x.name, n + "_ks_3"});
  operation(n + "_ks_relu6", "relu6", {n + "_ks_plus_3"});
  constant(n + "_ks_6", 6.0);
  operation(n + "_ks_div6", "div", {n + "_ks_relu6", n + "_ks_6"});
  operation(n, "mul", {in.x.name, n + "_ks_div6"});
  reader.map_tensor(in.out.index, n);
}

}  // namespace

ImporterTable activation_importers() {
  return {{"SOFTMAX", &import_SOFTMAX},
          {"LEAKY_RELU", &import_LEAKY_RELU},
          {"HARD_SWISH", &import_HARD_SWISH}};
}

}  // namespace kestrova_qnf::tflite_reader
