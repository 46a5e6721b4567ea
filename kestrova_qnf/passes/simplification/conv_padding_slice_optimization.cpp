// A conv whose output channel count C is above 4 and not a multiple of 4 is widened to the
// next multiple of 4 with zero filter and bias channels, and a new slice node behind it cuts
// the tensor back to its first C channels, so every consumer still sees C channels. When the
// conv's only consumer is a pooling layer, the pool is widened too and the slice goes behind
// it.
// Precondition: groups 1, float constant filter and bias of C output channels read by this
// conv alone, not a model output; the slice keeps entries 0..C of the channel axis.

#include <string>

#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/simplification/simplify_helpers.hpp"

namespace kestrova_qnf {

namespace {

constexpr std::int64_t kChannelMultiple = 4;

// A constant that only this conv reads, holding float values. An operand the model computes
// (a dequantisation of stored integers, say) holds no array to widen, and a variable (the
// model's state) holds the values of a run, which a copy layer writes in its own shape.
bool own_float_constant(const GraphPasses& driver, const std::string& name) {
  const NdArray* values = constant_array(driver, name);
  return values != nullptr && driver.kx_nx_graph.has_node(name) &&
         driver.kx_nx_graph.out_degree(name) <= 1 && !is_model_output(driver, name) &&
         values->dtype().is_float() &&
         !driver.kx_nx_graph.node(name).contains("quant_scale");
}

// Whether a matched conv can be widened without changing what the model computes:
// - groups 1 only: a grouped or depthwise filter holds its output channels on another axis,
//   and more output channels would need more groups and input channels;
// - float constant filter and bias only: quantised ones carry per-channel parameters and
//   zero points that zero padding would not match, and computed ones have no array to pad;
// - filter and bias read by this conv alone and no model outputs: widening a shared one would
//   change the others;
// - a filter whose last axis and a bias whose length are C;
// - not a model output, which would then carry the extra channels.
bool can_widen(const GraphPasses& driver, const std::string& name, const Record& conv,
               std::int64_t channels) {
  if (const Value* groups = conv.get("groups"); groups && groups->to_int() != 1) return false;
  if (is_model_output(driver, name) || conv.contains("quant_scale")) return false;
  const Value* filter_name = conv.get("filter");
  if (filter_name == nullptr || !filter_name->is_text()) return false;
  const std::string& filter = filter_name->as_text();
  if (!own_float_constant(driver, filter)) return false;
  const Shape& fs = driver.tensor_dict.at(filter).shape();
  if (fs.size() != 4 || fs[3] != channels) return false;
  if (model_graph::has_bias(conv)) {
    const std::string& bias = model_graph::bias_name(conv);
    if (!own_float_constant(driver, bias) || driver.tensor_dict.at(bias).size() != channels) {
      return false;
    }
  }
  return true;
}

// `a` as float32 with `extra` zero entries appended along its last axis.
NdArray widened(const NdArray& a, std::int64_t extra) {
  Shape zeros_shape = a.shape();
  zeros_shape.back() = extra;
  return concatenate({astype(a, dtypes::float32), NdArray::zeros(dtypes::float32, zeros_shape)},
                     static_cast<std::int64_t>(a.ndim()) - 1);
}

}  // namespace

void GraphPasses::conv_padding_slice_optimization() {
  for (auto& [name, rec] : kx_nx_graph.nodes_with_data()) {
    Record& conv = *rec;
    if (!op_is(conv, "conv")) continue;
    IntList shape = output_shape_of(conv);
    if (shape.size() != 4) continue;
    const std::int64_t channels = shape[3];
    if (channels % kChannelMultiple == 0 || channels <= kChannelMultiple) continue;
    if (!can_widen(*this, name, conv, channels)) continue;
    const std::int64_t extra = kChannelMultiple - channels % kChannelMultiple;
    const std::int64_t widened_channels = channels + extra;

    const std::string filter = conv.at("filter").as_text();
    tensor_dict.set(filter, widened(tensor_dict.at(filter), extra));
    kx_nx_graph.node(filter).set("output_shape", IntList(tensor_dict.at(filter).shape()));
    if (model_graph::has_bias(conv)) {
      const std::string bias = model_graph::bias_name(conv);
      const NdArray& b = tensor_dict.at(bias);
      tensor_dict.set(bias, widened(reshape(b, {b.size()}), extra));
      kx_nx_graph.node(bias).set("output_shape", IntList{widened_channels});
    }
    const IntList conv_shape = shape;
    shape[3] = widened_channels;
    conv.set("output_shape", shape);

    // Pool case: the only consumer pools; it is widened as well and the slice goes behind
    // it (unless the pool is a model output, whose channels must stay C).
    std::string sliced = name;
    IntList slice_shape = conv_shape;
    if (const auto pool = only_consumer(kx_nx_graph, name)) {
      Record& p = kx_nx_graph.node(*pool);
      if (p.at("op").as_text().find("pool") != std::string::npos &&
          !is_model_output(*this, *pool)) {
        IntList pool_shape = output_shape_of(p);
        slice_shape = pool_shape;
        checked_at(pool_shape, 3) = widened_channels;
        p.set("output_shape", pool_shape);
        sliced = *pool;
      }
    }

    // The slice lists the channel axis alone (entries 0 to C); the other axes are taken
    // whole. (An end of 0 would be an empty slice, never "to the end".)
    const std::string slice = model_graph::unique_node_name(*this, name + "_slice");
    kx_nx_graph.add_node(slice, {{"op", "slice"},
                                 {"input", sliced},
                                 {"axes", IntList{3}},
                                 {"begin", IntList{0}},
                                 {"end", IntList{channels}},
                                 {"output_shape", slice_shape}});
    rewire_out_edges(sliced, slice);
    kx_nx_graph.add_edge(sliced, slice);
  }
}

}  // namespace kestrova_qnf
