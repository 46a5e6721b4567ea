// One-operand element-wise operators: one node of the same shape as the operand, and CAST.
#include <utility>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/tflite_reader/importers/elementwise.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace elementwise;

namespace {

using Fold = NdArray (*)(const NdArray&);

// Tanh, exp, the logistic function and the other functions that yield fractions: integer and
// bool operands are taken as float64, float operands keep their own type through every step.
NdArray as_float(const NdArray& a) { return a.dtype().is_float() ? a : astype(a, dtypes::float64); }
NdArray zero_like(const NdArray& a) { return NdArray::scalar(a.dtype(), 0.0); }

NdArray fold_floor(const NdArray& a) { return floor(a); }
NdArray fold_tanh(const NdArray& a) { return tanh(as_float(a)); }
NdArray fold_exp(const NdArray& a) { return exp(as_float(a)); }
NdArray fold_abs(const NdArray& a) { return absolute(a); }
NdArray fold_neg(const NdArray& a) { return negative(a); }
NdArray fold_sin(const NdArray& a) { return sin(as_float(a)); }
NdArray fold_cos(const NdArray& a) { return cos(as_float(a)); }
NdArray fold_sqrt(const NdArray& a) { return sqrt(as_float(a)); }
NdArray fold_relu(const NdArray& a) { return maximum(a, zero_like(a)); }
NdArray fold_relu6(const NdArray& a) { return minimum(maximum(a, zero_like(a)), NdArray::scalar(a.dtype(), 6.0)); }
// 1 / (1 + e^(-v)): an overflowing exponential gives 0.
NdArray fold_logistic(const NdArray& a) {
  const NdArray v = as_float(a);
  const NdArray one = NdArray::scalar(v.dtype(), 1.0);
  return divide(one, add(exp(negative(v)), one));
}
// v where v > 0, else e^v - 1.
NdArray fold_elu(const NdArray& a) {
  const NdArray v = as_float(a);
  return where(greater(v, zero_like(v)), v, subtract(exp(v), NdArray::scalar(v.dtype(), 1.0)));
}
// v / max(sqrt(sum of v^2 along the last axis), 1e-6), TFLite's epsilon (a scalar is its own
// last axis).
NdArray fold_l2_normalization(const NdArray& a) {
  const NdArray v = as_float(a);
  const Axes axes = v.ndim() == 0 ? Axes{} : Axes{{v.ndim() - 1}};
  const NdArray norm = sqrt(sum(multiply(v, v), axes, true));
  return divide(v, maximum(norm, NdArray::scalar(v.dtype(), 1e-6)));
}

struct UnaryMember {
  std::string_view builtin;
  std::string_view op;
  Fold fold;
};

constexpr UnaryMember kMembers[] = {
    {"FLOOR", "floor", &fold_floor},
    {"L2_NORMALIZATION", "l2_normalization", &fold_l2_normalization},
    {"LOGISTIC", "sigmoid", &fold_logistic},
    {"RELU", "relu", &fold_relu},
    {"RELU6", "relu6", &fold_relu6},
    {"TANH", "tanh", &fold_tanh},
    {"EXP", "exp", &fold_exp},
    {"NEG", "neg", &fold_neg},
    {"SIN", "sin", &fold_sin},
    {"SQRT", "sqrt", &fold_sqrt},
    {"ABS", "abs", &fold_abs},
    {"COS", "cos", &fold_cos},
    {"ELU", "elu", &fold_elu},
};

void import_unary(TFLiteImporter& reader, const ts::Operator& op, const UnaryMember& member) {
  const OneOperand in = read_one_operand(reader, op);
  Record& node = reader.add_output_node(
      in.out,
      node_keys(member.op, in.x.name, {}, in.datatype, {}, output_shape_of(*in.x.node)),
      {in.x.name});
  if (written_as_none(member.op)) reader.note_none_layer(op, in.out.name);
  fold_constants(reader, op, in.out, node, {in.x.node}, {},
                 [&](const Values& v) { return member.fold(v[0]); });
}

// The node takes the target element type and no quantisation parameters; a constant operand
// is converted as stored (TFLite casts the stored values).
void import_CAST(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  Record& node = model_graph::add_node_with_operands(
      reader.nxgraph, in.out.name,
      node_keys("cast", in.x.name, {}, in.datatype, {}, output_shape_of(*in.x.node)), {in.x.name});
  reader.map_tensor(in.out.index, in.out.name);
  const Record* operands[] = {in.x.node};
  const auto value = folded_value(reader, op, FoldResult{in.out.name, in.datatype, {}}, operands,
                                  {.quantised = Quantised::converted},
                                  [&](const Values& v) { return stored_as(v[0], in.datatype); });
  if (value) value->store_on(node);
}

}  // namespace

ImporterTable unary_importers() {
  ImporterTable table = family_table<kMembers, &import_unary>();
  table.push_back({"CAST", &import_CAST});
  return table;
}

}  // namespace kestrova_qnf::tflite_reader
