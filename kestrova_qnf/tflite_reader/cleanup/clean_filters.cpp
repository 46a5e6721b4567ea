// Constant conv and transpose_conv filters take the graph's filter layout: (output channels,
// height, width, input channels) becomes (height, width, input channels, output channels).
// A filter that is not a constant (a model input, computed from one, or computed from constants
// by an operator the reader does not compute when it converts) is refused naming the cause: it
// would reach the layer in TFLite's order, and the layer would compute with its axes mixed.
//
// A constant is laid out in place only when every reader of it reads it as a convolution's
// filter (all of them need the one layout) and it is no model output. Otherwise (a filter
// tensor also read by an ADD, or also a model output) the convolutions read a copy laid out
// for them, one copy per constant (named after the first convolution by name that reads it),
// and the constant keeps TFLite's order for its other readers and for the output. A filter
// that is the model's state (a variable that a copy writes into) is laid out in place where
// only convolutions read it, and refused otherwise (check_state_filter).
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "kestrova_qnf/conversion_rules/filter_layout.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/model_graph.hpp"
#include "kestrova_qnf/core/record_vocabulary.hpp"
#include "kestrova_qnf/tflite_reader/importer_table.hpp"

namespace kestrova_qnf {

namespace {

// Why the filter `filter`, no constant, is none: it is a model input, or the model computes it
// from one (the first by name among those it is computed from), or from constants alone.
std::string not_constant_cause(const Graph& graph, const std::string& filter) {
  const std::string op = model_graph::op_of(graph.node(filter));
  if (op == "external") return "it is a model input";
  std::vector<std::string> todo{filter};
  std::set<std::string> seen{filter};
  std::set<std::string> inputs;
  while (!todo.empty()) {
    const std::string node = std::move(todo.back());
    todo.pop_back();
    for (const std::string& from : graph.predecessors(node)) {
      if (!seen.insert(from).second) continue;
      if (model_graph::op_is(graph.node(from), "external")) inputs.insert(from);
      todo.push_back(from);
    }
  }
  if (!inputs.empty()) return "the model computes it (a " + op + " node) from its input '" + *inputs.begin() + "'";
  return "the model computes it (a " + op + " node) from constants alone, by an operator the converter does not "
         "compute when it converts";
}

}  // namespace

void TFLiteImporter::clean_filters() {
  static const IntList perm = {1, 2, 3, 0};
  ConvFilterLayout layout;
  std::map<std::string, std::string> copies;  // constant -> the copy its convolutions read
  layout.for_each_conv_layer(
      nxgraph, [&](const std::string& layer, Record& node, const std::string& filter) {
        // The model's state, which a copy writes: laid out in place for every reader, or refused.
        if (is_state_variable(nxgraph, filter)) {
          check_state_filter(nxgraph, filter, layer, output_names, [&](const std::string& reader) {
            return reads_as_filter_only(nxgraph.node(reader), filter);
          });
          layout.lay_out_filter(nxgraph, filter, filter, perm);
          return;
        }
        if (!model_graph::op_is(nxgraph.node(filter), "constant")) {
          throw ValueError("The " + model_graph::op_of(nxgraph.node(layer)) + " layer '" + layer +
                           "' reads the filter '" + filter + "', which is not a constant: " +
                           not_constant_cause(nxgraph, filter) +
                           "; the converter lays out only constant filters from TFLite's [output channels, "
                           "height, width, input channels] into the layer's [height, width, "
                           "input channels, output channels]");
        }
        // Precondition of the in-place layout: only convolutions read the constant, and it
        // is no model output.
        const bool output = std::find(output_names.begin(), output_names.end(), filter) != output_names.end();
        const auto consumers = nxgraph.successors(filter);
        if (!output && std::all_of(consumers.begin(), consumers.end(), [&](const std::string& c) {
              return reads_as_filter_only(nxgraph.node(c), filter);
            })) {
          layout.lay_out_filter(nxgraph, filter, filter, perm);
          return;
        }
        auto copy = copies.find(filter);
        if (copy == copies.end()) {
          const std::string name = unique_name(filter + "_" + layer);
          nxgraph.add_node(name, nxgraph.node(filter));
          layout.lay_out_filter(nxgraph, name, name, perm);
          copy = copies.emplace(filter, name).first;
        }
        node.set("filter", copy->second);
        if (nxgraph.has_edge(filter, layer) && !model_graph::reads_operand(node, filter)) {
          nxgraph.remove_edge(filter, layer);
        }
        nxgraph.add_edge(copy->second, layer);
      });
}

}  // namespace kestrova_qnf
