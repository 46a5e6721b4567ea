// adjust_output_type: every model output takes the element type that `output_type`
// requests (a model whose outputs all have it already is said: the option changes nothing),
// or the conversion is refused naming the output where the graph does not allow it
// (a float output not made by a dequant, or made by one of int32 values): a dequant that produces the output is dropped or
// turned into a quant, or a dequant or quant is appended behind the output. The node that
// now delivers the output takes its place in orig_outputs; existing consumers keep
// reading what they read before. A model input that is also an output keeps its type as the
// input: the output gets a node of its own (which the writer names only as the host asks),
// unless the output would end as the very tensor the input is in the file (the type asked, on
// the input's grid, whichever of int8 and uint8 the model and the options name): the input then
// delivers it under its own name.
// A float output that nodes only moving values (value_moves::moved_dequant: what the readers
// make of an Identity, Reshape, Flatten, Squeeze, Unsqueeze or Transpose) make of a dequant's
// result holds the dequant's stored integers moved, on their grid: the moves pass that grid on
// (an axis of one scale per index where each keeps it whole). They move the stored integers
// themselves where the output alone reads them; otherwise a quant onto that grid follows the
// output, which gives the same integers back.
// Precondition: each output keeps its real values (a quant or dequant converts, int8 <-> uint8
// moves the zero point by 128); any other move is refused naming the output.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/conversion_rules/value_moves.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "kestrova_qnf/passes/quantization/quant_helpers.hpp"

