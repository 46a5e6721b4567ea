// Reduction layers: max, mean, min, product and sum, one family that differs only in the
// layer type.
//
// The node's `axes` are sorted in place (the sorted list stays in the graph) and written
// in the Shape of "axes"; "keep_dims" is always 0, the layer's Shape being the node's
// `output_shape` whatever it keeps.

#include <algorithm>

#include "kestrova_qnf/model_writer/encoders/window_steps.hpp"
#include "kestrova_qnf/model_writer/kestrova_exporter.hpp"

namespace kestrova_qnf {

namespace {

using encoder_steps::Param;

// Sorts the axes ascending where the node holds them; duplicates and negative axes stay.
// An integer array is replaced by a sorted array of its own element type.
IntList sorted_axes(Record& node) {
  Value& axes = node.at("axes");
  if (axes.is_int_list()) {
    IntList& list = axes.as_int_list();
    std::sort(list.begin(), list.end());
    return list;
  }
  IntList sorted = axes.to_int_list();
  std::sort(sorted.begin(), sorted.end());
  if (axes.is_array()) {
    const NdArray& old = axes.as_array();
    axes = NdArray::from_ints(old.dtype(), sorted, old.shape());
  } else {
    axes = sorted;
  }
  return sorted;
}

LayerOffset encode_reduction(BetterBuilder& builder, const LayersMap& layers, const std::string& name,
                             Record& node, const AltName& alt_name, qnfx::Op op) {
  window_steps::output_shape(node);  // a node without it is reported first
  const IntList axes = sorted_axes(node);
  return encoder_steps::encode_layer(
      builder, layers, name, node, alt_name,
      {op, encoder_steps::Operands::roles({"input"}),
       std::vector<Param>{Param::as_data("keep_dims", 0), Param::in_shape("axes", axes)}});
}

}  // namespace

#define KQ_REDUCTION_ENCODER(graph_op, layer_type)                                              \
  LayerOffset KestrovaExporter::export_##graph_op(BetterBuilder& builder, DriverInterface&,    \
                                                  const LayersMap& layers,                     \
                                                  const std::string& name, Record& node,       \
                                                  const AltName& alt_name) {                   \
    return encode_reduction(builder, layers, name, node, alt_name, qnfx::Op::layer_type);      \
  }
KQ_REDUCTION_ENCODER(max_reduce, reduce_max)
KQ_REDUCTION_ENCODER(mean_reduce, reduce_mean)
KQ_REDUCTION_ENCODER(min_reduce, reduce_min)
KQ_REDUCTION_ENCODER(prod_reduce, reduce_product)
KQ_REDUCTION_ENCODER(sum_reduce, reduce_sum)
#undef KQ_REDUCTION_ENCODER

}  // namespace kestrova_qnf
