#pragma once
// A copy layer writes its source's elements into its target in the order the file holds them
// (LayersAsked: the target is the model's state), so a reader that holds some tensors of an
// NCHW model as their NHWC transposition (the ONNX and NNEF layout walks) must hold a copy's
// source and target alike. The walks keep a state, a variable, in the model's order, reading
// it through transposes where a layer needs NHWC: where the walk held the source in NHWC, a
// four-dimensional state takes NHWC too (hold_state_in_nhwc), the one form the copy writes.
// Any other pair held apart (a model input as the target, a source held in the model's order
// where the target is not) is refused by name. A state that convolutions read as their filter
// is held in the filter's layout instead (filter_layout.hpp), and the copy writes the source
// transposed into that layout (lay_out_copy_sources).

#include <functional>
#include <string>
#include <vector>

#include "kestrova_qnf/core/graph.hpp"
#include "kestrova_qnf/core/value.hpp"

namespace kestrova_qnf {

// The copy targets (of the pairs in force, model_graph::layers_asked_in_force) to hold in
// NHWC: states of four dimensions held in the model's order whose source `nhwc` says is held
// in NHWC, but those that convolutions read as their filter (read_as_filter).
std::vector<std::string> states_to_hold_in_nhwc(const Graph& graph,
                                                const std::function<bool(const std::string&)>& nhwc);

// Whether convolutions read `state` as their filter, directly or through a dequant node: it
// takes the filter's layout, never the NHWC form of an activation.
bool read_as_filter(const Graph& graph, const std::string& state);

// Refuses (ValueError naming the pair and both forms) a pair in force whose source and
// target are nodes of `graph` held apart, but for a target that convolutions read as their
// filter (lay_out_copy_sources). Pairs that name no node are left to the writer, which
// refuses them.
void refuse_copy_pairs_held_apart(const Graph& graph, const std::function<bool(const std::string&)>& nhwc);

// Holds `state`, a four-dimensional node held in the model's NCHW order, as its NHWC
// transposition: its output_shape (and the values it starts from no more, "state_values")
// are laid out; a reader that reads it through a transpose to NHWC (axes 0, 2, 3, 1) reads it
// directly, that transpose leaving the graph (one the reader keeps under its name, a model
// output among `output_names` or a layer asked for, stays as a reshape of the state to its own
// shape, which delivers it under that name); every other reader reads it through one
// transpose back to NCHW, named `back` and carrying `back_keys` besides its op, input, axes,
// output_shape and the state's datatype. Returns the transposes removed and, last, the one
// added ("" when no reader needs it), for the reader's own bookkeeping of forms.
struct HeldInNhwc {
  std::vector<std::string> removed;
  std::string back;
};
HeldInNhwc hold_state_in_nhwc(Graph& graph, const std::string& state, const std::string& back,
                              const std::vector<std::string>& output_names, const Record& back_keys = {});

// After a reader has laid out its tensors, for each pair in force whose target a
// ConvFilterLayout laid out (a state that convolutions read as their filter, marked with its
// permutation, kFilterAxes): the pair is compared in the model's shapes (a ValueError, the
// writer's wording, where they differ, though the two layouts may agree), and where the source
// as the file holds it (in the model's order, as the NHWC transposition that `nhwc` says, or
// laid out as a filter itself) is in another order than the target, the target is marked with
// the axes that transpose the source into its order ("copy_source_axes"), which
// the writer's copy reads through. The kFilterAxes marks of the pairs' nodes are taken off.
void lay_out_copy_sources(Graph& graph, const std::function<bool(const std::string&)>& nhwc);

}  // namespace kestrova_qnf
