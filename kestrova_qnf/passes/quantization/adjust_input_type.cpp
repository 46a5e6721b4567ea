// adjust_input_type: every model input takes the element type that `input_type` requests,
// with the node that converts between that type and the rest of the model next to it: a
// dequant behind a float input that becomes int8 or uint8, a quant behind a quantised
// input that changes type. A float input that an int8 or uint8 quant reads takes over the
// quant's parameters instead (the quant stays, on the input's grid, where it is a model
// output), also where it reads the reader's layout view of a 4-D input (a transpose to NHWC,
// or the reshape that stands for one) or a reshape that keeps the input's shape (the model's
// Identity), which nothing else reads; that node then moves the input's stored values. Where quants
// on several grids read the input, it takes the grid of the largest scale (the widest range
// of real values; of two with that scale, the grid of the quant whose name sorts first),
// whatever the order of the readers; the other quants, like every float reader, read the
// dequant of the input. The
// inputs keep their names. An input that the model also delivers as an output keeps, as the
// output, the model's type and values: the node that converts back to them (the dequant or
// quant beside the input) delivers it. That node cannot take the input's name; the writer
// asks for a name of the output's own. A model whose inputs all have that type already is
// said: the option changes nothing.
// Precondition: each input keeps its real values (int8 <-> uint8 moves the zero point by 128,
// a quant or dequant converts); any other move is refused naming the input.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/index.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

// Fixed parameters of a float input that no quant follows: scale 1/128, zero point 0
// (int8) or 128 (uint8).
void give_fixed_input_params(Record& input, DType target) {
  input.set("quant_scale", NdArray::from_doubles(dtypes::float32, {0.0078125}));
  input.set("quant_axis", 0);
  input.set("datatype", target);
  input.set("zero_point", NdArray::from_ints(target, {target == dtypes::int8 ? 0 : 128}));
}

// A quant whose grid a float input can take: its reader `first`, or the quant that
// alone reads that reader where it is the input's layout view that nothing else reads: the
// transpose to NHWC that the reader puts in front of the quant where a 4-D input keeps the
// model's layout for another reader, such as a model output (a reshape where it moves only
// axes of 1; it keeps the quant's axis whole), or a reshape that keeps every extent (what a
// model's Identity becomes). The model's own consumer is then the quant; the view holds the
// input's stored values. Empty where there is none.
struct QuantBehind {
  std::string quant;
  std::string view;
  // The input's axis that holds the quant's axis, and the view's axis that holds the
  // input's (none where the view splits or merges it).
  std::function<std::optional<std::int64_t>(std::int64_t)> to_input_axis;
  std::function<std::optional<std::int64_t>(std::int64_t)> to_view_axis;
};

// An axis renumbering for copy_quant_keys: a grid of one scale keeps an axis that has no
// place on the other side as 0 (it means nothing for one scale).
std::function<std::int64_t(std::int64_t)> renumbered(
    const std::function<std::optional<std::int64_t>(std::int64_t)>& moved) {
  return [moved](std::int64_t axis) { return moved(axis).value_or(0); };
}

