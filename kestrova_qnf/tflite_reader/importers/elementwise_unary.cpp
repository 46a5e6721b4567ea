// One-operand element-wise operators: one node of the same shape as the operand, and CAST.
#include <utility>

#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/tflite_reader/importers/elementwise.hpp"

namespace kestrova_qnf::tflite_reader {

namespace ts = tflite_schema;
using namespace elementwise;

namespace {

using Fold = NdArray (*)(const NdArray&);

// Tanh, exp and the logistic function yield fractions: integer and bool operands are taken
// as float64, float operands keep their own type through every step.
NdArray as_float(const NdArray& a) { return a.dtype().is_float() ? a : astype(a, dtypes::float64); }

NdArray fold_floor(const NdArray& a) { return floor(a); }
NdArray fold_tanh(const NdArray& a) { return tanh(as_float(a)); }
NdArray fold_exp(const NdArray& a) { return exp(as_float(a)); }
NdArray fold_abs(const NdArray& a) { return absolute(a); }
// 1 / (1 + e^(-v)): an overflowing exponential gives 0.
NdArray fold_logistic(const NdArray& a) {
  const NdArray v = as_float(a);
  const NdArray one = NdArray::scalar(v.dtype(), 1.0);
  return divide(one, add(exp(negative(v)), one));
}

struct UnaryMember {
  std::string_view builtin;
  std::string_view op;
  Fold fold;  // nullptr: a constant operand is reported, not evaluated
};

constexpr UnaryMember kMembers[] = {
    {"FLOOR", "floor", &fold_floor},
    {"L2_NORMALIZATION", "l2_normalization", nullptr},
    {"LOGISTIC", "sigmoid", &fold_logistic},
    {"RELU", "relu", nullptr},
    {"RELU6", "relu6", nullptr},
    {"TANH", "tanh", &fold_tanh},
    {"EXP", "exp", &fold_exp},
    {"NEG", "neg", nullptr},
    {"SIN", "sin", nullptr},
    {"SQRT", "sqrt", nullptr},
    {"ABS", "abs", &fold_abs},
    {"COS", "cos", nullptr},
    {"ELU", "elu", nullptr},
};

void import_unary(TFLiteImporter& reader, const ts::Operator& op, const UnaryMember& member) {
  const OneOperand in = read_one_operand(reader, op);
  Record& node = reader.add_output_node(
      in.out,
      node_keys(member.op, in.x.name, {}, in.datatype, {}, output_shape_of(*in.x.node)),
      {in.x.name});
  if (written_as_none(member.op)) reader.note_none_layer(op, in.out.name);
  if (member.fold == nullptr) {
    report_if_constant(reader, op, *in.x.node);
    return;
  }
  fold_constants(reader, op, node, {in.x.node},
                 [&] { return member.fold(in.x.node->at("np_tensor").as_array()); });
}

// The node takes the target element type and no quantisation parameters.
void import_CAST(TFLiteImporter& reader, const ts::Operator& op) {
  const OneOperand in = read_one_operand(reader, op);
  model_graph::add_node_with_operands(
      reader.nxgraph, in.out.name,
      node_keys("cast", in.x.name, {}, in.datatype, {}, output_shape_of(*in.x.node)), {in.x.name});
  reader.map_tensor(in.out.index, in.out.name);
  report_if_constant(reader, op, *in.x.node);
}

}  // namespace

ImporterTable unary_importers() {
  ImporterTable table = family_table<kMembers, &import_unary>();
  table.push_back({"CAST", &import_CAST});
  return table;
}

}  // namespace kestrova_qnf::tflite_reader
