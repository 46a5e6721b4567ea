// Folds the quantize/dequantize form of quantised operators: a "conv" or "transpose_conv"
// whose `input`, `filter` and (when it has one) `bias` are "dequant" nodes, or an "add" or
// "sub" whose `x` and `y` are, and whose only consumer is a "quant" node, reads the
// dequantised sources directly and carries the quant node's datatype and parameters itself.
//
// - Precondition: each operand reads its source on the dequant node's own grid. A source
//   without a grid takes the dequant node's parameters (copies: no array is shared between
//   nodes by this step), unless it is a constant that dequant nodes read on several grids; a
//   source on the same grid is read as it is; a constant on another grid, or read on several
//   (one initializer read by dequant nodes of two grids), is read through a copy on the
//   dequant node's grid (onnx_cleanup::read_constant_on_grid: the same whatever the order of
//   the nodes). A computed source on another grid (a QuantizeLinear followed by a
//   DequantizeLinear of other parameters) is no such operand, nor is a source of plain
//   integers (stored_grid.hpp: integers without a grid that are not read as stored values):
//   the operator is not folded.
// - Precondition of a convolution: its int32 bias (the model's, or the zero bias a later pass
//   adds) is stored on input scale x filter scale, one per output channel, which needs one
//   input scale and a filter of one scale or one per output channel (axis 0 of a Conv's
//   filter, 1 of a ConvTranspose's). A convolution of an input quantised per channel stays a
//   float layer between its dequant and quant nodes.
// - Precondition: the operator is no model output. Its float result is delivered as the model
//   gives it; folded, it would be delivered as the quant node's integers, rounded and clamped.
// - The quant node's consumers are fed by the operator (every operand reference moves), and
//   it takes the quant node's place in the model outputs: under the quant node's name, once
//   that node is gone, where the quant node is a model output (a user reads outputs by name).
// - The quant node goes; a dequant node goes once it feeds nothing, unless it is a model
//   output. Removals happen after the walk.
// - One dequant node under two roles (add(d, d)) has a single edge, moved once.
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_helpers.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"
#include "kestrova_qnf/onnx_reader/stored_grid.hpp"

namespace kestrova_qnf {

namespace {

using model_graph::op_is;
using onnx_cleanup::text_of;

// (role key, dequant node) of each operand of a foldable operator; empty when the node is
// no such operator or an operand is not a dequant node.
std::vector<std::pair<std::string, std::string>> dequant_operands(const Graph& graph,
                                                                  const Record& node) {
  std::vector<std::string> roles;
  if (op_is(node, "conv") || op_is(node, "transpose_conv")) {
    roles = {"input", "filter"};
    const Value* bias = node.get("bias");
    if (bias != nullptr && bias->is_text()) roles.emplace_back("bias");
  } else if (op_is(node, "add") || op_is(node, "sub")) {
    roles = {"x", "y"};
  } else {
    return {};
  }
  std::vector<std::pair<std::string, std::string>> operands;
  for (const auto& role : roles) {
    const std::string& name = text_of(node, role);
    if (!op_is(graph.node(name), "dequant")) return {};
    operands.emplace_back(role, name);
  }
  return operands;
}

// Whether each operand's source can be read on its dequant node's grid: it has no grid yet,
// its integers are read as stored values (and, when computed, no other operand of the
// operator gives it another grid), it has the same
// grid, or it is a constant (read through a copy on the dequant node's grid).
bool operands_on_their_grids(const Graph& g,
                             const std::vector<std::pair<std::string, std::string>>& operands) {
  for (const auto& [role, dequant] : operands) {
    const Record& d = g.node(dequant);
    const Record& source = g.node(text_of(d, "x"));
    if (op_is(source, "constant")) continue;
    if (has_quant_grid(source)) {
      if (!same_quant_grid(source, d)) return false;
      continue;
    }
    if (!onnx_reader::reads_as_stored_values(g, text_of(d, "x"))) return false;
    for (const auto& [other_role, other] : operands) {
      const Record& o = g.node(other);
      if (text_of(o, "x") == text_of(d, "x") && !same_quant_grid(o, d)) return false;
    }
  }
  return true;
}

// Whether a quantised conv or transpose_conv with these operands has a bias grid: one input
// scale, and one filter scale or one per output channel. True for other operators.
bool has_bias_grid(const Graph& g, const Record& node,
                   const std::vector<std::pair<std::string, std::string>>& operands) {
  if (!op_is(node, "conv") && !op_is(node, "transpose_conv")) return true;
  const std::int64_t output_axis = op_is(node, "conv") ? 0 : 1;
  for (const auto& [role, dequant] : operands) {
    const Record& d = g.node(dequant);
    if (onnx_cleanup::scale_count(d.at("quant_scale")) <= 1) continue;
    if (role == "input") return false;
    if (role == "filter" && d.at("quant_axis").to_int() != output_axis) return false;
  }
  return true;
}

}  // namespace

void ONNXImporter::qdq_resolver() {
  Graph& g = nxgraph;
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, std::string>> output_renames;
  for (auto& [name, node] : g.nodes_with_data()) {
    if (!(op_is(*node, "conv") || op_is(*node, "transpose_conv") || op_is(*node, "add") ||
          op_is(*node, "sub"))) {
      continue;
    }
    if (g.out_degree(name) != 1 || onnx_cleanup::contains(output_names, name)) continue;
    const std::string quant = g.successors(name).front();
    const Record& q = g.node(quant);
    if (!op_is(q, "quant")) continue;
    const auto operands = dequant_operands(g, *node);
    if (operands.empty()) continue;

    // Precondition: every operand's source can be read on its dequant node's grid.
    if (!operands_on_their_grids(g, operands)) continue;
    // Precondition of a convolution: a grid for its int32 bias.
    if (!has_bias_grid(g, *node, operands)) continue;

    // Parameters to the sources (or a copy on the dequant node's grid), then the operands.
    std::vector<std::string> sources;
    for (const auto& [role, dequant] : operands) {
      std::string source_name = text_of(g.node(dequant), "x");
      Record& source = g.node(source_name);
      if (op_is(source, "constant")) {
        source_name = onnx_cleanup::read_constant_on_grid(g, source_name, dequant);
      } else if (!has_quant_grid(source)) {
        model_graph::copy_quant_keys(g.node(dequant), source,
                                     {.rule = model_graph::QuantKeyRule::kRequired,
                                      .own_arrays = true,
                                      .node = dequant});
      }
      sources.push_back(source_name);
    }
    for (std::size_t i = 0; i < operands.size(); ++i) {
      const auto& [role, dequant] = operands[i];
      const std::string& source = sources[i];
      node->set(role, source);
      onnx_cleanup::drop_edge_if_unread(g, dequant, name);
      g.add_edge(source, name);
    }

    // The result, the quant node's consumers, and the model outputs.
    model_graph::copy_quant_keys(q, *node,
                                 {.rule = model_graph::QuantKeyRule::kRequired,
                                  .own_arrays = true,
                                  .with_datatype = true,
                                  .node = quant});
    onnx_cleanup::move_consumers(g, quant, name);
    for (const auto& [role, dequant] : operands) {
      if (g.out_degree(dequant) == 0 && !onnx_cleanup::contains(output_names, dequant)) {
        remove.push_back(dequant);
      }
    }
    remove.push_back(quant);
    if (onnx_cleanup::contains(output_names, quant)) {
      output_renames.emplace_back(name, quant);
    }
  }
  g.remove_nodes_from(remove);
  model_graph::rename_nodes(g, output_renames);
}

}  // namespace kestrova_qnf