QuantBehind quant_behind(const GraphPasses& driver, const std::string& input, const std::string& first) {
  const Graph& g = driver.kx_nx_graph;
  if (first.empty()) return {};
  const Record& reader = g.node(first);
  const auto same_axis = [](std::int64_t axis) { return std::optional<std::int64_t>(axis); };
  if (op_is(reader, "quant")) return {first, {}, same_axis, same_axis};
  const bool transpose = op_is(reader, "transpose");
  if ((!transpose && !op_is(reader, "reshape")) || g.out_degree(first) != 1 || is_model_output(driver, first)) {
    return {};
  }
  // Only the layout view (the input's 4-D shape in NHWC order), or a reshape that keeps every
  // extent (a model's Identity).
  const IntList in = output_shape_of(g.node(input)), out = output_shape_of(reader);
  const IntList to_nhwc{0, 2, 3, 1};
  const bool same = !transpose && out == in;
  if (!same && (in.size() != 4 || out != IntList{in[0], in[2], in[3], in[1]} ||
                (transpose && reader.at("axes").to_int_list() != to_nhwc))) {
    return {};
  }
  const std::string behind = g.out_edges(first).front().second;
  const Record& quant = g.node(behind);
  if (!op_is(quant, "quant")) return {};
  QuantBehind found{behind, first, {}, {}};
  if (transpose) {
    found.to_input_axis = [to_nhwc](std::int64_t axis) -> std::optional<std::int64_t> {
      return checked_at(to_nhwc, axis, "transpose axes");
    };
    found.to_view_axis = [to_nhwc](std::int64_t axis) -> std::optional<std::int64_t> {
      const auto at = std::find(to_nhwc.begin(), to_nhwc.end(), axis);
      return at == to_nhwc.end() ? std::nullopt : std::optional<std::int64_t>(at - to_nhwc.begin());
    };
  } else {
    found.to_input_axis = [in, out](std::int64_t axis) { return reshaped_axis(out, in, axis); };
    found.to_view_axis = [in, out](std::int64_t axis) { return reshaped_axis(in, out, axis); };
  }
  // A grid of several scales needs its axis whole on the input.
  const Value* axis = quant.get("quant_axis");
  const Value* scale = quant.get("quant_scale");
  if (axis != nullptr && scale != nullptr && scale->to_double_list().size() > 1 &&
      !found.to_input_axis(axis->to_int())) {
    return {};
  }
  return found;
}

// The grid `behind` would give the input: the quant's keys, its axis counted on the input.
Record grid_on_input(const Graph& g, const QuantBehind& behind) {
  Record grid;
  model_graph::copy_quant_keys(g.node(behind.quant), grid,
                               {.rule = model_graph::QuantKeyRule::kRequired,
                                .with_datatype = true,
                                .node = behind.quant},
                               renumbered(behind.to_input_axis));
  return grid;
}

// The quants of int8 or uint8 whose grid the float input `input` takes, whatever the order of
// its readers: of the quants that read it (directly or through its layout view), those on the
// grid of the largest scale (the widest range of real values); where two grids have that
// scale, the grid of the quant whose name sorts first. The first entry is the quant that gives
// the grid. Empty where none reads it: the input takes the fixed grid.
std::vector<QuantBehind> quants_taking_grid(const GraphPasses& driver, const std::string& input) {
  const Graph& g = driver.kx_nx_graph;
  std::vector<QuantBehind> candidates;
  std::vector<Record> grids;
  for (const auto& [from, reader] : g.out_edges(input)) {
    QuantBehind behind = quant_behind(driver, input, reader);
    if (behind.quant.empty() || !has_quant_grid(g.node(behind.quant)) ||
        !quant::is_int8_or_uint8_type(quant::datatype_or_float32(g.node(behind.quant)))) {
      continue;
    }
    grids.push_back(grid_on_input(g, behind));
    candidates.push_back(std::move(behind));
  }
  if (candidates.empty()) return {};
  const auto widest = [&](const Record& grid) {
    const std::vector<double> scales = quant::param_array(grid, "quant_scale").to_doubles();
    return scales.empty() ? 0.0 : *std::max_element(scales.begin(), scales.end());
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const double a = widest(grids[i]), b = widest(grids[best]);
    if (a > b || (a == b && candidates[i].quant < candidates[best].quant)) best = i;
  }
  std::vector<QuantBehind> taking{candidates[best]};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != best && stores_on_same_grid(grids[i], grids[best])) taking.push_back(candidates[i]);
  }
  return taking;
}

}  // namespace

