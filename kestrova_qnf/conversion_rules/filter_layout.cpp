#include "kestrova_qnf/conversion_rules/filter_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf {

namespace {

// Transposes the array of `name` by `perm`, deferred; its output_shape follows.
void transpose_constant(Record& constant, const std::string& name, const IntList& perm) {
  const NdArray& array = constant.at("np_tensor").as_array();
  if (array.ndim() != static_cast<std::int64_t>(perm.size())) {
    throw ValueError(fmt::format("The convolution filter {} has {} dimensions; a filter has four",
                                 name, array.ndim()));
  }
  const NdArray transposed = deferred_transpose(array, perm);
  constant.set("output_shape", IntList(transposed.shape().begin(), transposed.shape().end()));
  constant.set("np_tensor", transposed);
}

}  // namespace

void ConvFilterLayout::for_each_conv_layer(
    Graph& graph,
    const std::function<void(const std::string&, Record&, const std::string&)>& visit) const {
  // By name, whatever the order of the model's nodes: which layer names a filter's copy, and
  // which layout a constant that several layouts read takes in place, follow from the graph.
  std::vector<std::pair<std::string, Record*>> layers;
  for (auto& [name, node] : graph.nodes_with_data()) {
    if (model_graph::op_is(*node, "conv") || model_graph::op_is(*node, "transpose_conv")) {
      layers.emplace_back(name, node);
    }
  }
  std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, node] : layers) {
    const std::string filter = node->at("filter").as_text();
    if (laid_out(filter)) continue;
    visit(name, *node, filter);
  }
}

const IntList& ConvFilterLayout::lay_out_filter(Graph& graph, const std::string& filter,
                                                const std::string& constant, const IntList& perm) {
  auto applied = constants_.find(constant);
  if (applied == constants_.end()) {
    transpose_constant(graph.node(constant), constant, perm);
    applied = constants_.emplace(constant, perm).first;
  }
  Record& f = graph.node(filter);
  if (filter != constant) f.set("output_shape", graph.node(constant).at("output_shape"));
  if (Value* axis = f.get("quant_axis")) {
    *axis = axis_position(applied->second, axis->to_int(), filter);
  }
  filters_.insert(filter);
  return applied->second;
}

const IntList* ConvFilterLayout::permutation_of(const std::string& constant) const {
  const auto it = constants_.find(constant);
  return it == constants_.end() ? nullptr : &it->second;
}

void ConvFilterLayout::clear() {
  constants_.clear();
  filters_.clear();
}

bool reads_as_filter_only(const Record& consumer, const std::string& name) {
  if (!model_graph::op_is(consumer, "conv") && !model_graph::op_is(consumer, "transpose_conv")) return false;
  const Value* filter = consumer.get("filter");
  if (filter == nullptr || !filter->is_text() || filter->as_text() != name) return false;
  Record other_roles = consumer;
  other_roles.erase("filter");
  return !model_graph::reads_operand(other_roles, name);
}

std::int64_t axis_position(const IntList& perm, std::int64_t axis, std::string_view node) {
  const auto it = std::find(perm.begin(), perm.end(), axis);
  if (it == perm.end()) {
    throw ValueError(fmt::format("Node {}: axis {} is not an axis of a {}-dimensional tensor",
                                 node, axis, perm.size()));
  }
  return static_cast<std::int64_t>(it - perm.begin());
}

}  // namespace kestrova_qnf
