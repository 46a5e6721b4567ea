#pragma once
// The graph's filter layout for the constant filters of "conv" and "transpose_conv" layers:
// kernel height, kernel width, then the two channel axes. Each reader names the permutation
// that takes its format's filter there; this rule carries it out:
// - the constant's array is transposed by the permutation, deferred (laid out as it is
//   written, so a large model's weights go from the file to the output once), and its
//   output_shape follows;
// - a filter node that is not the constant itself (a dequant node of it) takes the
//   constant's output_shape, and the filter node's quant_axis follows its axis;
// - a filter that several layers share, and a constant behind several filter nodes, is
//   laid out once: the first permutation stands and later layers are told which it was;
// - a filter that is the model's state (a variable that copy layers write into: LayersAsked)
//   holds no array to lay out but the model's values it starts from no more: its
//   output_shape, and those values, are laid out alike. It is laid out in place only
//   (check_state_filter), so that the copy writes the layout its readers read;
// - a constant or state that a copy writes or reads keeps the permutation it was laid out by
//   under `filter_axes` (kFilterAxes): the reader lays the copy's source out alike
//   (lay_out_copy_sources, state_layout.hpp).

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// The key under which a laid-out filter that a copy names keeps its permutation (the
// model's axes in the order the node holds them).
inline constexpr const char* kFilterAxes = "filter_axes";

class ConvFilterLayout {
 public:
  // Calls `visit(layer name, layer record, filter name)` for every "conv" and
  // "transpose_conv" node of `graph`, in name order (whatever the order of the model's nodes),
  // whose filter node was not laid out (by lay_out_filter) before.
  void for_each_conv_layer(
      Graph& graph,
      const std::function<void(const std::string& layer, Record& node, const std::string& filter)>&
          visit) const;

  // Lays out the filter node `filter` whose array sits on the node `constant` (the filter
  // itself, or the constant behind it) by `perm`, as the header says; returns the
  // permutation the constant's array has (the first one asked for it). A ValueError names
  // a constant whose array has not as many dimensions as `perm`, and a quant_axis that is
  // no axis of the filter.
  const IntList& lay_out_filter(Graph& graph, const std::string& filter,
                                const std::string& constant, const IntList& perm);

  // Whether the filter node `filter` was laid out (by lay_out_filter).
  bool laid_out(const std::string& filter) const { return filters_.count(filter) > 0; }
  // The permutation `constant` was laid out with, or nullptr when it was not.
  const IntList* permutation_of(const std::string& constant) const;

  void clear();

 private:
  std::unordered_map<std::string, IntList> constants_;  // constant -> permutation applied
  std::unordered_set<std::string> filters_;             // filter nodes laid out
};

// Whether the node `name` is the model's state: a "variable" that the host's copy layers
// write into (model_graph::layers_asked_in_force: while a reader runs).
bool is_state_variable(const Graph& graph, const std::string& name);

// The precondition of laying out the model's state `state`, the filter of the layer `layer`:
// every reader reads it as the filter of a convolution of that one layout (`alike`, asked of
// each reader) and it is no model output (`outputs`). The state then takes that layout in
// place, and the copy writes it so. Otherwise a reader would read it in another layout than
// the copy writes, or a copy of its own that the copy never writes: a ValueError names the
// copy pair, the layer and the other readers.
void check_state_filter(const Graph& graph, const std::string& state, const std::string& layer,
                        const std::vector<std::string>& outputs,
                        const std::function<bool(const std::string& reader)>& alike);

// Whether `consumer` is a conv or transpose_conv that reads `name` as its filter and under no
// other key: the precondition for laying a constant out in place for its readers.
bool reads_as_filter_only(const Record& consumer, const std::string& name);

// Where axis `axis` of a tensor goes when the tensor is transposed by `perm`: its position in
// `perm`. A ValueError names `node` when `axis` is no axis of the tensor.
std::int64_t axis_position(const IntList& perm, std::int64_t axis, std::string_view node);

}  // namespace kestrova_qnf
