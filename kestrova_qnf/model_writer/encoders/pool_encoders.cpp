// Pooling layers: avg_pool and max_pool, both as pool2d told apart by "pooling".
//
// avg_pool widens a `size` or `stride` whose length differs from the output's rank with a
// 1 before and after it; max_pool writes them as the node holds them.

#include "kestrova_qnf/model_writer/encoders/window_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

namespace {

using encoder_steps::Param;

enum class PoolKind { average, maximum };

LayerOffset encode_pool(BetterBuilder& builder, const LayersMap& layers, const std::string& name,
                        const Record& node, const AltName& alt_name, PoolKind kind) {
  const std::size_t rank = window_steps::output_shape(node).size();
  auto window = [&](std::string_view key) {
    return kind == PoolKind::average ? window_steps::pool_window(node, key, rank)
                                     : node.at(key).to_int_list();
  };
  const IntList ksize = window("size");
  const IntList strides = window("stride");
  std::vector<Param> params = {
      Param::as_data("pooling", kind == PoolKind::average ? "AVERAGE" : "MAXIMUM"),
      Param::in_shape("strides", strides), Param::in_shape("ksize", ksize)};
  window_steps::append_pad_params(params, node);
  return encoder_steps::encode_layer(builder, layers, name, node, alt_name,
                                     {qnfx::Op::pool2d, encoder_steps::Operands::roles({"input"}), params});
}

}  // namespace

LayerOffset KestrovaExporter::export_avg_pool(BetterBuilder& builder, DriverInterface& /*graph*/,
                                              const LayersMap& layers, const std::string& name,
                                              Record& node, const AltName& alt_name) {
  return encode_pool(builder, layers, name, node, alt_name, PoolKind::average);
}

LayerOffset KestrovaExporter::export_max_pool(BetterBuilder& builder, DriverInterface& /*graph*/,
                                              const LayersMap& layers, const std::string& name,
                                              Record& node, const AltName& alt_name) {
  return encode_pool(builder, layers, name, node, alt_name, PoolKind::maximum);
}

}  // namespace kestrova_qnf
