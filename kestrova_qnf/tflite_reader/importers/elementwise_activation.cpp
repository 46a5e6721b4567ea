// Activations with parameters or a form of their own: SOFTMAX, LEAKY_RELU and HARD_SWISH.
#include <fmt/format.h>

#include <optional>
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

// TFLite normalises along the last axis; the node names that axis. The operator computes
// softmax(beta * x): the runtime's softmax layer has no beta, so for beta other than 1 a
// "mul" by a constant beta goes in front of the node (float), or, where the product has no
// layer to run in (a quantised softmax), the model is refused. A constant operand is
// computed with its beta instead.
void import_SOFTMAX(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  const IntList shape = output_shape_of(*in.x.node);
  const double beta = reader.options<ts::SoftmaxOptions>(op).beta();
  if (shape.empty()) {
    throw ValueError("The SOFTMAX '" + in.out.name + "' reads '" + reader.input_name(op, 0) +
                     "', which has no axis to normalise");
  }
  // A constant operand is computed with its beta (fold_rules.hpp): the scale in front is no
  // layer's then.
  const std::optional<Folded> value =
      folded_value(reader, op, in.out, {in.x.node}, {}, [&](const Values& v) {
        if (v[0].ndim() == 0) {
          throw ValueError("The SOFTMAX '" + in.out.name + "' has a constant without axes");
        }
        return softmax(v[0], beta, v[0].ndim() - 1);
      });
  const bool scaled = beta != 1.0 && !value;
  if (scaled && !in.datatype.is_float()) {
    throw ValueError(fmt::format(
        "The SOFTMAX '{}' scales its input by beta {} before normalising; a softmax of element "
        "type {} has no such scale in the QNF format, so the model cannot be converted",
        in.out.name, static_cast<float>(beta), in.datatype.name()));
  }
  std::string x = in.x.name;
  if (scaled) {
    const std::string beta_name = reader.unique_name(in.out.name + "_ks_softmax_beta");
    add_scalar_constant(reader, beta_name, in.datatype, beta);
    x = reader.unique_name(in.out.name + "_ks_softmax_scaled");
    add_helper_operation(reader, x, "mul", {in.x.name, beta_name}, output_shape_of(*in.x.node),
                         in.datatype);
  }
  const auto last = static_cast<std::int64_t>(shape.size()) - 1;
  Record& node = reader.add_output_node(
      in.out,
      node_keys("softmax", x, Record{{"axes", IntList{last}}, {"beta", scaled ? 1.0 : beta}},
                in.datatype, Record{{"format", "none"}}, shape),
      {x});
  if (value) value->store_on(node);
}

void import_LEAKY_RELU(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  const Value& shape = output_shape_of(*in.x.node);
  const double alpha = reader.options<ts::LeakyReluOptions>(op).alpha();
  Record& node = reader.add_output_node(
      in.out, node_keys("leaky_relu", in.x.name, Record{{"alpha", alpha}}, in.datatype, {}, shape),
      {in.x.name});
  fold_constants(reader, op, in.out, node, {in.x.node}, {}, [&](const Values& v) {
    const NdArray x = astype(v[0], dtypes::float64);
    return where(greater(x, NdArray::scalar(dtypes::float64, 0.0)), x,
                 multiply(x, NdArray::scalar(dtypes::float64, alpha)));
  });
}

// x * relu6(x + 3) / 6, of a constant.
NdArray hard_swish(const NdArray& a) {
  const NdArray x = astype(a, dtypes::float64);
  const auto scalar = [](double v) { return NdArray::scalar(dtypes::float64, v); };
  return divide(multiply(x, clip(add(x, scalar(3.0)), 0.0, 6.0)), scalar(6.0));
}

// x * relu6(x + 3) / 6: one "swish" node, except for a float32 output, which is spelled out
// as add, relu6, div and mul nodes with two constants; the "mul" node takes the name.
void import_HARD_SWISH(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  const Value shape = output_shape_of(*in.x.node);
  const std::string& n = in.out.name;
  if (!(in.datatype == dtypes::float32)) {
    Record& node = reader.add_output_node(
        in.out,
        node_keys("swish", in.x.name, Record{{"hard", 1}, {"beta", 1}}, in.datatype, {}, shape),
        {in.x.name});
    fold_constants(reader, op, in.out, node, {in.x.node}, {}, [](const Values& v) { return hard_swish(v[0]); });
    return;
  }
  // Beside an operand of rank 0 the constants have rank 0 too, so that the result keeps it.
  const bool rank_zero = shape.as_int_list().empty();
  const std::string three = reader.unique_name(n + "_ks_3");
  add_scalar_constant(reader, three, in.datatype, 3.0, rank_zero);
  const std::string plus_3 = reader.unique_name(n + "_ks_plus_3");
  add_helper_operation(reader, plus_3, "add", {in.x.name, three}, shape, in.datatype);
  const std::string relu6 = reader.unique_name(n + "_ks_relu6");
  add_helper_operation(reader, relu6, "relu6", {plus_3}, shape, in.datatype);
  const std::string six = reader.unique_name(n + "_ks_6");
  add_scalar_constant(reader, six, in.datatype, 6.0, rank_zero);
  const std::string div6 = reader.unique_name(n + "_ks_div6");
  add_helper_operation(reader, div6, "div", {relu6, six}, shape, in.datatype);
  add_helper_operation(reader, n, "mul", {in.x.name, div6}, shape, in.datatype);
  reader.map_tensor(in.out.index, n);
  fold_constants(reader, op, in.out, reader.nxgraph.node(n), {in.x.node}, {},
                 [](const Values& v) { return hard_swish(v[0]); });
}

}  // namespace

ImporterTable activation_importers() {
  return {{"SOFTMAX", &import_SOFTMAX},
          {"LEAKY_RELU", &import_LEAKY_RELU},
          {"HARD_SWISH", &import_HARD_SWISH}};
}

}  // namespace kestrova_qnf::tflite_reader