void GraphPasses::adjust_input_type() {
  const auto requested = quant::requested_boundary_type("input_type", input_type);
  if (!requested) return;
  const DType target = *requested;
  Graph& g = kx_nx_graph;
  std::vector<std::string> work(orig_inputs.begin(), orig_inputs.end());
  if (quant::note_boundary_types_kept(g, work, target, "input_type", "input")) return;
  std::size_t next = 0;
  while (next < work.size()) {
    const std::string name = work[next];
    Record& input = g.node(name);
    const DType type = quant::datatype_or_float32(input);
    if (type == target) {
      ++next;
      continue;
    }
    const std::string dequant = model_graph::unique_node_name(*this, name + "_ks_post_dequant");

    if (type == dtypes::float32) {
      const std::vector<QuantBehind> taking = quants_taking_grid(*this, name);
      if (taking.empty()) {
        give_fixed_input_params(input, target);
        quant::add_dequant_node(g, dequant, name, input.at("output_shape"));
        rewire_out_edges(name, dequant);
        g.add_edge(name, dequant);
        quant::replace_each(orig_outputs, name, dequant);
        continue;
      }
      // The input takes the grid of the first; the others of `taking` are on the same grid.
      const QuantBehind& behind = taking.front();
      const DType quant_type = quant::datatype_or_float32(g.node(behind.quant));
      // The readers of the input's stored values: these quants, or the views they read.
      std::vector<std::string> stored_readers;
      for (const auto& b : taking) stored_readers.push_back(b.view.empty() ? b.quant : b.view);
      // Its other consumers read float data (quants on other grids among them), and so does
      // the model output it is: they move to a dequant of the input.
      const auto consumers = g.out_edges(name);
      const bool others = std::any_of(consumers.begin(), consumers.end(), [&](const auto& edge) {
        return std::find(stored_readers.begin(), stored_readers.end(), edge.second) == stored_readers.end();
      });
      if (others || is_model_output(*this, name)) {
        quant::add_dequant_node(g, dequant, name, input.at("output_shape"));
        quant::move_consumers_except(*this, name, dequant, stored_readers);
        g.add_edge(name, dequant);
        quant::replace_each(orig_outputs, name, dequant);
      }
      // A quant behind a view holds its axis in the view's order.
      model_graph::copy_quant_keys(g.node(behind.quant), input,
                                   {.rule = model_graph::QuantKeyRule::kRequired,
                                    .own_arrays = true,
                                    .with_datatype = true,
                                    .node = behind.quant},
                                   renumbered(behind.to_input_axis));
      if (quant_type != target) {
        // int8 <-> uint8: the input moves by 128 and the quants stay behind it to convert.
        input.set("zero_point", quant::shift_zero_point(quant::param_array(input, "zero_point"),
                                                        quant_type, target, name));
        input.set("datatype", target);
      }
      for (const auto& b : taking) {
        // A view moves the input's stored values: they keep the input's grid and type.
        if (!b.view.empty()) {
          model_graph::copy_quant_keys(input, g.node(b.view),
                                       {.rule = model_graph::QuantKeyRule::kRequired,
                                        .own_arrays = true,
                                        .with_datatype = true,
                                        .node = name},
                                       renumbered(b.to_view_axis));
        }
        // A quant that is a model output stays, on the input's own grid, and delivers the
        // output under its name (the input keeps the input's).
        if (quant_type == target && !is_model_output(*this, b.quant)) {
          rewire_out_edges(b.quant, b.view.empty() ? name : b.view);
          g.remove_node(b.quant);
        }
      }
      continue;
    }

    // A quantised input: a quant with its present parameters converts for its consumers.
    quant::check_boundary_move("input", name, input, target);
    const std::string quant_name = model_graph::unique_node_name(*this, name + "_ks_quant");
    Record quant{{"op", "quant"}, {"x", name}};
    model_graph::copy_quant_keys(
        input, quant,
        {.rule = model_graph::QuantKeyRule::kRequired, .with_datatype = true, .node = name});
    quant.set("output_shape", input.at("output_shape"));
    g.add_node(quant_name, quant);
    if (target == dtypes::float32) {
      input.set("datatype", dtypes::float32);
      for (std::string_view key : {"quant_scale", "zero_point", "quant_axis"}) input.erase(key);
    } else {
      input.set("zero_point", quant::shift_zero_point(quant::param_array(input, "zero_point"),
                                                      type, target, name));
      input.set("datatype", target);
    }
    rewire_out_edges(name, quant_name);
    g.add_edge(name, quant_name);
    quant::replace_each(orig_outputs, name, quant_name);
  }
}

}  // namespace kestrova_qnf
