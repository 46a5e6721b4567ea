/*
 * Brings both ends of a copy pair into one element order, because the copy moves elements as the
 * file holds them. Targets that can follow an NHWC source are picked first and then rewritten one
 * at a time together with their readers, while targets marked with a filter permutation get axes
 * for reading their source instead. Whatever still differs is refused. The steps share the pairs
 * in force and the caller's nhwc answer, which has to turn true for a state once it is held in
 * NHWC, or the refusal would reject the pair just brought together.
 */
#include "kestrova_qnf/conversion_rules/state_layout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"
#include "kestrova_qnf/conversion_rules/reader_common.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"

namespace kestrova_qnf {

namespace {

using nhwc_layout::AxisMap;

// A missing output_shape, or one that is not an integer list, counts as not four-dimensional, so
// such a state is passed over instead of raising an error.
bool four_dimensional(const Record& node) {
  const Value* shape = node.get("output_shape");
  return shape != nullptr && shape->is_int_list() && shape->as_int_list().size() == 4;
}

// Element i of the result is list[axes[i]]: [1, 3, 224, 200] with axes 0, 2, 3, 1 gives [1, 224,
// 200, 3]. in_model_order is the inverse.
IntList permuted(const IntList& list, const IntList& axes) {
  IntList out;
  for (const std::int64_t a : axes) out.push_back(list.at(static_cast<std::size_t>(a)));
  return out;
}

std::string form(bool nhwc) {
  return nhwc ? "as the NHWC transposition of the model's NCHW tensor" : "in the model's order";
}

// The pointer refers into the node's own record, so it must not be used after kFilterAxes is
// erased or replaced there. Null means the node carries no filter permutation.
const IntList* filter_axes(const Record& node) {
  const Value* axes = node.get(kFilterAxes);
  return axes != nullptr && axes->is_int_list() ? &axes->as_int_list() : nullptr;
}

// Whether `reader` reads `name` as the filter of a convolution.
bool reads_as_filter(const Record& reader, const std::string& name) {
  // Only the filter operand counts: a convolution that reads the tensor as its input or in another
  // role does not make it a filter.
  if (!model_graph::op_is(reader, "conv") && !model_graph::op_is(reader, "transpose_conv")) return false;
  const Value* filter = reader.get("filter");
  return filter != nullptr && filter->is_text() && filter->as_text() == name;
}

// The shape `held`, which a node holds as the model's tensor transposed by `axes`, in the
// model's order.
IntList in_model_order(const IntList& held, const IntList& axes) {
  IntList model(held.size());
  // Held axis i is the model's axis axes[i], so its extent goes back there: [1, 224, 200, 3] with
  // axes 0, 2, 3, 1 returns to [1, 3, 224, 200]. The axes must be a permutation with an entry for
  // every held extent, since at() throws on an index out of range.
  for (std::size_t i = 0; i < held.size(); ++i) model.at(static_cast<std::size_t>(axes.at(i))) = held[i];
  return model;
}

IntList identity_axes(std::size_t rank) {
  IntList axes(rank);
  for (std::size_t i = 0; i < rank; ++i) axes[i] = static_cast<std::int64_t>(i);
  return axes;
}

}  // namespace

bool read_as_filter(const Graph& graph, const std::string& state) {
  for (const std::string& reader : graph.successors(state)) {
    const Record& r = graph.node(reader);
    if (reads_as_filter(r, state)) return true;
    // The search looks through a single dequant: the convolution must then name the dequant's
    // output, not the state, as its filter.
    if (!model_graph::op_is(r, "dequant")) continue;
    for (const std::string& next : graph.successors(reader)) {
      if (reads_as_filter(graph.node(next), reader)) return true;
    }
  }
  return false;
}

std::vector<std::string> states_to_hold_in_nhwc(const Graph& graph,
                                                const std::function<bool(const std::string&)>& nhwc) {
  std::vector<std::string> states;
  for (const TextList& pair : model_graph::layers_asked_in_force().copy_layers) {
    if (pair.size() < 2 || !graph.has_node(pair[0]) || !graph.has_node(pair[1])) continue;
    // This takes one direction only, an NHWC source with a target in the model's order. The
    // opposite mismatch is left for refuse_copy_pairs_held_apart, as is a target that is no state
    // variable.
    if (nhwc(pair[0]) && !nhwc(pair[1]) && is_state_variable(graph, pair[1]) &&
        four_dimensional(graph.node(pair[1])) && !read_as_filter(graph, pair[1])) {
      states.push_back(pair[1]);
    }
  }
  return states;
}

void refuse_copy_pairs_held_apart(const Graph& graph, const std::function<bool(const std::string&)>& nhwc) {
  for (const TextList& pair : model_graph::layers_asked_in_force().copy_layers) {
    if (pair.size() < 2 || !graph.has_node(pair[0]) || !graph.has_node(pair[1])) continue;
    // A state laid out for convolutions takes its source laid out alike (lay_out_copy_sources).
    if (graph.node(pair[1]).contains("copy_source_axes") || read_as_filter(graph, pair[1])) continue;
    const bool source_nhwc = nhwc(pair[0]), target_nhwc = nhwc(pair[1]);
    if (source_nhwc == target_nhwc) continue;
    model_graph::refuse_copy_pair(
        pair, fmt::format("the file holds {} {} and {} {}, so the copy would write its elements in another order than "
                          "the layers that read {} read them",
                          pair[0], form(source_nhwc), pair[1], form(target_nhwc), pair[1]));
  }
}

HeldInNhwc hold_state_in_nhwc(Graph& graph, const std::string& state, const std::string& back,
                              const std::vector<std::string>& output_names, const Record& back_keys) {
  HeldInNhwc held;
  Record& node = graph.node(state);
  // The NCHW shape is copied before the node is changed, because the transpose back to NCHW, if
  // one is added below, has to declare it.
  const IntList nchw = model_graph::output_shape_of(node);
  node.set("output_shape", permuted(nchw, AxisMap::to_nhwc()));
  if (const Value* values = node.get("state_values"); values != nullptr && values->is_array()) {
    node.set("state_values", transpose(values->as_array(), AxisMap::to_nhwc()));
  }
  for (const std::string& reader : graph.successors(state)) {
    const Record& r = graph.node(reader);
    const Value* axes = r.get("axes");
    // Both the operand and the axes are checked: a transpose with other axes still expects NCHW
    // and so goes through the transpose back.
    const bool to_nhwc = model_graph::op_is(r, "transpose") && r.get("input") != nullptr &&
                         r.at("input").is_text() && r.at("input").as_text() == state && axes != nullptr &&
                         axes->is_int_list() && axes->as_int_list() == AxisMap::to_nhwc();
    if (to_nhwc && kept_as_output(reader, output_names)) {
      // It reads the state as the state is now held: a reshape to the same shape keeps its name.
      Record& kept = graph.node(reader);
      kept.set("op", "reshape");
      kept.erase("axes");
      // The reshape takes over the shape and format the state has now, so it passes the elements
      // on in unchanged order.
      for (const char* key : {"output_shape", "format"}) {
        if (const Value* value = graph.node(state).get(key)) kept.set(key, *value);
      }
      continue;
    }
    if (to_nhwc) {
      // The transpose's readers already expect NHWC, so they are pointed at the state and given an
      // edge from it before the transpose, whose successors name them, is removed.
      for (const std::string& next : graph.successors(reader)) {
        model_graph::repoint_operand_references(graph.node(next), reader, state);
        graph.add_edge(state, next);
      }
      graph.remove_node(reader);
      held.removed.push_back(reader);
      continue;
    }
    // The transpose back is created at the first reader that needs it and shared by later ones;
    // held.back being non-empty records that it exists. If no reader needs it, nothing is added.
    if (held.back.empty()) {
      held.back = back;
      Record record{{"op", "transpose"}, {"input", state}, {"axes", AxisMap::to_nchw()}, {"output_shape", nchw}};
      if (const Value* type = graph.node(state).get("datatype")) record.set("datatype", *type);
      for (const auto& [key, value] : back_keys) record.set(key, value);
      graph.add_node(back, std::move(record));
      graph.add_edge(state, back);
    }
    model_graph::repoint_operand_references(graph.node(reader), state, back);
    graph.remove_edge(state, reader);
    graph.add_edge(back, reader);
  }
  return held;
}

void lay_out_copy_sources(Graph& graph, const std::function<bool(const std::string&)>& nhwc) {
  const std::vector<TextList>& pairs = model_graph::layers_asked_in_force().copy_layers;
  for (const TextList& pair : pairs) {
    if (pair.size() < 2 || !graph.has_node(pair[0]) || !graph.has_node(pair[1])) continue;
    Record& target = graph.node(pair[1]);
    const IntList* target_axes = filter_axes(target);
    if (target_axes == nullptr) continue;
    const Record& source = graph.node(pair[0]);
    const IntList source_held = model_graph::output_shape_of(source);
    IntList source_axes = identity_axes(source_held.size());
    // A source that is itself laid out as a filter is described by its own mark, which takes
    // precedence over the nhwc answer.
    if (const IntList* laid = filter_axes(source)) {
      source_axes = *laid;
    } else if (source_held.size() == 4 && nhwc(pair[0])) {
      source_axes = AxisMap::to_nhwc();
    }
    // The pair compared as the model gives it: two layouts of one shape may differ in extents.
    const IntList source_shape = in_model_order(source_held, source_axes);
    const IntList target_shape = in_model_order(model_graph::output_shape_of(target), *target_axes);
    if (source_shape != target_shape) {
      model_graph::refuse_copy_pair(pair, fmt::format("{} has the shape [{}] and {} the shape [{}]", pair[0],
                                                      fmt::join(source_shape, ", "), pair[1],
                                                      fmt::join(target_shape, ", ")));
    }
    IntList axes;
    for (const std::int64_t a : *target_axes) {
      // For each target axis this finds where the source holds the same model axis. A source held
      // as 0, 2, 3, 1 and a target held as 2, 3, 1, 0 give 1, 2, 3, 0: transposing the source by
      // these puts its elements in the target's order. The shape comparison above ensures equal
      // ranks.
      axes.push_back(std::find(source_axes.begin(), source_axes.end(), a) - source_axes.begin());
    }
    // Identity axes mean both ends already share one order, so the target gets no mark.
    if (axes != identity_axes(axes.size())) target.set("copy_source_axes", axes);
  }
  // The marks come off in a second pass because a node may appear in several pairs, as source or
  // target, and each of them has to read its permutation first.
  for (const TextList& pair : pairs) {
    for (const std::string& name : pair) {
      if (Record* node = graph.find_node(name)) node->erase(kFilterAxes);
    }
  }
}

}  // namespace kestrova_qnf
