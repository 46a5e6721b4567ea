// The last step of almost every layer encoder: adds the fields every node may carry and
// finishes the Layer table.

#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

LayerOffset KestrovaExporter::generate_layer(BetterBuilder& builder, const Record& node, qnfx::Op op,
                                             StringOffset name, Int32VectorOffset shape,
                                             std::optional<UInt32VectorOffset> inputs,
                                             std::optional<ParamsOffset> params) {
  // Everything that can fail is read before the table is started.
  const auto quant = encoder_steps::quant_vectors(builder, node);
  const auto block = encoder_steps::block_field(node);
  const auto datatype = encoder_steps::datatype_field(node);
  const auto axis = encoder_steps::axis_field(node);
  builder.require_room(256);

  qnfx::LayerBuilder layer(builder);
  layer.add_Type(op);
  layer.add_Name(name);
  layer.add_Shape(shape);
  if (inputs) layer.add_Inputs(*inputs);
  if (params) layer.add_Params(*params);
  if (block) layer.add_Block(*block);
  if (datatype) layer.add_Datatype(*datatype);
  if (quant) {
    layer.add_Scale(quant->scale);
    layer.add_Zero(quant->zero);
  }
  if (axis) layer.add_Axis(*axis);
  return layer.Finish();
}

}  // namespace kestrova_qnf
