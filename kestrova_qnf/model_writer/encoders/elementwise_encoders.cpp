// Elementwise and shape layer encoders: one-, two- and n-input element-wise operations,
// concat, leaky_relu, pad, reshape, resize, rsqrt, slice, softmax, swish and transpose.
// Each encoder is a KestrovaExporter member declared in kestrova_exporter.hpp and listed
// in the table below (see encoder_table.hpp for how to add one). The shape layers (pad,
// resize, reshape, slice, transpose) are defined in shape_encoders.cpp.
//
// None of these encoders computes anything: a layer records its type, its operands'
// layer indices in operand order, its result shape and its named parameters, and
// generate_layer adds the node's block, datatype and quantisation fields.

#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_table.hpp"
#include "kestrova_qnf/model_writer/encoders/layer_family.hpp"

namespace kestrova_qnf {

namespace {

using encoder_steps::Operands;
using encoder_steps::Param;
using layer_family::Order;

const Operands kX = Operands::roles({"x"});
const Operands kXY = Operands::roles({"x", "y"});

// The concatenation axis as data (an int16), whatever number kind the node holds; a
// negative axis stays negative.
std::vector<Param> concat_params(const Record& node) {
  return {Param::as_data("axis", layer_family::integer_reading(node.at("axis"), "concat axis"))};
}

// The slope as the node holds it: no default.
std::vector<Param> leaky_relu_params(const Record& node) {
  return {Param::as_data("alpha", layer_family::scalar_data(node.at("alpha")))};
}

// The epsilon as the node holds it; a node without one is written with 0.0.
std::vector<Param> rsqrt_params(const Record& node) {
  const Value* epsilon = node.get("epsilon");
  return {Param::as_data("epsilon", epsilon ? layer_family::scalar_data(*epsilon) : Value(0.0))};
}

// Stored as beta, hard; `hard` is read first.
std::vector<Param> swish_params(const Record& node) {
  Param hard = Param::as_data("hard", layer_family::scalar_data(node.at("hard")));
  Param beta = Param::as_data("beta", layer_family::scalar_data(node.at("beta")));
  return {std::move(beta), std::move(hard)};
}

}  // namespace

// One-input element-wise layers. cos, elu, neg and sin have no layer type of their own
// in the file format: they are written as Op::none, like add_n.
KQ_FAMILY_ENCODER(abs, qnfx::Op::abs, kX)
KQ_FAMILY_ENCODER(cos, qnfx::Op::none, kX)
KQ_FAMILY_ENCODER(dequant, qnfx::Op::dequant, kX)
KQ_FAMILY_ENCODER(elu, qnfx::Op::none, kX)
KQ_FAMILY_ENCODER(exp, qnfx::Op::exp, kX)
KQ_FAMILY_ENCODER(log, qnfx::Op::log, kX)
KQ_FAMILY_ENCODER(neg, qnfx::Op::none, kX)
KQ_FAMILY_ENCODER(quant, qnfx::Op::quant, kX)
KQ_FAMILY_ENCODER(relu, qnfx::Op::relu, kX)
KQ_FAMILY_ENCODER(relu6, qnfx::Op::relu6, kX)
KQ_FAMILY_ENCODER(sigmoid, qnfx::Op::sigmoid, kX)
KQ_FAMILY_ENCODER(sin, qnfx::Op::none, kX)
KQ_FAMILY_ENCODER(sqrt, qnfx::Op::sqrt, kX)
KQ_FAMILY_ENCODER(tanh, qnfx::Op::tanh, kX)
// x * x: the operand twice.
KQ_FAMILY_ENCODER(sqr, qnfx::Op::multiply, Operands::roles({"x", "x"}))

// Two-input element-wise layers: operands in the operation's order, never swapped.
KQ_FAMILY_ENCODER(add, qnfx::Op::add, kXY)
KQ_FAMILY_ENCODER(sub, qnfx::Op::subtract, kXY)
KQ_FAMILY_ENCODER(mul, qnfx::Op::multiply, kXY)
KQ_FAMILY_ENCODER(div, qnfx::Op::divide, kXY)
KQ_FAMILY_ENCODER(pow, qnfx::Op::pow, kXY)
KQ_FAMILY_ENCODER(prelu, qnfx::Op::prelu, Operands::roles({"x", "scales"}))

// Operand lists, in `values` order (a repeated name repeats its index).
KQ_FAMILY_ENCODER(add_n, qnfx::Op::none, Operands::list("values"))
KQ_FAMILY_ENCODER(concat, qnfx::Op::concat, Operands::list("values"), concat_params)

// Activations and rsqrt with their parameters.
KQ_FAMILY_ENCODER(leaky_relu, qnfx::Op::leaky_relu, kX, leaky_relu_params)
KQ_FAMILY_ENCODER(rsqrt, qnfx::Op::rsqrt, kX, rsqrt_params, Order::inputs_first)
// The softmax axes; a softmax `beta` is not written.
KQ_FAMILY_ENCODER(softmax, qnfx::Op::softmax, kX, layer_family::axes_params)
KQ_FAMILY_ENCODER(swish, qnfx::Op::swish, kX, swish_params)

EncoderEntries elementwise_encoders() {
  return {
      {"abs", &KestrovaExporter::export_abs},
      {"cos", &KestrovaExporter::export_cos},
      {"dequant", &KestrovaExporter::export_dequant},
      {"elu", &KestrovaExporter::export_elu},
      {"exp", &KestrovaExporter::export_exp},
      {"log", &KestrovaExporter::export_log},
      {"neg", &KestrovaExporter::export_neg},
      {"quant", &KestrovaExporter::export_quant},
      {"relu", &KestrovaExporter::export_relu},
      {"relu6", &KestrovaExporter::export_relu6},
      {"sigmoid", &KestrovaExporter::export_sigmoid},
      {"sin", &KestrovaExporter::export_sin},
      {"sqrt", &KestrovaExporter::export_sqrt},
      {"tanh", &KestrovaExporter::export_tanh},
      {"sqr", &KestrovaExporter::export_sqr},
      {"add", &KestrovaExporter::export_add},
      {"sub", &KestrovaExporter::export_sub},
      {"mul", &KestrovaExporter::export_mul},
      {"div", &KestrovaExporter::export_div},
      {"pow", &KestrovaExporter::export_pow},
      {"prelu", &KestrovaExporter::export_prelu},
      {"add_n", &KestrovaExporter::export_add_n},
      {"concat", &KestrovaExporter::export_concat},
      {"leaky_relu", &KestrovaExporter::export_leaky_relu},
      {"rsqrt", &KestrovaExporter::export_rsqrt},
      {"softmax", &KestrovaExporter::export_softmax},
      {"swish", &KestrovaExporter::export_swish},
      {"pad", &KestrovaExporter::export_pad},
      {"resize", &KestrovaExporter::export_resize},
      {"reshape", &KestrovaExporter::export_reshape},
      {"slice", &KestrovaExporter::export_slice},
      {"transpose", &KestrovaExporter::export_transpose},
  };
}

}  // namespace kestrova_qnf
