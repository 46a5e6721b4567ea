// Layers without operands: model inputs ("external"), constants and variables.
//
// An input carries its shape twice, as the layer's Shape and as the parameter "shape".
// Constants and variables carry their array from the driver's tensor_dict as the parameter
// "data" and always take the graph name. A constant records the element type of its array
// (a float64 array is narrowed to float32 where float32 holds its values, and integers that
// no data field holds become int32 where int32 holds them, both also in tensor_dict; a value
// beyond either is refused naming the tensor), its panel size and never a block; a variable
// records the node's fields like any other layer and keeps its array as it is, but for such
// floats and integers, which it stores as a constant does.

#include "kestrova_qnf/core/float32_range.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/model_writer/datatype_tables.hpp"
#include "kestrova_qnf/model_writer/encoders/encoder_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

using encoder_steps::Param;

namespace {

// The array a constant's or variable's layer stores.
NdArray stored_array(const NdArray& array, std::string_view name) {
  // Only float64 is narrowed: an array of another type goes on without a copy of its own.
  if (array.dtype() != dtypes::float64) return integers_the_file_stores(array, name);
  return integers_the_file_stores(float64_narrowed_to_float32(array, name), name);
}

}  // namespace

void KestrovaExporter::settle_stored_arrays() {
  // A graph whose constants were all folded away, or that had none, has nothing to settle.
  if (graph.tensor_dict.size() == 0) return;
  for (auto& [name, node] : graph.kx_nx_graph.nodes_with_data()) {
    const bool constant = model_graph::op_is(*node, "constant");
    if (!constant && !model_graph::op_is(*node, "variable")) continue;
    const NdArray* held = graph.tensor_dict.get(name);
    if (held == nullptr) continue;
    const NdArray stored = stored_array(*held, name);
    if (stored.dtype() == held->dtype()) continue;
    graph.tensor_dict.set(name, stored);
    if (node->contains("datatype")) node->set("datatype", stored.dtype());
  }
}

LayerOffset KestrovaExporter::export_external(BetterBuilder& builder, DriverInterface& /*graph*/,
                                              const LayersMap& layers, const std::string& name,
                                              Record& node, const AltName& alt_name) {
  const IntList shape = node.at("output_shape").to_int_list();
  return encoder_steps::encode_layer(builder, layers, name, node, alt_name,
                                     {qnfx::Op::input, std::nullopt,
                                      std::vector<Param>{Param::in_shape("shape", shape)}});
}

LayerOffset KestrovaExporter::export_constant(BetterBuilder& builder, DriverInterface& graph,
                                              const LayersMap& /*layers*/, const std::string& name,
                                              Record& node, const AltName& /*alt_name*/) {
  const StringOffset layer_name = encoder_steps::layer_name(builder, name, std::nullopt);
  const Int32VectorOffset shape = encoder_steps::layer_shape(builder, node);
  NdArray& stored = graph.tensor_dict.at(name);
  stored = stored_array(stored, name);
  const NdArray array = stored;
  const ParamsOffset params =
      encoder_steps::params_vector(builder, {Param::as_data("data", array)});
  encoder_steps::LayerFields fields{.op = qnfx::Op::constant, .name = layer_name, .shape = shape, .params = params};
  fields.quant = encoder_steps::quant_vectors(builder, node);
  fields.datatype = dtype_flag(array.dtype());
  fields.datatype_first = true;
  if (const Value* p = node.get("panel"); p && p->to_int() != 0) {
    fields.panel_size = encoder_steps::to_int32(p->to_int(), "panel");
  }
  fields.axis = encoder_steps::axis_field(node);
  return encoder_steps::finish_layer(builder, fields);
}

LayerOffset KestrovaExporter::export_variable(BetterBuilder& builder, DriverInterface& graph,
                                              const LayersMap& layers, const std::string& name,
                                              Record& node, const AltName& /*alt_name*/) {
  // Read before the layer is begun: a node without `output_shape` is reported first.
  node.at("output_shape");
  const NdArray array = stored_array(graph.tensor_dict.at(name), name);
  return encoder_steps::encode_layer(builder, layers, name, node, std::nullopt,
                                     {qnfx::Op::variable, std::nullopt,
                                      std::vector<Param>{Param::as_data("data", array)}});
}

}  // namespace kestrova_qnf
