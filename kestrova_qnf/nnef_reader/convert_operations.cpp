// The post-pass that closes an import: from the NNEF layout (NCHW) to NHWC.
//
// One walk in topological order. On every node, "/" in text values becomes "_". Then by op:
// - a transpose with axes [0, 2, 3, 1] (NHWC) is taken out: its consumers read its input
//   instead (every operand reference that names it is re-pointed, with an edge), and each
//   4-D node it reaches is NHWC already and left as it is. When the transpose is a model
//   output, its input takes its name instead (references to the old name re-pointed), and
//   its own consumers read that node; when that input is itself a declared input or output
//   of the graph, renaming it would lose that name, so the transpose stays;
// - an external's 4-entry `output_shape` is reordered when nnef_format is "nchw";
// - constants go through convert_variable, convs through convert_conv;
// - any other node with a 4-entry `output_shape` gets it reordered, and its layout-dependent
//   keys with it (layout_rules.hpp): the axes it holds are renumbered, and 4-D constant
//   operands of add/sub/mul/div (and prelu slopes) are converted, each such constant once.
//   A node that a removed transpose reaches keeps its shape and its axes, which count NHWC
//   dimensions already.
// Transposes are removed after the walk; edges to their consumers' new producers are
// added then, except edges that would touch a node no longer there.
#include <algorithm>
#include <unordered_set>

#include "kestrova_qnf/nnef_reader/layout_rules.hpp"
#include "kestrova_qnf/nnef_reader/nnef_importer.hpp"

namespace kestrova_qnf {

namespace {

bool is_nhwc_transpose(const Record& node) {
  const Value* axes = node.get("axes");
  return axes && (axes->is_int_list() || axes->is_list()) &&
         axes->to_int_list() == IntList{0, 2, 3, 1};
}

void replace_slashes(Record& node) {
  for (auto& [key, value] : node) {
    if (key == "op" || !value.is_text() || value.as_text().find('/') == std::string::npos) continue;
    std::string text = value.as_text();
    std::replace(text.begin(), text.end(), '/', '_');
    value = Value(std::move(text));
  }
}

bool contains(const TextList& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

void NNEFImporter::convert_operations() {
  converted_filters_.clear();
  std::unordered_set<std::string> nhwc;             // removed transposes and the nodes they reach
  std::unordered_set<std::string> premarked;        // consumers of a model-output transpose
  std::unordered_set<std::string> converted_constants;
  std::vector<std::string> remove_transposes;
  std::vector<Graph::Edge> add_edges;

  for (const std::string& name : nxgraph.topological_sort()) {
    if (!nxgraph.has_node(name)) continue;
    Record& node = nxgraph.node(name);
    replace_slashes(node);
    const std::string op = node.at("op").as_text();

    if (op == "transpose") {
      if (!is_nhwc_transpose(node)) continue;
      const std::string transpose_input = node.at("input").as_text();
      if (contains(graph.outputs, name)) {
        if (contains(graph.inputs, transpose_input) || contains(graph.outputs, transpose_input)) {
          continue;
        }
        // The producer takes the output's name; whatever named either keeps in step.
        const std::vector<std::string> consumers = nxgraph.successors(name);
        nxgraph.remove_node(name);
        nxgraph.relabel({{transpose_input, name}});
        for (auto& [other, record] : nxgraph.nodes_with_data()) {
          model_graph::repoint_operand_references(*record, transpose_input, name);
        }
        for (auto& [u, v] : add_edges) {
          if (u == transpose_input) u = name;
          if (v == transpose_input) v = name;
        }
        for (const std::string& consumer : consumers) {
          nxgraph.add_edge(name, consumer);
          premarked.insert(consumer);
        }
        continue;
      }
      nhwc.insert(name);
      remove_transposes.push_back(name);
      for (const std::string& consumer : nxgraph.successors(name)) {
        model_graph::repoint_operand_references(nxgraph.node(consumer), name, transpose_input);
        add_edges.emplace_back(transpose_input, consumer);
      }
      continue;
    }
    if (op == "external") {
      const IntList shape = node.at("output_shape").to_int_list();
      if (shape.size() == 4 && nnef_format == "nchw") {
        node.set("output_shape", convert_format(shape, "nchw", "nhwc"));
      }
      continue;
    }
    if (op == "constant") {
      convert_variable(node);
      continue;
    }
    if (op == "conv") {
      convert_conv(node);
      continue;
    }

    const IntList shape = node.at("output_shape").to_int_list();
    if (shape.size() != 4) continue;
    bool already_nhwc = premarked.count(name) > 0;
    for (const std::string& producer : nxgraph.predecessors(name)) {
      already_nhwc = already_nhwc || nhwc.count(producer) > 0;
    }
    if (already_nhwc) {
      nhwc.insert(name);
      continue;
    }
    node.set("output_shape", convert_format(shape, "nchw", "nhwc"));
    nnef_reader::convert_layout_keys(op, node);
    for (const std::string& role : nnef_reader::constant_operand_roles(op)) {
      const std::string& operand = node.at(role).as_text();
      Record& constant = nxgraph.node(operand);
      if (constant.at("op").as_text() != "constant" ||
          constant.at("output_shape").to_int_list().size() != 4 ||
          !converted_constants.insert(operand).second) {
        continue;
      }
      nnef_reader::convert_binary_constant(constant);
    }
  }

  nxgraph.remove_nodes_from(remove_transposes);
  for (const auto& [u, v] : add_edges) {
    if (u != v && nxgraph.has_node(u) && nxgraph.has_node(v)) nxgraph.add_edge(u, v);
  }
}

}  // namespace kestrova_qnf
