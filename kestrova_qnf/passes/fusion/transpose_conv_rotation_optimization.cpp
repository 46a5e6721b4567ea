// transpose_conv_rotation_optimization: every transpose_conv filter is rotated by 180
// degrees in its two spatial axes (the first two), once per filter constant.
// Precondition: the filter holds its plain order (no `panel`); the layer contract stores the
// kernel turned (a filter that other kinds of layer read too gets a turned copy for the
// transposed convolutions).
// A grid of one scale per kernel row or column turns with the kernel. A filter the model
// computes otherwise (a model input, a layer) is refused naming the layer and the filter.
// A filter that is a dequant node of a constant (a float layer reading quantised weights)
// is turned in that constant. Precondition of turning them in place: the dequant node is
// read as a transpose_conv filter alone and is no model output, and the constant serves that
// dequant node alone; otherwise the transpose_conv layers read a turned copy of both.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/passes/fusion/fusion_helpers.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"

namespace kestrova_qnf {

namespace {

bool reads_as_transpose_filter(const Graph& graph, const std::string& layer,
                               const std::string& filter) {
  const Record& rec = graph.node(layer);
  const Value* f = rec.get("filter");
  return op_is(rec, "transpose_conv") && f && f->is_text() && f->as_text() == filter;
}

// A grid of one scale per index of a kernel axis (the first two) turned with the kernel.
void turn_spatial_grid(Record& node) {
  const Value* axis = node.get("quant_axis");
  if (axis == nullptr || axis->is_none()) return;
  const std::int64_t a = axis->to_int() < 0 ? axis->to_int() + 4 : axis->to_int();
  if (a != 0 && a != 1) return;
  for (const char* key : {"quant_scale", "zero_point"}) {
    const Value* v = node.get(key);
    if (v != nullptr && v->is_array() && v->as_array().size() > 1) {
      node.set(key, flip(reshape(v->as_array(), {v->as_array().size()}), {0}));
    }
  }
}

// Turns the kernel that the constant `constant` holds, with its grid where it has one scale
// per kernel row or column.
void turn_kernel(GraphPasses& driver, const std::string& constant) {
  const NdArray& weights = driver.tensor_dict.at(constant);
  if (weights.ndim() != 4) {
    throw ValueError("transpose_conv filter " + constant + " has " +
                     std::to_string(weights.ndim()) + " axes instead of four");
  }
  driver.tensor_dict.set(constant, flip(weights, {0, 1}));
  turn_spatial_grid(driver.kx_nx_graph.node(constant));
}

// Turns the dequant filter `filter` in the constant it reads, or in a copy of both that the
// transpose_conv layers reading it then read; returns the filter they read.
std::string turn_dequant_filter(GraphPasses& driver, const std::string& filter) {
  Graph& graph = driver.kx_nx_graph;
  const std::string constant = graph.node(filter).at("x").as_text();
  const Record& source = graph.node(constant);
  if (constant_array(driver, constant) == nullptr) {
    throw ValueError(fmt::format(
        "The transpose_conv filter '{}' dequantises '{}', which is not a constant: the "
        "converter turns the kernel of constant filters only",
        filter, constant));
  }
  if (source.contains("panel")) {
    throw AssertionFailure(fmt::format(
        "The transpose_conv filter '{}' dequantises '{}', which is laid out in panels for a conv",
        filter, constant));
  }
  const auto consumers = graph.successors(filter);
  const bool in_place =
      !is_model_output(driver, filter) && serves_one_reader_alone(driver, constant) &&
      std::all_of(consumers.begin(), consumers.end(), [&](const std::string& c) {
        return reads_as_transpose_filter(graph, c, filter);
      });
  if (in_place) {
    turn_kernel(driver, constant);
    turn_spatial_grid(graph.node(filter));
    return filter;
  }
  const std::string constant_copy = model_graph::unique_node_name(driver, constant + "_turned");
  fusion::add_constant_copy(driver, constant, constant_copy);
  const std::string copy = model_graph::unique_node_name(driver, filter + "_turned");
  Record dequant = graph.node(filter);
  model_graph::copy_quant_keys(graph.node(filter), dequant,
                               {.rule = model_graph::QuantKeyRule::kEachPresent, .own_arrays = true});
  dequant.set("x", constant_copy);
  graph.add_node(copy, std::move(dequant));
  graph.add_edge(constant_copy, copy);
  for (const auto& c : consumers) {
    if (reads_as_transpose_filter(graph, c, filter)) {
      fusion::move_operand(graph, c, "filter", filter, copy);
    }
  }
  turn_kernel(driver, constant_copy);
  turn_spatial_grid(graph.node(copy));
  return copy;
}

}  // namespace

void GraphPasses::transpose_conv_rotation_optimization() {
  Graph& graph = kx_nx_graph;
  std::vector<std::string> rotated;
  for (auto& [layer, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "transpose_conv")) continue;
    std::string filter = rec->at("filter").as_text();
    if (std::find(rotated.begin(), rotated.end(), filter) != rotated.end()) continue;
    if (op_is(graph.node(filter), "dequant")) {
      rotated.push_back(filter);
      rotated.push_back(turn_dequant_filter(*this, filter));
      continue;
    }
    // Precondition: the filter is a constant, whose array is turned. One the model computes
    // (a model input, a layer) holds no array; the layer contract stores the kernel turned, so
    // such a transposed convolution is refused by name.
    if (constant_array(*this, filter) == nullptr) {
      throw ValueError(fmt::format(
          "The transpose_conv '{}' reads the filter '{}', which the model computes (op {}), not a "
          "constant: the converter turns the kernel of constant filters only",
          layer, filter, op_of(graph.node(filter))));
    }
    // The kernel is turned in its plain order: the panel layout gives a conv reader its own
    // copy and never lays out one that a transposed convolution reads.
    if (graph.node(filter).contains("panel")) {
      throw AssertionFailure("transpose_conv " + layer + " reads the filter " + filter +
                             ", which is laid out in panels for a conv");
    }
    rotated.push_back(filter);

    // A filter that other kinds of layer read too stays as it is for them: the
    // transpose_conv layers that use it get a rotated copy of their own.
    const auto consumers = graph.successors(filter);
    if (!std::all_of(consumers.begin(), consumers.end(), [&](const std::string& c) {
          return reads_as_transpose_filter(graph, c, filter);
        })) {
      const std::string copy = fusion::copy_name(*this, filter, 1);
      fusion::add_constant_copy(*this, filter, copy);
      for (const auto& c : consumers) {
        if (reads_as_transpose_filter(graph, c, filter)) {
          fusion::move_operand(graph, c, "filter", filter, copy);
        }
      }
      filter = copy;
      rotated.push_back(copy);
    }
    turn_kernel(*this, filter);
  }
}

}  // namespace kestrova_qnf
