// Matrix product layers: dense, linear and matmul.
//
// dense and linear always carry [A, B, bias]: a node without a bias layer cannot be
// written (the driver gives such nodes a zero bias first), and ends the write with a
// KeyError naming `bias`, or carrying the value that stands for no bias (0.0). matmul
// carries [A, B] and its transposes as parameters that count by their presence.

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/model_writer/encoders/window_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

namespace {

using encoder_steps::Operands;
using encoder_steps::Param;

LayerOffset encode_dense(BetterBuilder& builder, const LayersMap& layers, const std::string& name,
                         const Record& node, const AltName& alt_name, qnfx::Op op) {
  window_steps::output_shape(node);  // a node without it is reported first
  // The number 0.0 (no bias) is no layer name: the same KeyError as a name without a layer.
  if (const Value* bias = node.get("bias"); bias && !bias->is_text()) throw KeyError(bias->repr());
  return encoder_steps::encode_layer(builder, layers, name, node, alt_name,
                                     {op, Operands::roles({"A", "B", "bias"}),
                                      std::vector<Param>{window_steps::activation_param(node)}});
}

}  // namespace

LayerOffset KestrovaExporter::export_dense(BetterBuilder& builder, DriverInterface& /*graph*/,
                                           const LayersMap& layers, const std::string& name,
                                           Record& node, const AltName& alt_name) {
  return encode_dense(builder, layers, name, node, alt_name, qnfx::Op::dense);
}

LayerOffset KestrovaExporter::export_linear(BetterBuilder& builder, DriverInterface& /*graph*/,
                                            const LayersMap& layers, const std::string& name,
                                            Record& node, const AltName& alt_name) {
  return encode_dense(builder, layers, name, node, alt_name, qnfx::Op::linear);
}

LayerOffset KestrovaExporter::export_matmul(BetterBuilder& builder, DriverInterface& /*graph*/,
                                            const LayersMap& layers, const std::string& name,
                                            Record& node, const AltName& alt_name) {
  window_steps::output_shape(node);  // a node without it is reported first
  const bool transpose_a = node.at("transposeA").truthy();
  const bool transpose_b = node.at("transposeB").truthy();
  // Stored "transpose_b" first; a false transpose is not written at all.
  std::vector<Param> params;
  if (transpose_b) params.push_back(Param::as_data("transpose_b", "true"));
  if (transpose_a) params.push_back(Param::as_data("transpose_a", "true"));
  return encoder_steps::encode_layer(builder, layers, name, node, alt_name,
                                     {qnfx::Op::matmul, Operands::roles({"A", "B"}), params});
}

}  // namespace kestrova_qnf
