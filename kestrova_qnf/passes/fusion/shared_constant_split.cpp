#include "kestrova_qnf/passes/fusion/shared_constant_split.hpp"

#include <algorithm>
#include <vector>

#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf::fusion {

namespace {

// The quantisation scale of a layer's bias copy: input scale times filter scale.
NdArray bias_scale_of(const Graph& graph, const Record& conv) {
  const Record& input = graph.node(conv.at("input").as_text());
  const Record& filter = graph.node(conv.at("filter").as_text());
  return multiply(quant_param_array(input.at("quant_scale"), dtypes::float32),
                  quant_param_array(filter.at("quant_scale"), dtypes::float32));
}

}  // namespace

void split_shared_constants(GraphPasses& driver, ConvConstant role) {
  Graph& graph = driver.kx_nx_graph;
  const char* key = role == ConvConstant::filter ? "filter" : "bias";

  std::vector<std::string> shared;
  for (auto& [name, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "conv")) continue;
    if (role == ConvConstant::bias && !model_graph::has_bias(*rec)) continue;
    const std::string constant = rec->at(key).as_text();
    // Only a constant is copied: an operand the model computes (a dequant node, a model input)
    // holds no array, and no fold rewrites it in place, so its readers keep sharing it.
    if (constant_array(driver, constant) == nullptr) continue;
    if (graph.out_degree(constant) > 1 &&
        std::find(shared.begin(), shared.end(), constant) == shared.end()) {
      shared.push_back(constant);
    }
  }

  for (const auto& constant : shared) {
    // The readers by name, whatever the order of the model's nodes: the first keeps the
    // constant, each further one reads a copy.
    auto consumers = graph.successors(constant);
    std::sort(consumers.begin(), consumers.end());
    // A constant that another kind of layer reads stays shared.
    if (std::any_of(consumers.begin(), consumers.end(),
                    [&](const std::string& c) { return !op_is(graph.node(c), "conv"); })) {
      continue;
    }
    const Record& source = graph.node(constant);
    const bool quantised = source.contains("quant_scale") && source.contains("zero_point");
    for (std::size_t k = 1; k < consumers.size(); ++k) {
      const std::string& consumer = consumers[k];
      const std::string copy = copy_name(driver, constant, static_cast<std::int64_t>(k));
      std::optional<NdArray> scale;
      if (role == ConvConstant::bias && quantised) {
        scale = bias_scale_of(graph, graph.node(consumer));
      }
      add_constant_copy(driver, constant, copy, scale);
      move_operand(graph, consumer, key, constant, copy);
    }
  }
}

}  // namespace kestrova_qnf::fusion
