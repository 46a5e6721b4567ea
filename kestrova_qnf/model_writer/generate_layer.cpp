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
  encoder_steps::LayerFields fields{.op = op, .name = name, .shape = shape, .inputs = inputs, .params = params};
  fields.quant = encoder_steps::quant_vectors(builder, node);
  fields.block = encoder_steps::block_field(node);
  fields.datatype = encoder_steps::datatype_field(node);
  fields.axis = encoder_steps::axis_field(node);
  return encoder_steps::finish_layer(builder, fields);
}

}  // namespace kestrova_qnf
