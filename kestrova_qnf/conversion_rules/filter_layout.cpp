#include "kestrova_qnf/conversion_rules/filter_layout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf {

namespace {

// Transposes the array of `name` by `perm`, deferred; its output_shape follows. A state holds
// the values it no longer starts from under "state_values", or none.
void transpose_constant(Record& constant, const std::string& name, const IntList& perm) {
  const char* key = "np_tensor";
  const Value* held = constant.get(key);
  if (held == nullptr) {
    if (const Value* state = constant.get("state_values")) {
      key = "state_values";
      held = state;
    }
  }
  IntList stated;  // the node's output_shape, where it holds no values
  if (held == nullptr) stated = model_graph::output_shape_of(constant);
  const IntList& shape = held != nullptr ? held->as_array().shape() : stated;
  if (shape.size() != perm.size()) {
    throw ValueError(fmt::format("The convolution filter {} has {} dimensions; a filter has four",
                                 name, shape.size()));
  }
  IntList laid(perm.size());
  for (std::size_t i = 0; i < perm.size(); ++i) laid[i] = shape[static_cast<std::size_t>(perm[i])];
  // Transposed before the record changes: setting a key may move its values.
  std::optional<NdArray> transposed;
  if (held != nullptr) transposed = deferred_transpose(held->as_array(), perm);
  constant.set("output_shape", std::move(laid));
  if (transposed) constant.set(key, std::move(*transposed));
}

}  // namespace

void ConvFilterLayout::for_each_conv_layer(
    Graph& graph,
    const std::function<void(const std::string&, Record&, const std::string&)>& visit) const {
  // By name, whatever the order of the model's nodes: which layer names a filter's copy, and
  // which layout a constant that several layouts read takes in place, follow from the graph.
  // The graph's own names (nodes_with_data), which stay valid whatever a visit does to it.
  std::vector<std::pair<const std::string*, Record*>> layers;
  for (auto& [name, node] : graph.nodes_with_data()) {
    if (model_graph::op_is(*node, "conv") || model_graph::op_is(*node, "transpose_conv")) {
      layers.emplace_back(&name, node);
    }
  }
  std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (const auto& [name_of, node] : layers) {
    const std::string& name = *name_of;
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
    // A tensor a copy writes or reads keeps the axes it is held in, which the copy follows
    // (lay_out_copy_sources, state_layout.hpp).
    if (model_graph::layers_asked_in_force().names(constant)) graph.node(constant).set(kFilterAxes, perm);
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

bool is_state_variable(const Graph& graph, const std::string& name) {
  // The host's copy layers first: a model without them holds no state.
  if (!model_graph::layers_asked_in_force().is_state(name)) return false;
  const Record* node = graph.find_node(name);
  return node != nullptr && model_graph::op_is(*node, "variable");
}

void check_state_filter(const Graph& graph, const std::string& state, const std::string& layer,
                        const std::vector<std::string>& outputs,
                        const std::function<bool(const std::string& reader)>& alike) {
  std::vector<std::string> others;
  for (const std::string& reader : graph.successors(state)) {
    if (!alike(reader)) {
      others.push_back(fmt::format("the {} layer {}", model_graph::op_of(graph.node(reader)), reader));
    }
  }
  if (std::find(outputs.begin(), outputs.end(), state) != outputs.end()) others.emplace_back("the model output");
  const TextList* pair = model_graph::layers_asked_in_force().copy_into(state);
  if (others.empty() || pair == nullptr) return;
  model_graph::refuse_copy_pair(
      *pair,
      fmt::format("{} is the filter of the {} layer {}, which reads it laid out for the convolution, while {} "
                  "read{} it in another form: the state that the copy writes would have to be held in two layouts",
                  state, model_graph::op_of(graph.node(layer)), layer, fmt::join(others, " and "),
                  others.size() == 1 ? "s" : ""));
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
