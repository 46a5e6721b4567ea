#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf::fusion {

bool has_linear_activation(const Record& layer) {
  const Value* act = layer.get("activation");
  return !act || act->is_none() || (act->is_text() && act->as_text() == "linear");
}

std::int64_t filter_output_axis(const Record& conv) {
  return conv.at("groups").to_int() == 1 ? 3 : 2;
}

std::optional<NdArray> per_channel_values(const NdArray& a, std::int64_t channels) {
  if (a.size() == channels) return reshape(a, {channels});
  if (a.size() == 1) return broadcast_to(reshape(a, {1}), {channels}).copy();
  return std::nullopt;
}

std::optional<NdArray> scale_output_channels(const NdArray& filter, const NdArray& factors,
                                             std::int64_t axis) {
  if (filter.ndim() != 4 || axis < 0 || axis > 3 || factors.ndim() != 1) return std::nullopt;
  const std::int64_t channels = filter.shape()[static_cast<std::size_t>(axis)];
  if (factors.shape()[0] != channels) return std::nullopt;
  Shape along_axis{1, 1, 1, 1};
  along_axis[static_cast<std::size_t>(axis)] = channels;
  return multiply(filter, reshape(factors, along_axis));
}

bool holds_float_values(GraphPasses& driver, const std::string& constant) {
  if (!is_float32_or_untyped(driver.kx_nx_graph.node(constant))) return false;
  // An operand the model computes (a dequantisation of stored integers, say) holds no array.
  const NdArray* values = constant_array(driver, constant);
  return values != nullptr && values->dtype().is_float();
}

NdArray BatchNormArrays::folded_shift() const {
  return subtract(offset, multiply(scale, divide(mean, sqrt_var)));
}

std::vector<std::string> BatchNormArrays::operand_names() const {
  return {mean_name, variance_name, scale_name, offset_name, epsilon_name};
}

std::optional<BatchNormArrays> read_batchnorm(GraphPasses& driver, const Record& batch_norm) {
  BatchNormArrays bn;
  auto read = [&](const char* key, std::string& name, NdArray& array) {
    name = batch_norm.at(key).as_text();
    const NdArray* stored = constant_array(driver, name);
    if (stored != nullptr) array = *stored;
    return stored != nullptr;
  };
  if (!read("mean", bn.mean_name, bn.mean) || !read("variance", bn.variance_name, bn.variance) ||
      !read("scale", bn.scale_name, bn.scale) || !read("offset", bn.offset_name, bn.offset) ||
      !read("epsilon", bn.epsilon_name, bn.epsilon)) {
    return std::nullopt;
  }
  bn.sqrt_var = sqrt(add(bn.variance, bn.epsilon));
  bn.factor = divide(bn.scale, bn.sqrt_var);
  return bn;
}

std::string copy_name(const GraphPasses& driver, const std::string& base, std::int64_t index) {
  return model_graph::unique_node_name(driver, base + "_copy" + std::to_string(index));
}

void add_constant_copy(GraphPasses& driver, const std::string& source,
                       const std::string& copy_name,
                       const std::optional<NdArray>& quant_scale_override) {
  const Record& shared = driver.kx_nx_graph.node(source);
  Record copy;
  copy.set("op", "constant");
  copy.set("output_shape", shared.at("output_shape").to_int_list());
  if (const Value* dt = shared.get("datatype")) copy.set("datatype", *dt);
  // The grid, then its scale and zero point as float32 and int64 arrays of the copy's own.
  model_graph::copy_quant_keys(shared, copy);
  if (model_graph::has_quant_keys(copy)) {
    copy.set("quant_scale",
             quant_scale_override
                 ? *quant_scale_override
                 : quant_param_array(copy.at("quant_scale"), dtypes::float32).copy());
    copy.set("zero_point", quant_param_array(copy.at("zero_point"), dtypes::int64).copy());
  }
  NdArray data = driver.tensor_dict.at(source).copy();
  driver.kx_nx_graph.add_node(copy_name, copy);
  driver.tensor_dict.set(copy_name, std::move(data));
}

void move_operand(Graph& graph, const std::string& consumer, const std::string& role,
                  const std::string& from, const std::string& to) {
  graph.node(consumer).set(role, to);
  graph.add_edge(to, consumer);
  graph.remove_edge(from, consumer);
}

}  // namespace kestrova_qnf::fusion
