// Batch normalisation and GRU layers: operands only, no parameters.
//
// The statistics, epsilon, weights, biases and hidden state are layers of their own; these
// layers refer to them by index. A gru layer records no Datatype, Scale, Zero or Axis,
// only the node's block.

#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

using encoder_steps::Operands;

LayerOffset KestrovaExporter::export_batch_normalization(BetterBuilder& builder,
                                                         DriverInterface& /*graph*/,
                                                         const LayersMap& layers,
                                                         const std::string& name, Record& node,
                                                         const AltName& alt_name) {
  return encoder_steps::encode_layer(
      builder, layers, name, node, alt_name,
      {qnfx::Op::batchnorm,
       Operands::roles({"input", "mean", "variance", "offset", "scale", "epsilon"}), std::nullopt});
}

LayerOffset KestrovaExporter::export_cudnn_gru(BetterBuilder& builder, DriverInterface& /*graph*/,
                                               const LayersMap& layers, const std::string& name,
                                               Record& node, const AltName& alt_name) {
  const Operands operands = Operands::roles({"input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"});
  // The layer sees only the keys it writes: the shape, the operands and the block.
  Record written{{"output_shape", node.at("output_shape")}};
  for (const auto& key : operands.role_keys) written.set(key, node.at(key));
  if (const Value* block = node.get("block")) written.set("block", *block);
  return encoder_steps::encode_layer(builder, layers, name, written, alt_name,
                                     {qnfx::Op::gru, operands, std::nullopt});
}

}  // namespace kestrova_qnf