namespace kestrova_qnf {

namespace {

// Keys of a quant that re-expresses `tensor` (scale, axis, zero point) in `target` (on its
// own grid when it is of that type already).
void set_requant_keys(Record& quant, const Record& tensor, DType tensor_type, DType target,
                      std::string_view tensor_name) {
  model_graph::copy_quant_keys(
      tensor, quant,
      {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true, .node = tensor_name});
  if (tensor_type != target) {
    quant.set("zero_point", quant::shift_zero_point(quant::param_array(tensor, "zero_point"),
                                                    tensor_type, target, tensor_name));
  }
  quant.set("datatype", target);
}

}  // namespace

void GraphPasses::adjust_output_type() {
  const auto requested = quant::requested_boundary_type("output_type", output_type);
  if (!requested) return;
  const DType target = *requested;
  Graph& g = kx_nx_graph;
  // The model's outputs, not the layers the host asks for that stand behind them.
  std::vector<std::string> work(orig_outputs.begin(),
                                orig_outputs.begin() + static_cast<std::ptrdiff_t>(model_output_count()));
  if (quant::note_boundary_types_kept(g, work, target, "output_type", "output")) return;
  std::size_t next = 0;
  // The node `replacement` delivers the output `name` from now on, in each place the model
  // lists it (one node for one tensor: the places further on are then of the type asked).
  auto hand_over = [&](const std::string& name, const std::string& replacement) {
    quant::replace_each(orig_outputs, name, replacement);
    std::replace(work.begin() + static_cast<std::ptrdiff_t>(next), work.end(), name, replacement);
  };
  // Appends a quant of `source` behind it, expressing `tensor` in the target type.
  auto append_quant = [&](const std::string& name, const Record& tensor, DType tensor_type,
                          std::string_view tensor_name) {
    const std::string quant_name = model_graph::unique_node_name(*this, name + "_ks_post_quant");
    Record quant{{"op", "quant"}, {"x", name}};
    set_requant_keys(quant, tensor, tensor_type, target, tensor_name);
    quant.set("output_shape", g.node(name).at("output_shape"));
    g.add_node(quant_name, quant);
    g.add_edge(name, quant_name);
    hand_over(name, quant_name);
  };

  // Whether `source` is a model input that the model lists itself in each place where `name`
  // delivers an output (adjust_input_type put a node converting back to the model's type
  // there): `name` converts the input for that output alone.
  auto input_listed_as_output = [&](const std::string& name, const std::string& source) {
    if (std::find(orig_inputs.begin(), orig_inputs.end(), source) == orig_inputs.end() ||
        source_outputs.size() != orig_outputs.size()) {
      return false;
    }
    for (std::size_t i = 0; i < orig_outputs.size(); ++i) {
      if (orig_outputs[i] == name && source_outputs[i] != source) return false;
    }
    return true;
  };
  // Hands the output `name` back to the model input `source` it converts, where the output
  // would end as the tensor the input is in the file (of the type asked, on the input's grid):
  // the input delivers it under its own name.
  auto hand_back_to_input = [&](const std::string& name, const std::string& source) {
    hand_over(name, source);
    if (g.out_degree(name) == 0) g.remove_node(name);
  };

  // The float output `name` that `moved` makes of a dequant's result of int8 or uint8 values on
  // a grid takes that grid (and the dequant's type): in place where the moves are the output's
  // alone, else through a quant behind it. False where the dequant's source has no such grid or
  // a move does not keep the axis of its scales whole.
  auto pass_grid_through = [&](const std::string& name, const value_moves::MovedDequant& moved) {
    const std::string source = g.node(moved.dequant).at("x").as_text();
    const Record& stored = g.node(source);
    const DType source_type = quant::datatype_or_float32(stored);
    if (!quant::is_int8_or_uint8_type(source_type) || !has_quant_grid(stored)) return false;
    Record grid;
    model_graph::copy_quant_keys(stored, grid,
                                 {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true,
                                  .with_datatype = true, .node = source});
    const bool per_axis = quant::param_array(grid, "quant_scale").size() > 1;
    std::vector<Record> grids;  // as each move holds it
    std::string from = moved.dequant;
    for (const auto& m : moved.moves) {
      if (per_axis) {
        const auto axis = value_moves::result_axis(g, g.node(m), from, grid.at("quant_axis").to_int());
        if (!axis) return false;
        grid.set("quant_axis", *axis);
      }
      grids.push_back(grid);
      from = m;
    }
    bool in_place = g.out_degree(name) == 0;
    for (std::size_t i = 0; i + 1 < moved.moves.size() && in_place; ++i) {
      in_place = g.out_degree(moved.moves[i]) == 1 && !is_model_output(*this, moved.moves[i]);
    }
    if (!in_place) {
      append_quant(name, grids.back(), source_type, source);
      return true;
    }
    const std::string& first = moved.moves.front();
    model_graph::repoint_operand_references(g.node(first), moved.dequant, source);
    g.remove_edge(moved.dequant, first);
    g.add_edge(source, first);
    for (std::size_t i = 0; i < moved.moves.size(); ++i) {
      model_graph::copy_quant_keys(grids[i], g.node(moved.moves[i]),
                                   {.rule = model_graph::QuantKeyRule::kRequired, .own_arrays = true,
                                    .with_datatype = true, .node = source});
    }
    if (g.out_degree(moved.dequant) == 0 && !is_model_output(*this, moved.dequant)) g.remove_node(moved.dequant);
    return true;
  };

  while (next < work.size()) {
    const std::string name = work[next];
    Record& out = g.node(name);
    const DType type = quant::datatype_or_float32(out);
    if (type == target) {
      ++next;
      continue;
    }
    if (type != dtypes::float32) {
      quant::check_boundary_move("output", name, out, target);
      if (target == dtypes::float32) {
        const std::string dequant = model_graph::unique_node_name(*this, name + "_ks_post_dequant");
        quant::add_dequant_node(g, dequant, name, out.at("output_shape"));
        g.add_edge(name, dequant);
        hand_over(name, dequant);
        continue;
      }
      // A quant of a model input listed as this output (the input changed type under
      // --input-type): requantised to the type asked, the output would be the input again.
      const Value* x = out.get("x");
      const std::string source = op_is(out, "quant") && x != nullptr && x->is_text() ? x->as_text() : "";
      if (!source.empty() && input_listed_as_output(name, source)) {
        Record ends_as;
        set_requant_keys(ends_as, out, type, target, name);
        if (stores_on_same_grid(ends_as, g.node(source))) {
          hand_back_to_input(name, source);
          continue;
        }
      }
      append_quant(name, out, type, name);
      continue;
    }
    // A float output has no grid to store it on: the integer output asked for cannot be given,
    // unless it moves the values of a dequant's result.
    if (!op_is(out, "dequant")) {
      if (const auto moved = value_moves::moved_dequant(g, name); moved && pass_grid_through(name, *moved)) continue;
      throw ValueError(fmt::format(
          "output_type (--output-type {}) cannot be applied to the model output {}: it is a float "
          "result of {} layer, with no quantisation grid to store it on; leave --output-type out "
          "to keep the output float",
          target.name(), name, with_article(op_of(out))));
    }
    // A float output made by a dequant: its quantised input becomes the output, or the
    // dequant turns into a quant to the requested type. An input that is a model input or
    // output already keeps its own name: the output gets a quant of its own (on the input's
    // grid where the type is the same), so that no two outputs name one node.
    const std::string source = out.at("x").as_text();
    const Record& tensor = g.node(source);
    const DType source_type = quant::datatype_or_float32(tensor);
    // Values of a wider grid (an int32 bias, say) do not fit the int8 or uint8 values asked.
    if (!quant::is_int8_or_uint8_type(source_type)) {
      throw ValueError(fmt::format(
          "output_type (--output-type {}) cannot be applied to the model output {}: it is dequantised "
          "from {} values ({}), whose grid {} values cannot hold; leave --output-type out to keep the "
          "output float",
          target.name(), name, source_type.name(), source, target.name()));
    }
    const bool consumed = g.out_degree(name) > 0;
    const bool source_is_input = std::find(orig_inputs.begin(), orig_inputs.end(), source) != orig_inputs.end();
    const bool source_shown = is_model_output(*this, source) || source_is_input;
    if (source_type == target && !source_shown) {
      hand_over(name, source);
      if (!consumed) g.remove_node(name);
    } else if (source_type == target && input_listed_as_output(name, source)) {
      // A model input dequantised for this output alone (adjust_input_type gave it another
      // type): of the type asked, the output is the input on its own grid again.
      hand_back_to_input(name, source);
    } else if (consumed) {
      // Its consumers go on reading float data; the requantised output goes behind it.
      append_quant(name, tensor, source_type, source);
    } else {
      Record requant;
      set_requant_keys(requant, tensor, source_type, target, source);
      out.set("op", "quant");
      out.update(requant);
    }
  }
}

}  // namespace kestrova_qnf
