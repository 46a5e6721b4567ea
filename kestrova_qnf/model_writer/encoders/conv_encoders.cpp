// Convolution layers: conv as conv2d, transpose_conv as deconv2d.
//
// Both carry [input, filter, bias] as operands, or [input, filter] when the bias is not a
// layer written before; a window list with another length than the output's rank is
// written as [1, first, second, 1]. A deconv2d layer has no dilation or groups parameter:
// whatever the node holds under `dilation` and `groups` is not written.

#include "kestrova_qnf/model_writer/encoders/window_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

using encoder_steps::Param;

LayerOffset KestrovaExporter::export_conv(BetterBuilder& builder, DriverInterface& /*graph*/,
                                          const LayersMap& layers, const std::string& name,
                                          Record& node, const AltName& alt_name) {
  const std::size_t rank = window_steps::output_shape(node).size();
  const IntList dilations = window_steps::conv_window(node, "dilation", rank);
  const IntList strides = window_steps::conv_window(node, "stride", rank);
  // "groups" is written as a one-entry list: an integer gives DataI16, a number DataF32.
  std::vector<Param> params = {window_steps::activation_param(node),
                               Param::as_data("groups", ValueList{node.at("groups")}),
                               Param::in_shape("dilations", dilations),
                               Param::in_shape("strides", strides)};
  window_steps::append_pad_params(params, node);
  return encoder_steps::encode_layer(
      builder, layers, name, node, alt_name,
      {qnfx::Op::conv2d, window_steps::operands_with_optional_bias(node, layers), params});
}

LayerOffset KestrovaExporter::export_transpose_conv(BetterBuilder& builder,
                                                    DriverInterface& /*graph*/,
                                                    const LayersMap& layers,
                                                    const std::string& name, Record& node,
                                                    const AltName& alt_name) {
  const std::size_t rank = window_steps::output_shape(node).size();
  std::vector<Param> params = {window_steps::activation_param(node),
                               Param::in_shape("strides", window_steps::conv_window(node, "stride", rank))};
  window_steps::append_pad_params(params, node);
  return encoder_steps::encode_layer(
      builder, layers, name, node, alt_name,
      {qnfx::Op::deconv2d, window_steps::operands_with_optional_bias(node, layers), params});
}

}  // namespace kestrova_qnf
