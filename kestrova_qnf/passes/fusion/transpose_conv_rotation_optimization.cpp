// transpose_conv_rotation_optimization: every transpose_conv filter is rotated by 180
// degrees in its two spatial axes (the first two), once per filter constant.
// Precondition: the filter holds its plain order (no `panel`); the layer contract stores the
// kernel turned (a filter that other kinds of layer read too gets a turned copy for the
// transposed convolutions).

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

}  // namespace

void GraphPasses::transpose_conv_rotation_optimization() {
  Graph& graph = kx_nx_graph;
  std::vector<std::string> rotated;
  for (auto& [layer, rec] : graph.nodes_with_data()) {
    if (!op_is(*rec, "transpose_conv")) continue;
    std::string filter = rec->at("filter").as_text();
    if (std::find(rotated.begin(), rotated.end(), filter) != rotated.end()) continue;
    const NdArray& weights = tensor_dict.at(filter);
    if (weights.ndim() != 4) {
      throw ValueError("transpose_conv filter " + filter + " has " +
                       std::to_string(weights.ndim()) + " axes instead of four");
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
      std::int64_t counter = 1;
      const std::string copy = fusion::next_copy_name(graph, filter, counter);
      fusion::add_constant_copy(*this, filter, copy);
      for (const auto& c : consumers) {
        if (reads_as_transpose_filter(graph, c, filter)) {
          fusion::move_operand(graph, c, "filter", filter, copy);
        }
      }
      filter = copy;
      rotated.push_back(copy);
    }
    tensor_dict.set(filter, flip(tensor_dict.at(filter), {0, 1}));
  }
}

}  // namespace kestrova_qnf
