// The constant layer of an extra constant (the writer's ext_constants option): the array
// as float32 data under its own shape, and nothing else (no Datatype, Block or
// quantisation fields). A float64 array is held to float32's range and rounded to it, as
// readers hold float64 data. The caller's array is left as it is.

#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

LayerOffset KestrovaExporter::export_external_constant(BetterBuilder& builder,
                                                       const std::string& name,
                                                       const NdArray& np_array) {
  const StringOffset layer_name = encoder_steps::layer_name(builder, name, std::nullopt);
  const Int32VectorOffset shape = encoder_steps::int32_vector(builder, np_array.shape(), "shape entry");
  const ParamsOffset params = encoder_steps::params_vector(
      builder, {encoder_steps::Param::as_data("data", astype(float64_narrowed_to_float32(np_array, name), dtypes::float32))});
  // A record without keys: the layer takes no field from a node.
  return generate_layer(builder, Record{}, qnfx::Op::constant, layer_name, shape, std::nullopt, params);
}

}  // namespace kestrova_qnf
