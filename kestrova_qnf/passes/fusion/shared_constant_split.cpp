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
    const auto consumers = graph.successors(constant);
    // A constant that another kind of layer reads ends the split.
    if (std::any_of(consumers.begin(), consumers.end(),
                    [&](const std::string& c) { return !op_is(graph.node(c), "conv"); })) {
      return;
    }
    const Record& source = graph.node(constant);
    const bool quantised = source.contains("quant_scale") && source.contains("zero_point");
    std::int64_t counter = 0;
    for (const auto& consumer : consumers) {
      if (counter == 0) {
        counter = 1;
        continue;
      }
      const std::string copy = copy_name(driver, constant, counter);
      std::optional<NdArray> scale;
      if (role == ConvConstant::bias && quantised) {
        scale = bias_scale_of(graph, graph.node(consumer));
      }
      add_constant_copy(driver, constant, copy, scale);
      move_operand(graph, consumer, key, constant, copy);
      ++counter;
    }
  }
}

}  // namespace kestrova_qnf::fusion
